// SPDX-License-Identifier: MIT
// UTF-8 as the launcher needs it: a strict well-formedness test, a display
// form that replaces ill-formed parts with U+FFFD, and a quoted debugging form
// for messages about arguments.
#pragma once

#include "runtime/bytes.h"
#include "runtime/error.h"

namespace velquin {

// One step of a UTF-8 scan at `bytes[at]` (at < bytes.size): a whole
// well-formed sequence, or the maximal ill-formed subpart starting there
// (the lead byte and the following bytes that were still allowed, 1 to 3
// bytes). The byte that broke a sequence off is never part of it.
struct utf8_step {
  size_t length;
  bool well_formed;
};
utf8_step scan_utf8(byte_view bytes, size_t at);

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF, no
// truncated sequence, no stray continuation byte. Empty is well-formed.
bool is_well_formed_utf8(byte_view bytes);

// Hands `bytes` to `sink` as text: each run of well-formed bytes as one
// piece, and each maximal ill-formed subpart as one piece EF BF BD (U+FFFD).
// A well-formed input therefore goes out whole, as one piece.
error_value display_path(byte_view bytes, text_sink sink);

// Appends `bytes` to `out` in double quotes, for a message that must show an
// argument exactly:
//   - each byte of an ill-formed part as \xHH (upper-case hex);
//   - `"` and `\` as \" and \\; tab, carriage return, line feed and NUL as
//     \t, \r, \n and \0;
//   - any other control character (U+0001-U+001F, U+007F-U+009F) and the
//     invisible format characters that can reorder or hide text on a
//     terminal (soft hyphen, zero-width and bidirectional controls, line and
//     paragraph separators, byte order mark) as \u{hex}, lower-case hex
//     without leading zeros;
//   - everything else as it is.
// The result is always well-formed UTF-8.
void append_quoted(byte_string* out, byte_view bytes);

// Hands `bytes` to `sink` escaped as append_quoted escapes them, without the
// quotes: each run that needs no escape as one piece, each escape as a piece
// of its own. Allocates nothing, so that a fatal report can show a path or a
// name from outside (argument 0, a library's symbol table) that no bytes can
// turn into lines of their own.
error_value write_escaped(byte_view bytes, text_sink sink);

// write_escaped() for a name a report shows (a function's, a file's,
// argument 0), which must not pass for more than it is: it also escapes,
// as \u{hex}, what draws nothing or looks like something else (tag
// characters, fillers, variation selectors, spaces other than U+0020, a
// combining mark that is not on a letter or digit) and each space of a run
// of two or more.
// Async-signal-safe when `sink` is: allocates nothing.
error_value write_escaped_name(byte_view bytes, text_sink sink);

}  // namespace velquin

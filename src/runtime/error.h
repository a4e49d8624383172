// SPDX-License-Identifier: MIT
// Error values, and the text sink that error texts and displayed paths are
// produced into, piece by piece.
#pragma once

#include <stdint.h>

#include "runtime/bytes.h"

namespace velquin {

enum class error_kind : uint8_t {
  none,           // success
  os,             // a system error number
  invalid_input,  // "nul byte found in provided data"
  write_zero,     // "failed to write whole buffer"
};

struct error_value {
  error_kind kind = error_kind::none;
  int32_t code = 0;  // the error number, for error_kind::os

  static constexpr error_value success() { return {}; }
  static constexpr error_value os(int32_t number) { return {error_kind::os, number}; }
  static constexpr error_value fixed(error_kind kind) { return {kind, 0}; }
  constexpr bool failed() const { return kind != error_kind::none; }
};

// Where text goes, one piece at a time. A sink may fail (a write error);
// producers stop at the first failure and pass it on.
struct text_sink {
  error_value (*put)(void* context, byte_view piece);
  void* context;

  error_value operator()(byte_view piece) const { return put(context, piece); }
};

// A sink that appends every piece to `text`; it never fails.
text_sink sink_into(byte_string* text);

// The text of an error value: for a system error the system's text, then
// " (os error ", the number, ")"; for a fixed kind its message alone.
error_value error_value_text(error_value error, text_sink sink);

}  // namespace velquin

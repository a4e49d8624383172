// SPDX-License-Identifier: MIT
#include "runtime/error.h"

#include <string.h>

#include "platform/platform.h"
#include "runtime/fatal.h"
#include "runtime/utf8.h"

namespace velquin {

static error_value append_piece(void* context, byte_view piece) {
  static_cast<byte_string*>(context)->append(piece);
  return error_value::success();
}

text_sink sink_into(byte_string* text) { return {append_piece, text}; }

static byte_view fixed_error_text(error_kind kind) {
  switch (kind) {
    case error_kind::invalid_input:
      return "nul byte found in provided data";
    case error_kind::write_zero:
      return "failed to write whole buffer";
    case error_kind::none:
    case error_kind::os:
      break;
  }
  return "";
}

static error_value system_error_text(int32_t number, text_sink sink) {
  char buffer[128];
  memset(buffer, 0, sizeof buffer);
  // A positive result (an unknown number, a short buffer) still leaves usable
  // text in the buffer; only a negative one means there is none.
  if (platform::error_text(number, buffer, sizeof buffer) < 0)
    fatal_error(fixed_message("strerror_r failure"), here());
  // The text ends at the first zero byte, and at 127 bytes at most.
  size_t length = 0;
  while (length < sizeof buffer - 1 && buffer[length] != '\0') ++length;
  byte_view text(buffer, length);
  // The system's text goes out as one piece, made well-formed first if the
  // C library's locale produced anything else.
  error_value e;
  if (is_well_formed_utf8(text)) {
    e = sink(text);
  } else {
    byte_string converted;
    display_path(text, sink_into(&converted));
    e = sink(converted.view());
  }
  if (e.failed()) return e;
  if (error_value e = sink(" (os error "); e.failed()) return e;
  decimal_digits digits = format_signed(number);
  if (error_value e = sink(digits.view()); e.failed()) return e;
  return sink(")");
}

error_value error_value_text(error_value error, text_sink sink) {
  if (error.kind == error_kind::os) return system_error_text(error.code, sink);
  return sink(fixed_error_text(error.kind));
}

}  // namespace velquin

// SPDX-License-Identifier: MIT
// Any bytes: the well-formedness test agrees with a plain reference decoder;
// the display of well-formed input is the input itself, in one piece; the
// display is always well-formed and replaces nothing that was well-formed.
#include <string.h>

#include <string>

#include "check.h"
#include "runtime/utf8.h"

using namespace velquin;

namespace {

// Decodes by the definition: read the length from the lead byte, collect
// the value, then reject what the definition excludes.
bool reference_well_formed(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > n) return false;
    unsigned value = length == 1 ? b : b & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      value = value << 6 | (s[i + k] & 0x3F);
    }
    static const unsigned minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < minimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

struct collected {
  std::string text;
  int pieces = 0;
  bool empty_piece = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  byte_view input(data, size);
  bool well_formed = is_well_formed_utf8(input);
  FUZZ_CHECK(well_formed == reference_well_formed(data, size));

  collected out;
  text_sink sink{[](void* context, byte_view piece) {
                   auto* c = static_cast<collected*>(context);
                   c->text.append(piece.data, piece.size);
                   c->empty_piece |= piece.empty();
                   ++c->pieces;
                   return error_value::success();
                 },
                 &out};
  FUZZ_CHECK(!display_path(input, sink).failed());
  FUZZ_CHECK(!out.empty_piece);
  FUZZ_CHECK(is_well_formed_utf8({out.text.data(), out.text.size()}));
  if (well_formed) {
    FUZZ_CHECK(out.text.size() == size && memcmp(out.text.data(), data, size) == 0);
    FUZZ_CHECK(out.pieces == (size == 0 ? 0 : 1));
  } else {
    FUZZ_CHECK(out.text.find("\xef\xbf\xbd") != std::string::npos);
  }
  return 0;
}

// SPDX-License-Identifier: MIT
// Any bytes: the quoted form is well-formed, so it never carries a raw
// ill-formed byte; it is enclosed in double quotes; and undoing its escapes
// gives back exactly the input.
#include <string>

#include "check.h"
#include "runtime/utf8.h"

using namespace velquin;

namespace {

void append_utf8(std::string* out, unsigned c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | c >> 6));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | c >> 12));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | c >> 18));
    out->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

int hex_value(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; }

// Undoes the escapes; false when the text is not a valid quoted form.
bool unquote(const std::string& quoted, std::string* out) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '"') return false;  // a bare quote inside
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (++i >= quoted.size() - 1) return false;  // an escape needs a character before the closing quote
    switch (quoted[i]) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case 't': out->push_back('\t'); break;
      case 'r': out->push_back('\r'); break;
      case 'n': out->push_back('\n'); break;
      case '0': out->push_back('\0'); break;
      case 'x': {
        if (i + 2 >= quoted.size()) return false;
        int high = hex_value(quoted[i + 1]), low = hex_value(quoted[i + 2]);
        if (high < 0 || low < 0) return false;
        out->push_back(static_cast<char>(high << 4 | low));
        i += 2;
        break;
      }
      case 'u': {
        if (quoted[i + 1] != '{') return false;
        size_t close = quoted.find('}', i);
        if (close == std::string::npos) return false;
        unsigned value = 0;
        for (size_t k = i + 2; k < close; ++k) {
          int digit = hex_value(quoted[k]);
          if (digit < 0) return false;
          value = value << 4 | static_cast<unsigned>(digit);
        }
        append_utf8(out, value);
        i = close;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  byte_string quoted;
  append_quoted(&quoted, {data, size});
  std::string text(quoted.view().data, quoted.view().size);
  FUZZ_CHECK(is_well_formed_utf8(quoted.view()));
  std::string back;
  FUZZ_CHECK(unquote(text, &back));
  FUZZ_CHECK(back == std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}

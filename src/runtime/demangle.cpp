// SPDX-License-Identifier: MIT
#include "runtime/demangle.h"

namespace velquin {

namespace {

// Bounded output into the caller's buffer, with no terminating zero. A piece that does not fit is
// dropped whole and sets `overflowed`, which is never cleared; a shorter piece may still be
// written after it, so the text is only usable while the flag is false.
struct name_writer {
  char* out;
  size_t capacity;
  size_t length = 0;
  bool overflowed = false;

  void put(const char* text, size_t size) {
    if (length + size > capacity) {
      overflowed = true;
      return;
    }
    copy_bytes(out + length, text, size);
    length += size;
  }
  void put(const char* text) { put(text, length_of(text)); }
};

// <source-name> ::= <length> <identifier>; false when malformed.
bool read_source_name(const char** at, const char** name, size_t* size) {
  // For "9terminatev" this yields the nine bytes "terminate" and leaves *at on the "v". On failure
  // none of the three outputs is touched.
  const char* p = *at;
  if (*p < '1' || *p > '9') return false;
  size_t length = 0;
  while (*p >= '0' && *p <= '9') length = length * 10 + static_cast<size_t>(*p++ - '0');
  // The stated length is not believed until every byte is seen to lie before the terminating zero.
  for (size_t i = 0; i < length; ++i)
    if (p[i] == '\0') return false;
  *name = p;
  *size = length;
  *at = p + length;
  return true;
}

bool is_anonymous_namespace(const char* name, size_t size) {
  byte_view text(name, size);
  return text.equals("_GLOBAL__N_1");
}

}  // namespace

byte_view demangle_function_name(const char* symbol, char* out, size_t capacity) {
  byte_view unchanged(symbol);
  if (!(symbol[0] == '_' && symbol[1] == 'Z')) return unchanged;
  const char* p = symbol + 2;
  if (*p == 'L') ++p;  // internal linkage
  name_writer writer{out, capacity};
  bool nested = *p == 'N';
  if (nested) {
    ++p;
    while (*p == 'r' || *p == 'V' || *p == 'K' || *p == 'R' || *p == 'O') ++p;  // qualifiers of a member
  } else if (p[0] == 'S' && p[1] == 't') {
    // "St" stands for "std::" in front of an unnested name too, as in
    // _ZSt9terminatev.
    writer.put("std::");
    p += 2;
  }
  // The name just written, which a constructor or destructor repeats: its
  // class's. Anything else before one (a namespace marker, an operator) is
  // a form left alone.
  const char* last = nullptr;
  size_t last_size = 0;
  bool first = true;
  do {
    if (!first) writer.put("::");
    if (p[0] == 'S' && p[1] == 't' && first) {
      writer.put("std");
      last = nullptr;
      p += 2;
    } else if ((p[0] == 'C' && p[1] >= '1' && p[1] <= '3') || (p[0] == 'D' && p[1] >= '0' && p[1] <= '2')) {
      if (last == nullptr) return unchanged;
      if (p[0] == 'D') writer.put("~");
      writer.put(last, last_size);
      last = nullptr;
      p += 2;
    } else if (p[0] == 'a' && p[1] == 'S') {
      writer.put("operator=");
      last = nullptr;
      p += 2;
    } else {
      const char* name;
      size_t size;
      if (*p == 'L') ++p;  // internal linkage, as clang marks a static member of a namespace
      if (!read_source_name(&p, &name, &size)) return unchanged;
      if (is_anonymous_namespace(name, size)) {
        writer.put("(anonymous namespace)");
        last = nullptr;
      } else {
        writer.put(name, size);
        last = name;
        last_size = size;
      }
    }
    first = false;
  } while (nested && *p != 'E' && *p != '\0');
  if ((nested && *p != 'E') || writer.overflowed) return unchanged;
  // Template arguments or an ABI tag after an unnested name belong to the
  // name as shown (foo<int>, foo[abi:cxx11]): a form this reader leaves
  // alone, as it does nested.
  if (!nested && (*p == 'I' || *p == 'B')) return unchanged;
  return {out, writer.length};
}

}  // namespace velquin

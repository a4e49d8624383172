// SPDX-License-Identifier: MIT
// The small demangler, fed two ways by each input:
//   - the input itself, as any symbol: it reads nothing past the symbol's
//     end, writes nothing past its buffer, and gives the symbol back
//     unchanged or a name inside its buffer;
//   - a symbol of the forms it claims, built from the input (a function's
//     name, nested or not, in namespaces, classes, the anonymous namespace
//     or std, a constructor, destructor or operator=, then parameters): a
//     name it gives must be the C++ runtime's demangling less the
//     parameters and qualifiers after it. Exotic manglings, where the
//     runtime's text puts a return type first, are not among those forms:
//     the reader claims no name there, so only its invariants are checked.
#include <cxxabi.h>
#include <stdlib.h>

#include <string>

#include "check.h"
#include "runtime/demangle.h"

using namespace velquin;

namespace {

// The input's bytes one at a time; zeros once they run out.
struct input {
  const unsigned char* data;
  size_t size;
  size_t at = 0;
  unsigned next() { return at < size ? data[at++] : 0; }
};

std::string source_name(input& in) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz_0123456789";
  size_t length = 1 + in.next() % 8;
  std::string name(1, letters[in.next() % 26]);  // an identifier starts with a letter
  while (name.size() < length) name += letters[in.next() % (sizeof letters - 1)];
  return std::to_string(name.size()) + name;
}

// A symbol of the claimed forms.
std::string build_symbol(input& in) {
  std::string symbol = "_Z";
  if (in.next() % 4 == 0) symbol += 'L';
  unsigned shape = in.next();
  if (shape % 3 == 0) {
    symbol += (in.next() % 2 ? "St" : "") + source_name(in);
  } else {
    symbol += 'N';
    if (in.next() % 3 == 0) symbol += 'K';
    if (in.next() % 2 == 0) symbol += "St";
    size_t parts = 1 + in.next() % 4;
    for (size_t i = 0; i < parts; ++i) symbol += in.next() % 5 == 0 ? "12_GLOBAL__N_1" : source_name(in);
    switch (in.next() % 6) {
      case 0: symbol += "C2"; break;
      case 1: symbol += "D1"; break;
      case 2: symbol += "aS"; break;
      default: break;
    }
    symbol += 'E';
  }
  static const char* const parameters[] = {"i", "c", "l", "m", "PKc", "RKi", "d"};
  size_t count = in.next() % 4;
  if (count == 0) symbol += 'v';
  for (size_t i = 0; i < count; ++i) symbol += parameters[in.next() % 7];
  return symbol;
}

void check_invariants(const std::string& symbol, byte_view name, const char* out, size_t capacity) {
  if (name.data == symbol.c_str()) {
    FUZZ_CHECK(name.size == symbol.size());
  } else {
    FUZZ_CHECK(name.data == out && name.size <= capacity);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  char out[256];
  std::string raw(reinterpret_cast<const char*>(data), size);
  raw = raw.substr(0, raw.find('\0'));
  check_invariants(raw, demangle_function_name(raw.c_str(), out, sizeof out), out, sizeof out);

  input in{data, size};
  std::string symbol = build_symbol(in);
  byte_view name = demangle_function_name(symbol.c_str(), out, sizeof out);
  check_invariants(symbol, name, out, sizeof out);
  if (name.data == symbol.c_str()) return 0;
  int status = 0;
  char* full = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (status == 0 && full != nullptr) {
    std::string expected(full);
    std::string given(name.data, name.size);
    FUZZ_CHECK(expected.compare(0, given.size(), given) == 0);
    std::string rest = expected.substr(given.size());
    FUZZ_CHECK(rest.empty() || rest[0] == '(');
  }
  free(full);
  return 0;
}

// SPDX-License-Identifier: MIT
// Any symbol: the small demangler reads nothing past the symbol's end and
// writes nothing past its buffer; it gives the symbol back unchanged, or a
// name inside its buffer, and a name it gives for a symbol that the C++
// runtime's own demangler reads is the name that demangler gives, without
// the return type, parameters and qualifiers around it.
#include <ctype.h>
#include <cxxabi.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "check.h"
#include "runtime/demangle.h"

using namespace velquin;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string symbol(reinterpret_cast<const char*>(data), size);
  symbol = symbol.substr(0, symbol.find('\0'));
  char out[256];
  byte_view name = demangle_function_name(symbol.c_str(), out, sizeof out);
  if (name.data == symbol.c_str()) {
    FUZZ_CHECK(name.size == symbol.size());
    return 0;
  }
  FUZZ_CHECK(name.data == out && name.size <= sizeof out);
  int status = 0;
  char* full = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (status == 0 && full != nullptr) {
    std::string expected(full);
    std::string given(name.data, name.size);
    // The name stands first, or after a return type where the symbol gives
    // one; then come its parameters, or the qualifiers of a member without
    // them, or a clone's suffix, or nothing.
    auto ends_there = [&](size_t at) {
      std::string rest = expected.substr(at + given.size());
      return rest.empty() || rest[0] == '(' || rest.starts_with(" const") || rest.starts_with(" volatile") ||
             rest.starts_with(" restrict") || rest.starts_with(" &") || rest.starts_with(" [clone");
    };
    // Whole: not the end of a longer name or of a qualified one.
    auto starts_there = [&](size_t at) {
      if (at == 0) return true;
      char before = expected[at - 1];
      return !(isalnum(static_cast<unsigned char>(before)) || before == '_' || before == ':');
    };
    bool found = false;
    for (size_t at = expected.find(given); !found && at != std::string::npos; at = expected.find(given, at + 1))
      found = starts_there(at) && ends_there(at);
    FUZZ_CHECK(found);
  }
  free(full);
  return 0;
}

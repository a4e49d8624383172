// SPDX-License-Identifier: MIT
#include "runtime/demangle.h"

#include <gtest/gtest.h>

#include <string>

namespace velquin {
namespace {

TEST(demangle_function_name, names_what_backtraces_meet) {
  const struct {
    const char* symbol;
    const char* readable;
  } cases[] = {
      {"_ZN7velquin12run_launcherEv", "velquin::run_launcher"},
      {"_ZN7velquin11fatal_errorENS_13fatal_messageENS_15source_locationE", "velquin::fatal_error"},
      {"_ZN7velquin8platform12_GLOBAL__N_112find_mappingEmPmS2_S2_",
       "velquin::platform::(anonymous namespace)::find_mapping"},
      {"_ZN7velquin12_GLOBAL__N_117write_thread_lineENS_13fatal_messageENS_15source_locationE.isra.0",
       "velquin::(anonymous namespace)::write_thread_line"},
      {"_ZN7velquin11byte_stringC2EOS0_", "velquin::byte_string::byte_string"},
      {"_ZN7velquin11byte_stringD1Ev", "velquin::byte_string::~byte_string"},
      {"_ZN7velquin11byte_stringaSEOS0_", "velquin::byte_string::operator="},
      {"_ZNK7velquin9byte_view6equalsES0_", "velquin::byte_view::equals"},
      {"_ZL6helperv", "helper"},
      {"_ZN7velquinL15refuse_argumentENS_9byte_viewENS_15source_locationE", "velquin::refuse_argument"},
      {"_Z4mainv", "main"},
      {"_ZSt9terminatev", "std::terminate"},
      {"_ZNSt9exceptionD1Ev", "std::exception::~exception"},
      {"_ZN1AaaERKS_", "_ZN1AaaERKS_"},  // an operator other than = : left as it is
      {"_ZNSt6vectorIiE9push_backERKi", "_ZNSt6vectorIiE9push_backERKi"},  // templates: left as they are
      {"_Z3maxIiET_S0_S0_", "_Z3maxIiET_S0_S0_"},                        // max<int>, not max
      {"_Z4nameB5cxx11v", "_Z4nameB5cxx11v"},                            // name[abi:cxx11], not name
      // A constructor must follow its class's name.
      {"_ZN1a12_GLOBAL__N_1C2Ev", "_ZN1a12_GLOBAL__N_1C2Ev"},
      {"main", "main"},
      {"__libc_start_main", "__libc_start_main"},
      {"_Z", "_Z"},
      {"_ZN3foo", "_ZN3foo"},        // cut short
      {"_ZN99short", "_ZN99short"},  // a length past the end
  };
  for (const auto& c : cases) {
    char out[256];
    byte_view name = demangle_function_name(c.symbol, out, sizeof out);
    EXPECT_EQ(std::string(name.data, name.size), c.readable) << c.symbol;
  }
}

TEST(demangle_function_name, never_writes_past_its_buffer) {
  char out[16] = {};
  out[10] = 'x';
  byte_view name = demangle_function_name("_ZN7velquin12run_launcherEv", out, 10);
  EXPECT_EQ(std::string(name.data, name.size), "_ZN7velquin12run_launcherEv");
  EXPECT_EQ(out[10], 'x');
}

}  // namespace
}  // namespace velquin

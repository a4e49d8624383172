// SPDX-License-Identifier: MIT
// Loaded into the launcher by tools/check-on-macos.sh (DYLD_INSERT_LIBRARIES
// on macOS, LD_PRELOAD on Linux): execvp overflows the stack instead of
// running anything, so that the launcher's overflow report can be seen on a
// system where the fault library does not load.
#include <unistd.h>

#include "overflow.h"

namespace {

int overflow_instead(const char*, char* const*) { return velquin_fault::overflow_stack(); }

}  // namespace

#if defined(__APPLE__)
// dyld's interposing: each pair replaces calls to `original` in every other
// image, the launcher's included.
struct interposer {
  const void* replacement;
  const void* original;
};
[[gnu::used]] __attribute__((section("__DATA,__interpose"))) const interposer interposers[] = {
    {reinterpret_cast<const void*>(&overflow_instead), reinterpret_cast<const void*>(&execvp)},
};
#else
extern "C" int execvp(const char* file, char* const argv[]) { return overflow_instead(file, argv); }
#endif

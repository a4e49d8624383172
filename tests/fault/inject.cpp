// Fault injection for the whole-program tests: preloaded into the real
// launcher (LD_PRELOAD), it makes chosen C library calls misbehave as the
// environment variable VELQUIN_FAULT says, and forwards everything else to
// the C library untouched.
//
//   VELQUIN_FAULT=execvp=overflow   execvp overflows the main thread's stack
//   VELQUIN_FAULT=execvp=touch8     execvp reads address 8
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "overflow.h"

namespace {

bool fault_is(const char* wanted) {
  const char* fault = getenv("VELQUIN_FAULT");
  return fault != nullptr && strcmp(fault, wanted) == 0;
}

template <typename function>
function* real(const char* name) {
  return reinterpret_cast<function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int execvp(const char* file, char* const argv[]) {
  if (fault_is("execvp=overflow")) return velquin_fault::overflow_stack();
  if (fault_is("execvp=touch8")) {
    volatile uintptr_t bad_address = 8;
    return *reinterpret_cast<volatile int*>(bad_address);
  }
  return real<int(const char*, char* const*)>("execvp")(file, argv);
}

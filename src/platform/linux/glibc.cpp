// SPDX-License-Identifier: MIT
// The C-library-specific needs of the Linux layer, with glibc's own forms.
#include <execinfo.h>

#include "platform/frames.h"
#include "platform/linux/c_library.h"
#include "platform/platform.h"

namespace velquin::platform::linux_detail {

// Written into glibc's mask directly: sigemptyset and sigaddset would be two
// more symbol lookups at every start.
void make_signal_set_of(sigset_t* set, int signal_number) {
  constexpr unsigned bits = 8 * sizeof set->__val[0];
  for (auto& word : set->__val) word = 0;
  set->__val[(signal_number - 1) / bits] = 1UL << ((signal_number - 1) % bits);
}

// glibc programs are linked dynamically here, so dladdr has already said
// all there is to say.
bool find_own_image(uintptr_t, uintptr_t*) { return false; }

}  // namespace velquin::platform::linux_detail

namespace velquin::platform {

// glibc's backtrace() walks the unwind tables through its own copy of the
// unwinder, which the launcher then need not link.
int capture_stack(void** frames, int capacity) {
  constexpr int most = 256;
  void* found[most + capture_frames];
  if (capacity > most) capacity = most;
  int count = backtrace(found, capacity + capture_frames);
  return keep_from_caller(found, count, __builtin_return_address(0), frames, capacity);
}

}  // namespace velquin::platform

// SPDX-License-Identifier: MIT
// Linux: threads, on the kernel's own calls (gettid, prctl, pause).
#include "platform/linux/kernel.h"
#include "platform/platform.h"

namespace velquin::platform {

bool current_system_thread_id(uint64_t* id) {
  long tid = kernel::gettid();
  if (tid <= 0) return false;
  *id = static_cast<uint64_t>(tid);
  return true;
}

// What pthread_setname_np does for the calling thread, without the lookup;
// it would refuse a name of 16 bytes or more, which the kernel cuts short.
void set_current_thread_name(const char* name) { kernel::set_name(name); }

void pause_thread() { kernel::pause(); }

}  // namespace velquin::platform

// SPDX-License-Identifier: MIT
// Linux: threads and the one-time clean-up's guard, on the kernel's own
// calls (gettid, prctl, futex).
#include "platform/linux/kernel.h"
#include "platform/platform.h"

namespace velquin::platform {

// pthread_once, on the futex it is built on: the first caller runs `work`;
// one that arrives meanwhile sleeps until it is done; later ones return.
void run_once(once_flag* flag, void (*work)()) {
  int state = 0;
  if (__atomic_compare_exchange_n(&flag->state, &state, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) {
    work();
    if (__atomic_exchange_n(&flag->state, 2, __ATOMIC_RELEASE) == 3) kernel::futex_wake_all(&flag->state);
    return;
  }
  while (state != 2) {
    if (state == 1 && !__atomic_compare_exchange_n(&flag->state, &state, 3, false, __ATOMIC_ACQUIRE,
                                                   __ATOMIC_ACQUIRE))
      continue;
    if (state != 2) kernel::futex_wait(&flag->state, 3);
    state = __atomic_load_n(&flag->state, __ATOMIC_ACQUIRE);
  }
}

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

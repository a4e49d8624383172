// SPDX-License-Identifier: MIT
// The part of the platform interface that goes through the same C library
// functions on every supported system. (Plain system calls are made
// per system: on Linux they skip the named wrappers.)
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/platform.h"

namespace velquin::platform {

int execute_searching_path(const char* file, char* const* argv) {
  // execvp can give up without setting errno (glibc and musl, when the only
  // PATH element is PATH_MAX bytes or longer): what it leaves must then
  // read as "nothing found", not as whatever an earlier call left there.
  errno = ENOENT;
  execvp(file, argv);
  return errno;
}

const char* get_environment(const char* name) { return getenv(name); }

void exit_with_status(int status) { exit(status); }

void abort_process() { abort(); }

// It fails only for a flag that is not one (EINVAL on macOS), which a
// once_flag always is.
void run_once(once_flag* flag, void (*work)()) { (void)pthread_once(&flag->native, work); }

int lock_mutex(mutex* m) { return pthread_mutex_lock(&m->native); }
void unlock_mutex(mutex* m) { pthread_mutex_unlock(&m->native); }
int lock_shared(rwlock* l) { return pthread_rwlock_rdlock(&l->native); }
void unlock_shared(rwlock* l) { pthread_rwlock_unlock(&l->native); }

int query_signal_action(int signal_number, struct sigaction* action) {
  return sigaction(signal_number, nullptr, action) == 0 ? 0 : errno;
}
int install_signal_action(int signal_number, const struct sigaction* action) {
  return sigaction(signal_number, action, nullptr) == 0 ? 0 : errno;
}

void spin_wait_hint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace velquin::platform

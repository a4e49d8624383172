// SPDX-License-Identifier: MIT
// Signal dispositions read and set through the kernel itself, shared by the
// probe (what the companion inherited) and the harness (what a test hands
// the launcher). On Linux the C library's sigaction refuses the real-time
// signals it reserves for its own use (glibc 32 and 33, musl 32 to 34), yet
// a caller can ignore them, and a companion must then inherit that too.
#pragma once

#include <signal.h>
#include <string.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace velquin_test {

// The highest signal number: the kernel's on Linux, whatever the C library
// keeps to itself.
#if defined(__linux__)
constexpr int last_signal = 64;
#elif defined(NSIG)
constexpr int last_signal = NSIG - 1;
#else
constexpr int last_signal = 31;
#endif

#if defined(__linux__)
// The kernel's form of a signal action, not the C library's.
struct kernel_signal_action {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask[16];
};

inline int read_kernel_action(int signal_number, kernel_signal_action* action) {
  return static_cast<int>(syscall(SYS_rt_sigaction, signal_number, nullptr, action, last_signal / 8));
}
#endif

// Sets one signal's disposition (SIG_DFL or SIG_IGN): 0, or -1 with errno.
inline int set_disposition(int signal_number, void (*disposition)(int)) {
#if defined(__linux__)
  kernel_signal_action action{};
  action.handler = reinterpret_cast<void*>(disposition);
  return static_cast<int>(syscall(SYS_rt_sigaction, signal_number, &action, nullptr, last_signal / 8));
#else
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_handler = disposition;
  return sigaction(signal_number, &action, nullptr);
#endif
}

}  // namespace velquin_test

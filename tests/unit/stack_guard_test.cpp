#include "runtime/stack_guard.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "../fault/overflow.h"
#include "runtime/exit.h"
#include "runtime/thread.h"

namespace velquin {
namespace {

// Each case runs in a forked child (a death test), so that the handlers, the
// alternate stack and the once-only clean-up start fresh every time. Checks
// in the child report what failed and exit 1.
#define CHILD_CHECK(condition)                                   \
  do {                                                           \
    if (!(condition)) {                                          \
      fprintf(stderr, "check failed: %s\n", #condition);         \
      _exit(1);                                                  \
    }                                                            \
  } while (0)

void (*handler_of(int signal_number))(int, siginfo_t*, void*) {
  struct sigaction action;
  sigaction(signal_number, nullptr, &action);
  if ((action.sa_flags & SA_SIGINFO) == 0) return nullptr;
  return action.sa_sigaction;
}

bool handler_is(int signal_number, void (*expected)(int)) {
  struct sigaction action;
  sigaction(signal_number, nullptr, &action);
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == expected;
}

// Whether any mapping of this process covers `address`.
bool is_mapped(void* address) {
  FILE* maps = fopen("/proc/self/maps", "r");
  unsigned long low, high;
  bool found = false;
  char rest[512];
  while (!found && fscanf(maps, "%lx-%lx%511[^\n]", &low, &high, rest) == 3)
    found = low <= reinterpret_cast<uintptr_t>(address) && reinterpret_cast<uintptr_t>(address) < high;
  fclose(maps);
  return found;
}

void install_then_clean_up() {
  record_main_thread();
  guard_range range = place_stack_guard();
  install_fault_handlers(range);

  stack_t alternate;
  sigaltstack(nullptr, &alternate);
  CHILD_CHECK(alternate.ss_flags == 0);
  CHILD_CHECK(alternate.ss_size == alternate_stack_size);
  CHILD_CHECK(handler_of(SIGSEGV) == on_memory_fault);
  CHILD_CHECK(handler_of(SIGBUS) == on_memory_fault);
  guard_range found{};
  uint64_t id = 0;
  CHILD_CHECK(find_thread_guard(&found, &id));
  CHILD_CHECK(found.start == range.start && found.end == range.end);
#if defined(__linux__)
  CHILD_CHECK(id == static_cast<uint64_t>(gettid()));
#endif

  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapping = static_cast<char*>(alternate.ss_sp) - page;
  CHILD_CHECK(is_mapped(mapping));

  run_time_cleanup();
  sigaltstack(nullptr, &alternate);
  CHILD_CHECK(alternate.ss_flags == SS_DISABLE);
  CHILD_CHECK(!is_mapped(mapping));
  CHILD_CHECK(!find_thread_guard(&found, &id));

  // A second clean-up must leave alone what it finds now.
  static char other_stack[65536];
  stack_t mine{};
  mine.ss_sp = other_stack;
  mine.ss_size = sizeof other_stack;
  sigaltstack(&mine, nullptr);
  run_time_cleanup();
  sigaltstack(nullptr, &alternate);
  CHILD_CHECK(alternate.ss_flags == 0 && alternate.ss_sp == other_stack);
  _exit(0);
}

TEST(stack_guard_death_test, clean_up_releases_everything_once) {
#if !defined(__linux__)
  GTEST_SKIP() << "reads /proc/self/maps";
#endif
  EXPECT_EXIT(install_then_clean_up(), ::testing::ExitedWithCode(0), "");
}

void install_with_ignored(bool segv_ignored, bool bus_ignored) {
  if (segv_ignored) signal(SIGSEGV, SIG_IGN);
  if (bus_ignored) signal(SIGBUS, SIG_IGN);
  record_main_thread();
  install_fault_handlers(place_stack_guard());
  stack_t alternate;
  sigaltstack(nullptr, &alternate);
  guard_range found{};
  uint64_t id = 0;
  bool any_handled = !(segv_ignored && bus_ignored);
  CHILD_CHECK((alternate.ss_flags == 0) == any_handled);
  CHILD_CHECK(find_thread_guard(&found, &id) == any_handled);
  CHILD_CHECK(segv_ignored ? handler_is(SIGSEGV, SIG_IGN) : handler_of(SIGSEGV) == on_memory_fault);
  CHILD_CHECK(bus_ignored ? handler_is(SIGBUS, SIG_IGN) : handler_of(SIGBUS) == on_memory_fault);
  run_time_cleanup();
  _exit(0);
}

TEST(stack_guard_death_test, ignored_signals_stay_ignored) {
  EXPECT_EXIT(install_with_ignored(true, false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(install_with_ignored(false, true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(install_with_ignored(true, true), ::testing::ExitedWithCode(0), "");
}

void fault_at(uintptr_t address, int signal_number) {
  record_main_thread();
  guard_range range = place_stack_guard();
  install_fault_handlers(range);
  siginfo_t info{};
  info.si_signo = signal_number;
  info.si_addr = reinterpret_cast<void*>(address == 1 ? range.start : address == 2 ? range.end - 1 : address);
  on_memory_fault(signal_number, &info, nullptr);
  // Only faults outside the guard come back, with the default action restored.
  CHILD_CHECK(handler_is(signal_number, SIG_DFL));
  CHILD_CHECK(handler_of(signal_number == SIGSEGV ? SIGBUS : SIGSEGV) == on_memory_fault);
  _exit(0);
}

TEST(stack_guard_death_test, a_fault_in_the_guard_is_an_overflow) {
  std::string report = "^\nthread 'main' \\([0-9]+\\) has overflowed its stack\n"
                       "fatal runtime error: stack overflow, aborting\n$";
  EXPECT_EXIT(fault_at(1, SIGSEGV), ::testing::KilledBySignal(SIGABRT), report);
  EXPECT_EXIT(fault_at(2, SIGBUS), ::testing::KilledBySignal(SIGABRT), report);
}

TEST(stack_guard_death_test, other_faults_get_the_default_action_back) {
  for (uintptr_t address : {uintptr_t{0}, uintptr_t{8}}) {
    for (int signal_number : {SIGSEGV, SIGBUS}) {
      EXPECT_EXIT(fault_at(address, signal_number), ::testing::ExitedWithCode(0), "^$");
    }
  }
}

TEST(stack_guard_death_test, a_real_overflow_is_reported) {
  auto overflow = [] {
    record_main_thread();
    install_fault_handlers(place_stack_guard());
    velquin_fault::overflow_stack();
  };
  EXPECT_EXIT(overflow(), ::testing::KilledBySignal(SIGABRT),
              "\nthread 'main' \\([0-9]+\\) has overflowed its stack\nfatal runtime error: stack overflow, aborting\n");
}

}  // namespace
}  // namespace velquin

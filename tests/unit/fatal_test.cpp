// SPDX-License-Identifier: MIT
#include "runtime/fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "runtime/exit.h"
#include "runtime/thread.h"

namespace velquin {
namespace {

// A distribution's prefix map may leave "./" before the file names of the
// reports; only that is taken off.
TEST(without_dot_slash, takes_off_leading_dot_slashes_only) {
  // Repeated prefixes all go, as "././src/a.cpp" shows, while "../" and ".hidden" start with a dot
  // but not with "./" and stay whole.
  const struct {
    const char* file;
    const char* shown;
  } rows[] = {
      {"./src/launcher/command.cpp", "src/launcher/command.cpp"},
      {"././src/a.cpp", "src/a.cpp"},
      {"src/a.cpp", "src/a.cpp"},
      {"../src/a.cpp", "../src/a.cpp"},
      {".hidden/a.cpp", ".hidden/a.cpp"},
      {".", "."},
      {"/abs/./a.cpp", "/abs/./a.cpp"},
  };
  for (const auto& row : rows) EXPECT_STREQ(without_dot_slash(row.file), row.shown) << row.file;
  // Evaluated by the compiler, so the function must stay usable in constant expressions or the
  // build fails.
  static_assert(without_dot_slash("./x")[0] == 'x');
}

// Null stands for a variable that is not set. Only the exact texts "0" and "full" are special, so
// "00", "FULL" and even an empty value select the short form.
TEST(parse_backtrace_setting, maps_every_value) {
  EXPECT_EQ(parse_backtrace_setting(nullptr), backtrace_setting::off);
  EXPECT_EQ(parse_backtrace_setting("0"), backtrace_setting::off);
  EXPECT_EQ(parse_backtrace_setting("full"), backtrace_setting::full);
  EXPECT_EQ(parse_backtrace_setting("1"), backtrace_setting::short_form);
  EXPECT_EQ(parse_backtrace_setting(""), backtrace_setting::short_form);
  EXPECT_EQ(parse_backtrace_setting("FULL"), backtrace_setting::short_form);
  EXPECT_EQ(parse_backtrace_setting("00"), backtrace_setting::short_form);
}

TEST(thread_identity, numbers_are_unique_and_stable) {
  uint64_t mine = current_thread_number();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(current_thread_number(), mine);
  uint64_t other = 0;
  // The join comes before other is read, so the two threads never touch it at once.
  std::thread([&] { other = current_thread_number(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

// The death tests run in a child, so each sees the process-wide flags fresh.
using fatal_death_test = ::testing::Test;

TEST(fatal_death_test, report_names_thread_location_and_message) {
  // A value inherited from the caller's environment could replace the note that the pattern
  // expects.
  unsetenv(backtrace_variable);
  const std::string expected = "\nthread 'main' \\([0-9]+\\) panicked at src/x.cpp:12:34:\nsomething broke\n"
                               "note: run with `VELQUIN_BACKTRACE=1` environment variable to display a backtrace\n";
  // The main thread is recorded inside the statement, so it happens in the child, before the
  // report that needs the name 'main'. The thread's number varies and is matched by digits only.
  EXPECT_DEATH(
      {
        record_main_thread();
        fatal_error(fixed_message("something broke"), {"src/x.cpp", 12, 34});
      },
      ::testing::ContainsRegex(expected));
}

TEST(fatal_death_test, long_messages_are_written_the_same_way) {
  unsetenv(backtrace_variable);
  std::string long_message(600, 'm');
  // The newline and the note right behind the message show that all 600 characters came out and
  // nothing was cut.
  EXPECT_DEATH(fatal_error(fixed_message(long_message.c_str()), {"src/x.cpp", 1, 2}),
               ::testing::HasSubstr("panicked at src/x.cpp:1:2:\n" + long_message + "\nnote: run with"));
}

TEST(fatal_death_test, backtrace_setting_replaces_the_note) {
  // Set before the child starts, so that it inherits the value, and removed again below for the
  // tests that follow.
  setenv(backtrace_variable, "full", 1);
  EXPECT_DEATH(fatal_error(fixed_message("boom"), here()),
               ::testing::AllOf(::testing::HasSubstr("stack backtrace:\n  0: 0x"),
                                ::testing::Not(::testing::HasSubstr("note: run with"))));
  unsetenv(backtrace_variable);
}

// Exhausted memory ends the process by SIGABRT, never by an exit status a
// caller could take for the companion's or the launcher's own.
TEST(fatal_death_test, allocation_failure_reports_the_size) {
  unsetenv(backtrace_variable);
  EXPECT_EXIT(allocation_failure(7), ::testing::KilledBySignal(SIGABRT),
              ::testing::StartsWith("memory allocation of 7 bytes failed\nnote: run with `VELQUIN_BACKTRACE=1`"));
}

TEST(fatal_death_test, impossible_sizes_are_capacity_overflow) {
  // Each size is impossible in its own way: SIZE_MAX is beyond the signed range, SIZE_MAX + 1
  // would wrap to 0, and SIZE_MAX / 2 times 3 is about half as much again as a size_t can hold.
  EXPECT_EXIT(allocate(SIZE_MAX), ::testing::KilledBySignal(SIGABRT), "capacity overflow");
  EXPECT_EXIT(add_sizes(SIZE_MAX, 1), ::testing::KilledBySignal(SIGABRT), "capacity overflow");
  EXPECT_EXIT(multiply_sizes(SIZE_MAX / 2, 3), ::testing::KilledBySignal(SIGABRT), "capacity overflow");
}

// The size must pass the capacity check and reach the allocator, whose refusal is what gets
// reported. In address sanitizer builds that relies on allocator_may_return_null=1, without which
// the sanitizer ends the process itself.
TEST(fatal_death_test, refused_allocations_report_the_size_asked_for) {
  // Within the signed range but beyond any machine's memory.
  EXPECT_EXIT(allocate(size_t{1} << 62), ::testing::KilledBySignal(SIGABRT),
              "memory allocation of 4611686018427387904 bytes failed\n");
}

TEST(fatal_death_test, locations_are_relative_to_the_repository) {
  // With "src/" directly after "panicked at ", a build directory in front of the path would fail
  // the match. Line and column are left open so that edits to bytes.cpp do not break the test.
  EXPECT_DEATH(add_sizes(SIZE_MAX, 1), "panicked at src/runtime/bytes.cpp:[0-9]+:[0-9]+:\ncapacity overflow\n");
}

}  // namespace
}  // namespace velquin

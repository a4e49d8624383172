// SPDX-License-Identifier: MIT
// What passes through the launcher untouched: the whole environment, byte
// for byte and in order, and every signal's disposition but SIGPIPE's.

#include <signal.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "../emulation.h"
#include "../signal_actions.h"
#include "layout.h"

namespace velquin_test {
namespace {

struct environment_case {
  const char* name;
  std::vector<std::string> environment;
  // Entries that are not NAME=value, or a name given twice: qemu-user
  // keeps its program's environment by name (emulation.h).
  bool only_name_value_pairs;
};
void PrintTo(const environment_case& c, std::ostream* os) { *os << c.name; }

class passes_environment : public testing::TestWithParam<environment_case> {
 protected:
  layout tree;
};

TEST_P(passes_environment, exactly_as_given) {
  const environment_case& c = GetParam();
  if (!c.only_name_value_pairs) SKIP_IF_EMULATED(emulator_keeps_environment_by_name);
  tree.install_launcher("bin");
  tree.install_companion("bin");
  spawn_options options = tree.options_for(tree.at("bin/velquin-daemon").string());
  options.environment = c.environment;

  spawn_result result = spawn(options);
  ASSERT_TRUE(result.spawn_error.empty()) << result.spawn_error;
  ASSERT_TRUE(result.report.has_value()) << describe(result);
  EXPECT_EQ(result.standard_error, "");
  // What the launcher was given, and the report's path that the harness
  // adds last.
  std::vector<std::string> expected = c.environment;
  expected.push_back("VELQUIN_PROBE_REPORT=" + tree.report_path().string());
  const std::vector<std::string>& seen = result.report->environment;
  ASSERT_EQ(seen.size(), expected.size()) << "entries added or removed";
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(show_bytes(seen[i]), show_bytes(expected[i])) << "environ[" << i << "]";
}

std::vector<std::string> many_entries() {
  std::vector<std::string> out;
  for (int i = 0; i < 2000; ++i) out.push_back("VELQUIN_ENTRY_" + std::to_string(i) + "=" + std::to_string(i * 7));
  return out;
}

std::vector<environment_case> environment_cases() {
  return {
      {"empty", {}, true},
      {"typical", {"HOME=/root", "LANG=C.UTF-8", "PATH=/usr/bin:/bin", "TERM=dumb"}, true},
      // Read by the launcher only when it reports a fatal condition: never
      // consumed, removed or normalised on the way.
      {"backtrace_setting_kept", {"VELQUIN_BACKTRACE=1", "A=b"}, true},
      {"backtrace_setting_full_kept", {"A=b", "VELQUIN_BACKTRACE=full"}, true},
      {"empty_values_stay_empty", {"VELQUIN_BACKTRACE=", "EMPTY=", "PATH="}, true},
      {"values_with_spaces_and_equals", {"A= leading and trailing ", "B=x=y==", "C=\t"}, true},
      {"bytes_that_are_not_utf8", {"BYTES=\xFF\xFE\x80", "NEWLINE=a\nb", "\xC3\x28=name"}, true},
      {"long_value", {"LONG=" + std::string(100000, 'v'), "AFTER=1"}, true},
      {"many_entries", many_entries(), true},
      {"loader_variables_kept", {"LD_LIBRARY_PATH=/nonexistent", "LD_BIND_NOW=1", "MALLOC_PERTURB_=0"}, true},
      {"duplicate_names_kept_in_order", {"A=1", "PATH=/usr/bin", "A=2", "VELQUIN_BACKTRACE=1", "A=1", "VELQUIN_BACKTRACE=0"},
       false},
      {"entries_without_equals_sign", {"JUST_A_NAME", "A=1", "=value-without-name", "x"}, false},
      {"empty_entry", {"A=1", "", "B=2"}, false},
  };
}

INSTANTIATE_TEST_SUITE_P(, passes_environment, testing::ValuesIn(environment_cases()),
                         [](const testing::TestParamInfo<environment_case>& info) { return info.param.name; });

bool catchable(int number) { return number != SIGKILL && number != SIGSTOP; }

// Signals a caller can ignore and that stay so across exec where the tests
// run: all of them natively; under qemu-user not SIGSEGV (emulation.h).
std::vector<int> every_catchable_signal() {
  std::vector<int> out;
  for (int number = 1; number <= last_signal; ++number)
    if (catchable(number) && ignored_signals_unsupported({number}).empty()) out.push_back(number);
  return out;
}

#if defined(__linux__)
std::vector<int> real_time_signals() {
  std::vector<int> out;
  for (int number = 32; number <= last_signal; ++number) out.push_back(number);
  return out;
}
#endif

struct dispositions_case {
  const char* name;
  std::vector<int> ignored;  // by the caller
};
void PrintTo(const dispositions_case& c, std::ostream* os) { *os << c.name; }

class passes_dispositions : public testing::TestWithParam<dispositions_case> {
 protected:
  layout tree;
};

// One table of every signal: what the caller ignored stays ignored, except
// SIGPIPE, which is at its default; nothing else is ignored, and nothing is
// left with a handler of the launcher's (exec resets handlers, and the
// launcher's SIGSEGV and SIGBUS handlers must not have replaced an ignored
// disposition).
TEST_P(passes_dispositions, only_sigpipe_is_reset) {
  const dispositions_case& c = GetParam();
  tree.install_launcher("bin");
  tree.install_companion("bin");
  spawn_options options = tree.options_for(tree.at("bin/velquin-daemon").string());
  options.ignored_signals = c.ignored;

  std::set<int> ignored(c.ignored.begin(), c.ignored.end());
  ignored.erase(SIGPIPE);

  spawn_result result = spawn(options);
  ASSERT_TRUE(result.spawn_error.empty()) << result.spawn_error;
  ASSERT_TRUE(result.report.has_value()) << describe(result);
  if (emulated) {
    // qemu-user loses some of the caller's ignored signals on the way
    // through two execs; what it cannot do is make the launcher ignore a
    // signal the caller did not, or keep SIGPIPE ignored.
    for (int number : result.report->ignored_signals)
      EXPECT_TRUE(ignored.count(number) == 1) << "signal " << number << " ignored, but not by the caller";
  } else {
    EXPECT_EQ(result.report->ignored_signals, std::vector<int>(ignored.begin(), ignored.end()));
  }
  EXPECT_EQ(result.report->handled_signals, std::vector<int>{});
  if (!emulated) {
    EXPECT_EQ(result.report->unreadable_signals, std::vector<int>{});
  }
  EXPECT_EQ(result.report->dispositions.at("SIGPIPE"), "default");
  EXPECT_EQ(result.standard_error, "");
}

std::vector<dispositions_case> dispositions_cases() {
  std::vector<dispositions_case> cases = {
      {"none_ignored", {}},
      {"every_catchable_signal_ignored", every_catchable_signal()},
      {"sigchld_ignored", {SIGCHLD}},
      {"sighup_ignored_as_by_nohup", {SIGHUP}},
      {"sigint_and_sigquit_ignored_as_for_a_background_job", {SIGINT, SIGQUIT}},
      {"sigpipe_and_sigchld_ignored", {SIGPIPE, SIGCHLD}},
      {"job_control_signals_ignored", {SIGTSTP, SIGTTIN, SIGTTOU}},
      {"sigbus_ignored", {SIGBUS}},
  };
#if defined(__linux__)
  // The C libraries reserve the first few for themselves (glibc 32 and 33,
  // musl 32 to 34); a caller can still ignore them.
  cases.push_back({"every_real_time_signal_ignored", real_time_signals()});
  cases.push_back({"reserved_real_time_signals_ignored", {32, 33, 34}});
  cases.push_back({"last_real_time_signal_ignored", {last_signal}});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(, passes_dispositions, testing::ValuesIn(dispositions_cases()),
                         [](const testing::TestParamInfo<dispositions_case>& info) { return info.param.name; });

}  // namespace
}  // namespace velquin_test

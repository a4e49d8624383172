// SPDX-License-Identifier: MIT
// What the launcher sets up before anything else and hands on to the
// companion: standard descriptors that were closed are reopened on
// /dev/null; SIGPIPE is back at its default; other dispositions and the
// signal mask are the caller's.

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "../emulation.h"
#include "layout.h"
#if defined(VELQUIN_FAULT_LIBRARY)
#include "faults.h"
#endif

namespace velquin_test {
namespace {

struct descriptors_case {
  const char* name;
  std::array<bool, 3> closed;
  std::vector<std::vector<int>> shared;  // as the companion must report it
};
void PrintTo(const descriptors_case& c, std::ostream* os) { *os << c.name; }

class startup_descriptors : public testing::TestWithParam<descriptors_case> {
 protected:
  // The launcher beside its companion, started with the row's standard
  // descriptors closed.
  spawn_options start_with_closed_descriptors() {
    const descriptors_case& c = GetParam();
    tree.install_launcher("bin");
    tree.install_companion("bin");
    spawn_options options = tree.options_for(tree.at("bin/velquin-daemon").string());
    options.close_standard_input = c.closed[0];
    if (c.closed[1]) options.standard_output = sink::closed;
    if (c.closed[2]) options.standard_error = sink::closed;
    return options;
  }

  layout tree;
};

TEST_P(startup_descriptors, closed_ones_reopened_on_dev_null) {
  const descriptors_case& c = GetParam();
  spawn_options options = start_with_closed_descriptors();

  spawn_result result = spawn(options);
  ASSERT_TRUE(result.spawn_error.empty()) << result.spawn_error;
  ASSERT_TRUE(result.report.has_value()) << describe(result);
  EXPECT_TRUE(result.exited && result.exit_status == 0) << describe(result);

  for (int fd = 0; fd < 3; ++fd) {
    SCOPED_TRACE("fd " + std::to_string(fd));
    const descriptor_report& seen = result.report->descriptors[fd];
    ASSERT_TRUE(seen.open);
    EXPECT_FALSE(seen.close_on_exec);
    if (c.closed[fd]) {
      EXPECT_EQ(seen.target, "/dev/null");
      EXPECT_EQ(seen.access, "read-write");
    } else if (fd == 0) {
      // What the caller gave is left as it was.
      EXPECT_EQ(seen.target, "/dev/null");
      EXPECT_EQ(seen.access, "read-only");
    } else {
      EXPECT_TRUE(seen.target.starts_with("pipe:") || seen.target == "a pipe") << seen.target;
      EXPECT_EQ(seen.access, "write-only");
    }
  }
  EXPECT_EQ(result.report->shared_descriptions, c.shared);
  // Reopening reaches no further than the standard three.
  EXPECT_EQ(result.report->open_descriptors, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(result.standard_output, "");
  EXPECT_EQ(result.standard_error, "");
}

// The caller's other descriptors reach the companion as they were, no more
// and no fewer, whichever standard ones had to be reopened.
TEST_P(startup_descriptors, others_pass_through_unchanged) {
  const descriptors_case& c = GetParam();
  spawn_options options = start_with_closed_descriptors();
  options.extra_descriptors = {3, 7};

  spawn_result result = spawn(options);
  ASSERT_TRUE(result.spawn_error.empty()) << result.spawn_error;
  ASSERT_TRUE(result.report.has_value()) << describe(result);
  EXPECT_EQ(result.report->open_descriptors, (std::vector<int>{0, 1, 2, 3, 7}));
  EXPECT_EQ(result.report->shared_descriptions, c.shared);
  for (int fd = 0; fd < 3; ++fd) EXPECT_TRUE(result.report->descriptors[fd].open) << "fd " << fd;
}

// The first closed descriptor gets the opening, the later ones are copies of
// it; a lone closed descriptor shares with nothing.
const descriptors_case descriptors_cases[] = {
    {"none_closed", {false, false, false}, {}},
    {"input_closed", {true, false, false}, {}},
    {"output_closed", {false, true, false}, {}},
    {"error_closed", {false, false, true}, {}},
    {"input_and_output_closed", {true, true, false}, {{0, 1}}},
    {"input_and_error_closed", {true, false, true}, {{0, 2}}},
    {"output_and_error_closed", {false, true, true}, {{1, 2}}},
    {"all_closed", {true, true, true}, {{0, 1, 2}}},
};

INSTANTIATE_TEST_SUITE_P(, startup_descriptors, testing::ValuesIn(descriptors_cases),
                         [](const testing::TestParamInfo<descriptors_case>& info) { return info.param.name; });

// With stderr closed the failure line goes to /dev/null: the launcher still
// exits with status 1 instead of aborting over a write to a closed
// descriptor.
TEST(startup_error_output, closed_stderr_still_gives_status_1_without_a_companion) {
  for (bool close_all : {false, true}) {
    SCOPED_TRACE(close_all ? "all standard descriptors closed" : "stderr closed");
    layout tree;
    spawn_options options = tree.options_for(tree.install_launcher("bin").string());
    options.standard_error = sink::closed;
    if (close_all) {
      options.close_standard_input = true;
      options.standard_output = sink::closed;
    }
    spawn_result result = spawn(options);
    ASSERT_TRUE(result.spawn_error.empty()) << result.spawn_error;
    EXPECT_TRUE(result.exited && result.exit_status == 1) << describe(result);
    EXPECT_EQ(result.standard_output, "");
  }
}

struct signals_case {
  const char* name;
  std::vector<int> ignored;  // by the caller
  std::vector<int> blocked;  // by the caller, and so in the companion
  const char* sigpipe;       // what the companion sees
  const char* sigsegv;
  const char* sigbus;
};
void PrintTo(const signals_case& c, std::ostream* os) { *os << c.name; }

class startup_signals : public testing::TestWithParam<signals_case> {
 protected:
  layout tree;
};

TEST_P(startup_signals, reach_companion) {
  const signals_case& c = GetParam();
  if (std::string why = ignored_signals_unsupported(c.ignored); !why.empty()) GTEST_SKIP() << why;
  tree.install_launcher("bin");
  tree.install_companion("bin");
  spawn_options options = tree.options_for(tree.at("bin/velquin-daemon").string());
  options.ignored_signals = c.ignored;
  options.blocked_signals = c.blocked;

  spawn_result result = spawn(options);
  ASSERT_TRUE(result.spawn_error.empty()) << result.spawn_error;
  ASSERT_TRUE(result.report.has_value()) << describe(result);
  std::map<std::string, std::string> expected = {{"SIGPIPE", c.sigpipe}, {"SIGSEGV", c.sigsegv}, {"SIGBUS", c.sigbus}};
  EXPECT_EQ(result.report->dispositions, expected);
  std::vector<int> blocked = c.blocked;
  std::sort(blocked.begin(), blocked.end());
  EXPECT_EQ(result.report->blocked_signals, blocked);
}

// A real-time signal where the system has them (macOS has none).
#if defined(SIGRTMIN)
const int real_time_or_other = SIGRTMIN + 1;
#else
const int real_time_or_other = SIGUSR2;
#endif

std::vector<signals_case> signals_cases() {
  return {
      {"nothing_ignored", {}, {}, "default", "default", "default"},
      {"sigpipe_ignored", {SIGPIPE}, {}, "default", "default", "default"},
      {"sigsegv_ignored", {SIGSEGV}, {}, "default", "ignored", "default"},
      {"all_three_ignored", {SIGPIPE, SIGSEGV, SIGBUS}, {}, "default", "ignored", "ignored"},
      {"mask_passes_unchanged", {}, {SIGUSR1, SIGTERM, real_time_or_other}, "default", "default", "default"},
      // Restoring SIGPIPE's default must leave it blocked if it was.
      {"blocked_sigpipe_stays_blocked", {SIGPIPE}, {SIGPIPE, SIGCHLD}, "default", "default", "default"},
  };
}

INSTANTIATE_TEST_SUITE_P(, startup_signals, testing::ValuesIn(signals_cases()),
                         [](const testing::TestParamInfo<signals_case>& info) { return info.param.name; });

#if defined(VELQUIN_FAULT_LIBRARY)
// The launcher names its thread "main" before anything can fail; the name is
// read back from the system by the fault library right before execvp, the
// last moment it is the launcher's (exec renames the process).
TEST(startup_thread, is_named_main_when_the_companion_starts) {
  SKIP_UNLESS_PRELOADABLE();
  layout tree;
  tree.install_launcher("bin");
  tree.install_companion("bin");
  spawn_options options = tree.options_for(tree.at("bin/velquin-daemon").string());
  fs::path log = tree.at("fault.log");
  preload_faults(options, "", log.string());

  spawn_result result = spawn(options);
  ASSERT_TRUE(result.spawn_error.empty()) << result.spawn_error;
  ASSERT_TRUE(result.report.has_value()) << describe(result);
  std::string text = read_whole(log);
  std::map<long, std::string> names;
  static const std::regex thread_line("thread ([0-9]+) (.*)");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, thread_line)) names[std::stol(match[1])] = match[2];
  }
  ASSERT_TRUE(names.contains(result.pid)) << text;
  EXPECT_EQ(names[result.pid], "main");
  // An emulator may run threads of its own in the process.
  if (!emulated) {
    EXPECT_EQ(names.size(), 1u) << text;
  }
}

// The start-up steps, in the order the fault library saw their calls: the
// standard descriptors (each one's test just before its own reopening),
// SIGPIPE ignored, the stack guard (its page, then the handlers with their
// alternate stack and registration), the thread's name; only then the launch
// road, up to the exec. The steps depend on that order: a later step's
// report must find descriptor 2 settled, and the name must be the last
// thing start-up changes.
struct order_case {
  const char* name;
  bool standard_descriptors_closed;
  std::vector<std::string> expected;
};
void PrintTo(const order_case& c, std::ostream* os) { *os << c.name; }

class startup_order : public testing::TestWithParam<order_case> {};

// Which start-up step a logged call belongs to, by what was seen before it;
// "" for calls that are no step's own (the auxiliary vector, read by several).
struct startup_walk {
  bool broken_pipe = false;
  bool handlers = false;
  bool named = false;
};
std::string step_of(const std::string& call, const std::string& detail, startup_walk* walk) {
  std::string step;
  if (walk->named) step = "launch";
  else if (call == "fcntl" || call == "dup") step = call + " " + detail;
  // Before SIGPIPE, an open reopens a standard descriptor; after it, the
  // guard page's search reads the memory map (as under an emulator).
  else if (call == "open") step = walk->broken_pipe ? "guard page" : call;
  else if (call == "sigaction" && detail == "13" && !walk->broken_pipe) step = "ignore SIGPIPE";
  else if (call == "sigaltstack" || (call == "sigaction" && (detail == "11" || detail == "7"))) step = "fault handlers";
  else if (call == "mmap" || call == "mprotect" || call == "prlimit") step = walk->handlers ? "fault handlers" : "guard page";
  else if ((call == "malloc" || call == "mutex_lock") && walk->handlers) step = "fault handlers";
  else if (call == "setname") step = "name";
  walk->broken_pipe = walk->broken_pipe || step == "ignore SIGPIPE";
  walk->handlers = walk->handlers || step == "fault handlers";
  walk->named = walk->named || step == "name";
  return step;
}

TEST_P(startup_order, is_as_documented) {
  SKIP_UNLESS_PRELOADABLE();
  const order_case& c = GetParam();
  layout tree;
  tree.install_launcher("bin");
  tree.install_companion("bin");
  spawn_options options = tree.options_for(tree.at("bin/velquin-daemon").string());
  if (c.standard_descriptors_closed) {
    options.close_standard_input = true;
    options.standard_output = sink::closed;
    options.standard_error = sink::closed;
  }
  fs::path log = tree.at("fault.log");
  preload_faults(options, "", log.string());

  spawn_result result = spawn(options);
  ASSERT_TRUE(result.spawn_error.empty()) << result.spawn_error;
  ASSERT_TRUE(result.report.has_value()) << describe(result);
  std::string text = read_whole(log);
  std::vector<std::string> steps;
  startup_walk walk;
  std::istringstream lines(text);
  std::string call, detail, outcome;
  while (lines >> call >> detail >> outcome && call != "execvp") {
    std::string step = step_of(call, detail, &walk);
    // Each step once, however many calls it made.
    if (!step.empty() && (steps.empty() || steps.back() != step)) steps.push_back(step);
  }
  EXPECT_EQ(steps, c.expected) << text;
}

const order_case order_cases[] = {
    {"descriptors_open", false,
     {"fcntl 0", "fcntl 1", "fcntl 2", "ignore SIGPIPE", "guard page", "fault handlers", "name", "launch"}},
    {"descriptors_closed", true,
     {"fcntl 0", "open", "fcntl 1", "dup 0", "fcntl 2", "dup 0", "ignore SIGPIPE", "guard page", "fault handlers",
      "name", "launch"}},
};
INSTANTIATE_TEST_SUITE_P(, startup_order, testing::ValuesIn(order_cases),
                         [](const testing::TestParamInfo<order_case>& info) { return info.param.name; });
#endif

}  // namespace
}  // namespace velquin_test

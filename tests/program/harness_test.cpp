// SPDX-License-Identifier: MIT
// The harness checked on its own, with the companion run directly: when a
// launcher test fails, this tells a launcher fault from a harness fault.

#include <signal.h>

#include <gtest/gtest.h>

#include "../emulation.h"
#include "layout.h"

namespace velquin_test {
namespace {

TEST(program_harness, starts_the_companion_exactly_as_asked) {
  layout tree;
  spawn_options options = tree.options_for(tree.install_companion("bin").string(), {"", "\xFF\n", "x y"});
  options.arguments[0] = "named \xC0";
  options.close_standard_input = true;
  options.standard_error = sink::dev_null;
  options.ignored_signals = {SIGPIPE, SIGSEGV};
  options.blocked_signals = {SIGUSR2};
  options.extra_descriptors = {5, 9};

  spawn_result result = spawn(options);
  ASSERT_TRUE(result.spawn_error.empty()) << result.spawn_error;
  ASSERT_TRUE(result.report.has_value()) << describe(result);
  const probe_report& report = *result.report;
  EXPECT_EQ(report.argv, (std::vector<std::string>{"named \xC0", "", "\xFF\n", "x y"}));
  EXPECT_EQ(report.pid, result.pid);
  EXPECT_EQ(report.cwd, tree.at("work").string());
  EXPECT_EQ(report.executable, tree.at("bin/velquin").string());
  EXPECT_FALSE(report.descriptors[0].open);
  EXPECT_TRUE(report.descriptors[1].open);
  EXPECT_EQ(report.descriptors[2].target, "/dev/null");
  EXPECT_EQ(report.descriptors[2].access, "write-only");
  EXPECT_TRUE(report.shared_descriptions.empty());
  // Nothing of the test process's own, nor of the test runner's, comes along.
  EXPECT_EQ(report.open_descriptors, (std::vector<int>{1, 2, 5, 9}));
  EXPECT_EQ(report.dispositions.at("SIGPIPE"), "ignored");
  EXPECT_EQ(report.dispositions.at("SIGBUS"), "default");
  // qemu-user keeps SIGSEGV for itself (emulation.h).
  if (!emulated) {
    EXPECT_EQ(report.dispositions.at("SIGSEGV"), "ignored");
  }
  EXPECT_EQ(report.blocked_signals, std::vector<int>{SIGUSR2});
  EXPECT_EQ(result.standard_output, "");
}

TEST(program_harness, reports_how_the_child_ended) {
  layout tree;
  spawn_options options = tree.options_for("/bin/sh", {"-c", "printf out; printf err >&2; kill -TERM $$"});
  spawn_result killed = spawn(options);
  ASSERT_TRUE(killed.spawn_error.empty()) << killed.spawn_error;
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.term_signal, SIGTERM);
  EXPECT_EQ(killed.standard_output, "out");
  EXPECT_EQ(killed.standard_error, "err");
  EXPECT_FALSE(killed.probe_ran);

  options.arguments = {"/bin/sh", "-c", "exit 7"};
  spawn_result exited = spawn(options);
  EXPECT_TRUE(exited.exited);
  EXPECT_EQ(exited.exit_status, 7);

  options.executable = tree.at("missing").string();
  EXPECT_NE(spawn(options).spawn_error, "");
}

}  // namespace
}  // namespace velquin_test

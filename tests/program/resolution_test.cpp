// SPDX-License-Identifier: MIT
// Which companion the launcher runs, and under what name: the directory of
// the path it was started by (as given to execve, links not followed), else
// the bare name looked up on PATH.

#include <gtest/gtest.h>

#include "layout.h"

namespace velquin_test {
namespace {

struct resolution_case {
  const char* name;
  void (*arrange)(layout&);
  const char* executable;         // given to execve; "{root}" is the tree
  const char* working_directory;  // relative to the tree
  const char* argv0;              // null: the same as `executable`
  const char* path_variable;      // null: the tree's own PATH directory
  const char* expected_program;   // argv[0] the companion sees
  const char* expected_file;      // the copy that ran, relative to the tree
};
void PrintTo(const resolution_case& c, std::ostream* os) { *os << c.name; }

class program_resolution : public testing::TestWithParam<resolution_case> {
 protected:
  layout tree;
};

TEST_P(program_resolution, runs_expected_companion) {
  const resolution_case& c = GetParam();
  c.arrange(tree);
  spawn_options options = tree.options_for(tree.expand(c.executable), {"status", ""});
  options.working_directory = tree.at(c.working_directory).string();
  if (c.argv0 != nullptr) options.arguments[0] = tree.expand(c.argv0);
  if (c.path_variable != nullptr) options.environment = {std::string("PATH=") + tree.expand(c.path_variable)};

  spawn_result result = spawn(options);
  ASSERT_TRUE(result.spawn_error.empty()) << result.spawn_error;
  ASSERT_TRUE(result.report.has_value()) << describe(result);
  EXPECT_TRUE(result.exited && result.exit_status == 0) << describe(result);
  EXPECT_EQ(result.standard_error, "");
  EXPECT_EQ(result.standard_output, "");

  const probe_report& report = *result.report;
  std::vector<std::string> expected_argv = {
      as_recorded(tree.expand(c.expected_program), tree.at(c.working_directory)), "daemon", "status", ""};
  EXPECT_EQ(report.argv, expected_argv);
  EXPECT_EQ(report.executable, fs::canonical(tree.at(c.expected_file)).string());
  // Exec, not a child process: the companion is the process that was started.
  EXPECT_EQ(report.pid, result.pid);
  EXPECT_EQ(report.cwd, fs::canonical(tree.at(c.working_directory)).string());
}

void launcher_and_companion(layout& t) {
  t.install_launcher("bin");
  t.install_companion("bin");
}

const resolution_case resolution_cases[] = {
    {"absolute_path_companion_next_to_it", launcher_and_companion, "{root}/bin/velquin-daemon", "work", nullptr,
     nullptr, "{root}/bin/velquin", "bin/velquin"},
    {"companion_only_on_path",
     [](layout& t) {
       t.install_launcher("bin");
       t.install_companion_on_path();
     },
     "{root}/bin/velquin-daemon", "work", nullptr, nullptr, "velquin", "on-path/velquin"},
    {"companion_next_to_it_wins_over_path",
     [](layout& t) {
       launcher_and_companion(t);
       t.install_companion_on_path();
     },
     "{root}/bin/velquin-daemon", "work", nullptr, nullptr, "{root}/bin/velquin", "bin/velquin"},
    {"dot_slash_from_its_own_directory", launcher_and_companion, "./velquin-daemon", "bin", nullptr, nullptr,
     "./velquin", "bin/velquin"},
    {"relative_path_from_the_parent", launcher_and_companion, "bin/velquin-daemon", ".", nullptr, nullptr,
     "bin/velquin", "bin/velquin"},
    {"relative_path_through_dot_dot", launcher_and_companion, "../bin/velquin-daemon", "work", nullptr, nullptr,
     "../bin/velquin", "bin/velquin"},
    {"trailing_dot_element_dropped", launcher_and_companion, "bin/./velquin-daemon", ".", nullptr, nullptr,
     "bin/velquin", "bin/velquin"},
    {"doubled_slash_dropped", launcher_and_companion, "{root}/bin//velquin-daemon", "work", nullptr, nullptr,
     "{root}/bin/velquin", "bin/velquin"},
    {"symlink_uses_its_own_directory",
     [](layout& t) {
       t.install_launcher("bin");
       t.make_symlink("../bin/velquin-daemon", "links/velquin-daemon");
       t.install_companion("links");
     },
     "{root}/links/velquin-daemon", "work", nullptr, nullptr, "{root}/links/velquin", "links/velquin"},
    {"symlink_target_directory_not_searched",
     [](layout& t) {
       launcher_and_companion(t);
       t.make_symlink("../bin/velquin-daemon", "links/velquin-daemon");
       t.install_companion_on_path();
     },
     "{root}/links/velquin-daemon", "work", nullptr, nullptr, "velquin", "on-path/velquin"},
    {"symlinked_directory_kept_in_the_path",
     [](layout& t) {
       launcher_and_companion(t);
       t.make_symlink("bin", "bin-link");
     },
     "{root}/bin-link/velquin-daemon", "work", nullptr, nullptr, "{root}/bin-link/velquin", "bin/velquin"},
    {"companion_reached_through_a_symlink",
     [](layout& t) {
       t.install_launcher("bin");
       t.install_companion("elsewhere", "velquin-probe");
       t.make_symlink("../elsewhere/velquin-probe", "bin/velquin");
     },
     "{root}/bin/velquin-daemon", "work", nullptr, nullptr, "{root}/bin/velquin", "elsewhere/velquin-probe"},
    {"dangling_symlink_falls_back_to_path",
     [](layout& t) {
       t.install_launcher("bin");
       t.make_symlink("../nowhere/velquin", "bin/velquin");
       t.install_companion_on_path();
     },
     "{root}/bin/velquin-daemon", "work", nullptr, nullptr, "velquin", "on-path/velquin"},
    // The path given to execve decides, whatever argv[0] claims.
    {"argv0_pointing_at_another_companion_is_ignored",
     [](layout& t) {
       t.install_launcher("bin");
       t.install_companion("decoy");
       t.install_companion_on_path();
     },
     "{root}/bin/velquin-daemon", "work", "{root}/decoy/velquin-daemon", nullptr, "velquin", "on-path/velquin"},
    {"bare_argv0_is_ignored", launcher_and_companion, "{root}/bin/velquin-daemon", "work", "velquin-daemon",
     nullptr, "{root}/bin/velquin", "bin/velquin"},
    // Started by a bare name (execve resolves it against the working
    // directory): the directory part is empty, so the companion is the bare
    // name, which only PATH can supply; the copy in the working directory
    // must not be run.
    {"bare_name_start_uses_path",
     [](layout& t) {
       launcher_and_companion(t);
       t.install_companion_on_path();
     },
     "velquin-daemon", "bin", nullptr, nullptr, "velquin", "on-path/velquin"},
    {"working_directory_searched_only_when_path_lists_it",
     [](layout& t) {
       t.install_launcher("bin");
       t.install_companion("work");
     },
     "{root}/bin/velquin-daemon", "work", nullptr, ".", "velquin", "work/velquin"},
};

INSTANTIATE_TEST_SUITE_P(, program_resolution, testing::ValuesIn(resolution_cases),
                         [](const testing::TestParamInfo<resolution_case>& info) { return info.param.name; });

}  // namespace
}  // namespace velquin_test

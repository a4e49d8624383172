#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `make test`'s list of skipped tests (tools/run-tests.sh) must be ctest's
# own: a small project whose tests skip each way ctest knows (an exit status
# with and without a "SKIPPED: " line, a GoogleTest skip matched by its
# output), next to one that passes and one that fails, is run by it, and the
# list must name exactly the tests that ctest says did not run, each with
# its reason; the run's status is the failing test's.
#
#   check_skip_list.sh SOURCE-FOLDER
set -uo pipefail
source_dir=$1
. "$source_dir/tools/lib.sh"
command -v python3 >/dev/null || skip "python3 is missing: tools/skipped-tests.py cannot run"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
add_test(NAME status_with_line COMMAND sh -c "echo 'SKIPPED: no frobnicator here'; exit 77")
add_test(NAME status_alone COMMAND sh -c "exit 77")
set_tests_properties(status_with_line status_alone PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME gtest_style COMMAND printf "%s\\n" "[ RUN      ] suite.case" "case.cpp:12: Skipped" "needs a  kernel"
  "with namespaces" "" "[  SKIPPED ] suite.case (0 ms)")
set_tests_properties(gtest_style PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME passes COMMAND true)
add_test(NAME fails COMMAND false)
CMAKE
cmake -S "$work/project" -B "$work/build" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }

output=$(JOBS=1 "$source_dir/tools/run-tests.sh" "$work/build" 2>&1)
check_equal "status: the failing test's" "$?" 8
ctest_skipped=$(sed -n 's/^\t *[0-9]* - \(.*\) (Skipped)$/\1/p' <<<"$output" | sort | xargs)
check_equal "ctest's skipped tests" "$ctest_skipped" "gtest_style status_alone status_with_line"
listed=$(sed -n '/^skipped (/,/^[^ ]/s/^  \([a-z_]*\): .*/\1/p' <<<"$output" | sort | xargs)
check_equal "the list names ctest's skipped tests" "$listed" "$ctest_skipped"
check_status "the list's count" "skipped (3)" contains_line "$output" "skipped (3):"
while IFS='|' read -r name reason; do
  check_status "$name's reason" "$reason" contains_line "$output" "  $name: $reason"
done <<'TABLE'
status_with_line|no frobnicator here
status_alone|no reason given (SKIP_RETURN_CODE=77)
gtest_style|needs a kernel with namespaces
TABLE
checks_summary "skip list" || { echo "$output"; exit 1; }

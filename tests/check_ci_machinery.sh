#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The CI's own machinery, which must never report a pass it did not see:
#   - .ci/run, given a stage list whose middle stage fails, runs every
#     stage in order, lists each once in its summary with its outcome, and
#     exits 1; a skipped stage is shown SKIPPED and does not fail the run;
#     a repeated stage counts each round; a name that is no stage is refused;
#   - check_hardening.sh without python3 skips (status 77, its reason),
#     never reports the launcher hardened.
#
#   check_ci_machinery.sh SOURCE-FOLDER LAUNCHER COMPILE-COMMANDS
set -uo pipefail
source_dir=$1 launcher=$2 compile_commands=$3
. "$source_dir/tools/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ci() { VELQUIN_CI_STAGES=$work/stages VELQUIN_CI_INSTALL=no "$source_dir/.ci/run" "$@" 2>&1; }
cat >"$work/stages" <<'STAGES'
# a comment, then four stages
first  echo first ran
second exit 77
third  echo third ran; false
fourth echo fourth ran
STAGES

output=$(ci)
check_equal "a failing stage fails the run: status" "$?" 1
check_equal "every stage ran, in order" "$(grep -E '^(first|third|fourth) ran$' <<<"$output" | xargs)" \
  "first ran third ran fourth ran"
check_match "the summary lists each stage once, in order" \
  "$(sed -n '/^==== summary$/,$p' <<<"$output" | sed 's/ ([^)]*)$//' | xargs)" \
  "==== summary first: passed second: SKIPPED third: FAILED fourth: passed total: [0-9]+ s"

sed -i '/^third/d' "$work/stages"
ci >/dev/null
check_equal "without the failing stage, a skipped one does not fail the run: status" "$?" 0

output=$(ci --repeat 3 first)
check_equal "a repeated stage: status" "$?" 0
check_equal "a repeated stage: its runs" "$(grep -c '^first ran$' <<<"$output")" 3
check_match "a repeated stage: its summary" "$(grep '^first: ' <<<"$output")" \
  "first: passed \(3 passed, 0 failed, 0 skipped of 3; s: [0-9]+ [0-9]+ [0-9]+\)"

output=$(ci fifth)
check_equal "a name that is no stage: status" "$?" 2
check_equal "a name that is no stage: what it says" "$output" \
  "no stage named 'fifth' (stages: first second fourth)"

# The real list: every name once.
names=$("$source_dir/.ci/run" --list)
check_equal "the real stage list has no name twice" "$(sort <<<"$names" | uniq -d)" ""

output=$(VELQUIN_PYTHON3=$work/no-python3 "$source_dir/tests/check_hardening.sh" "$launcher" "$compile_commands" 2>&1)
check_equal "check_hardening.sh without python3: status" "$?" 77
check_equal "check_hardening.sh without python3: its reason" "$(grep '^SKIPPED: ' <<<"$output")" \
  "SKIPPED: $work/no-python3 is missing, so the compile commands were not read: stack-clash protection and _FORTIFY_SOURCE not checked"
check_equal "check_hardening.sh without python3: nothing about the compile commands called hardened" \
  "$(grep -c 'stack-clash protection, _FORTIFY_SOURCE' <<<"$output")" 0

checks_summary "CI machinery"

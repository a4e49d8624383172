#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The CI's own machinery, which must never report a pass it did not see:
#   - .ci/run, given a stage list whose middle stage fails, runs every
#     stage in order, lists each once in its summary with its outcome, and
#     exits 1; a skipped stage is shown SKIPPED and does not fail the run;
#     a repeated stage counts each round; a name that is no stage is refused;
#   - check_hardening.sh without python3 skips (status 77, its reason),
#     never reports the launcher hardened;
#   - a stage reuses another's output only while its record shows it was
#     built from this very tree: any change to the tree or to the output
#     (a file changed, added or removed) means "build it again".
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

# A tree and an output built from it, then one change at a time.
if command -v git >/dev/null; then
  tree=$work/tree
  git init -q "$tree"
  (cd "$tree" && echo one >source && echo kept >other && git add source other &&
    git -c user.name=ci -c user.email=ci@velquin.invalid commit -q -m first)
  rebuild() {
    rm -rf "$tree/out"
    mkdir "$tree/out"
    echo built >"$tree/out/package"
    (cd "$tree" && stamp_built out out/built-from)
  }
  reuse() { (cd "$tree" && built_here out out/built-from); }
  # change | what reuse says ("" when it reuses) | undo
  rows=(
    "true||true"
    "echo two >source|out was built from another tree|git checkout -q source"
    "echo staged >new && git add new|out was built from another tree|git rm -q --cached new && rm new"
    "chmod +x other|out was built from another tree|chmod -x other"
    "git rm -q other|out was built from another tree|git checkout -q HEAD -- other"
    "echo untracked >ignored-by-git|"'|rm ignored-by-git'
    "echo changed >out/package|out has changed since it was built|"
    "echo extra >out/extra|out has changed since it was built|rm out/extra"
    "rm out/package|out has changed since it was built|"
    "rm out/built-from|out has no record of the tree it was built from (out/built-from)|"
    "rm -r out|there is no out|"
  )
  for row in "${rows[@]}"; do
    IFS='|' read -r change said undo <<<"$row"
    rebuild
    (cd "$tree" && eval "$change")
    reason=$(reuse)
    check_equal "reuse after: $change" "$? $reason" "$([ -n "$said" ] && echo 1 || echo 0) $said"
    (cd "$tree" && eval "${undo:-true}")
  done
  rebuild
  rm -rf "$tree/.git"
  reason=$(reuse)
  check_equal "reuse outside a git checkout" "$? $reason" "1 not a git checkout: the tree cannot be told"
fi

checks_summary "CI machinery"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The hosted CI's workflow files (.github/workflows/*.yml), which no machine
# of ours runs, checked against the service's own schema by action-validator
# from the npm registry, pinned with its integrity in
# tools/workflow-validator/package-lock.json and installed with `npm ci`
# into a cache folder outside the repository ($VELQUIN_CACHE, else
# ~/.cache/velquin). First a copy of each workflow with one planted fault
# (a job without runs-on) must be refused, so that the check can fail at
# all; then every workflow must pass. Exits 77 (SKIPPED) without npm.
#
#   tools/check-workflows.sh
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. tools/lib.sh
command -v npm >/dev/null || skip "npm is not installed"
pin=$PWD/tools/workflow-validator
cache=${VELQUIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velquin}
home=$cache/workflow-validator
validator=$home/node_modules/.bin/action-validator
stamp=$home/installed-from-package-lock.json

mkdir -p "$home"
if ! cmp -s "$pin/package-lock.json" "$stamp" || [ ! -x "$validator" ]; then
  rm -f "$stamp"
  cp "$pin/package.json" "$pin/package-lock.json" "$pin/.npmrc" "$home/"
  if ! npm ci --prefix "$home" --ignore-scripts --no-audit --no-fund --loglevel=error >"$home/npm-ci.log" 2>&1; then
    rm -rf "$home/node_modules"
    tail -20 "$home/npm-ci.log"
    echo "FAIL: npm ci of the pinned validator (log: $home/npm-ci.log)"
    exit 1
  fi
  cp "$pin/package-lock.json" "$stamp"
fi

shopt -s nullglob
workflows=(.github/workflows/*.yml .github/workflows/*.yaml)
[ ${#workflows[@]} -gt 0 ] || { echo "FAIL: no workflow in .github/workflows"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for workflow in "${workflows[@]}"; do
  planted=$work/${workflow##*/}
  grep -v '^    runs-on:' "$workflow" >"$planted"
  said=$("$validator" "$planted" 2>&1)
  status=$?
  check_equal "$workflow with a job without runs-on: refused, naming it" \
    "$status $(contains "$said" '"path": "/jobs/[^"]+/runs-on"' && echo named)" "1 named"
  said=$("$validator" "$workflow" 2>&1)
  status=$?
  [ $status -eq 0 ] || printf '%s\n' "$said"
  check_equal "$workflow: action-validator's status" "$status" 0
done
checks_summary "workflows"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every test registered in a build folder (`make test` builds it
# first), then lists each test that skipped itself, with its reason, and
# each test that a missing tool kept from being registered. Exits with
# ctest's status; a folder without tests is an error, never a pass.
#
#   tools/run-tests.sh BUILD        (JOBS: how many at once, default 2)
set -uo pipefail
build=${1:?usage: tools/run-tests.sh BUILD}
cd "$(dirname "$0")/.." || exit 1
# ctest's own record of the run, which tools/skipped-tests.py reads: it
# names every skipped test, however it skipped.
results=ctest-results.xml
rm -f "$build/$results"
status=0
ctest --test-dir "$build" -j"${JOBS:-2}" --output-on-failure --no-tests=error --output-junit "$results" ||
  status=$?
if command -v python3 >/dev/null; then
  python3 tools/skipped-tests.py "$build/$results"
else
  echo "python3 is missing: the skipped tests' reasons are not listed"
fi
if [ -s "$build/tests-not-registered.txt" ]; then
  echo "not registered, a tool missing:"
  sed 's/^/  /' "$build/tests-not-registered.txt"
fi
exit $status

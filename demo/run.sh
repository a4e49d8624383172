#!/bin/sh
# SPDX-License-Identifier: MIT
# Lays out a launcher with an example companion next to it in the build tree
# and runs it, then shows what happens when no companion can be found.
set -u
build=${1:-build}
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo/bin" "$demo/alone"
cp "$build/velquin-daemon" "$demo/bin/velquin-daemon"
cp "$build/velquin-probe" "$demo/bin/velquin"
cp "$build/velquin-daemon" "$demo/alone/velquin-daemon"

# A small environment of the demo's own, so that the companion's report of
# what it inherited stays short and shows nothing of the user's.
small_environment="env -i PATH=/usr/bin:/bin GREETING=hello"

echo "== $demo/bin/velquin-daemon --port 8080 'two words' ''"
echo "   (the example companion next to it reports what it received)"
$small_environment "$demo/bin/velquin-daemon" --port 8080 'two words' ''
echo
echo "== the same with standard input closed and SIGPIPE ignored by the caller"
(trap '' PIPE; exec $small_environment "$demo/bin/velquin-daemon" --quiet <&-)
echo
echo "== $demo/alone/velquin-daemon, with no companion next to it or on PATH"
PATH=/nonexistent "$demo/alone/velquin-daemon" --port 8080
echo "exit status: $?"

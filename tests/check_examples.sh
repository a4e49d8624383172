#!/bin/sh
# SPDX-License-Identifier: MIT
# The example service files are valid for their service managers: the
# systemd unit passes `systemd-analyze verify` (with the launcher it names
# replaced by the one just built), the launchd job is a property list with
# the launcher as its program. Exits 77 (skipped) when a checker is missing.
#
#   check_examples.sh LAUNCHER EXAMPLES_DIR
launcher=$1
examples=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

python3 - "$examples/org.velquin.daemon.plist" <<'PY' || status=1
import plistlib, sys
job = plistlib.load(open(sys.argv[1], "rb"))
assert job["Label"] == "org.velquin.daemon", job["Label"]
assert job["ProgramArguments"][0].endswith("/velquin-daemon"), job["ProgramArguments"]
print("launchd job: a valid property list, runs", job["ProgramArguments"][0])
PY

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: the systemd unit is not checked"
  [ $status -eq 0 ] && exit 77
  exit $status
fi
sed "s|/usr/local/bin/velquin-daemon|$launcher|" "$examples/velquin-daemon.service" > "$work/velquin.service"
if systemd-analyze verify --man=no "$work/velquin.service"; then
  echo "systemd unit: verified"
else
  status=1
fi
exit $status

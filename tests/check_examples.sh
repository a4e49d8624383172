#!/bin/sh
# SPDX-License-Identifier: MIT
# The service files are valid for their service managers: the systemd unit
# template, configured for the launcher just built, passes `systemd-analyze
# verify` and scores an exposure of 2.0 or less in `systemd-analyze security`;
# the launchd job template, configured for Homebrew's prefix on Apple
# silicon, is a property list that runs the launcher from there; the SysV
# init and OpenRC script templates, configured for /usr, and the runit
# script are shell that parses. Exits 77 (skipped) when systemd-analyze is missing and
# nothing else failed.
#
#   check_examples.sh LAUNCHER EXAMPLES_DIR
launcher=$1
examples=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# Substitutes the template's variables the way the install does; a variable
# left over is a template the install would leave broken.
configure() {
  sed -e "s|@CMAKE_INSTALL_FULL_BINDIR@|$2/bin|g" -e "s|@CMAKE_INSTALL_FULL_LOCALSTATEDIR@|$2/var|g" "$1" > "$3"
  if grep -n '@[A-Z_]*@' "$3"; then
    echo "$(basename "$1"): a variable the install does not set"
    status=1
  fi
}

configure "$examples/org.velquin.daemon.plist.in" /opt/homebrew "$work/org.velquin.daemon.plist"
python3 - "$work/org.velquin.daemon.plist" <<'PY' || status=1
import plistlib, sys
job = plistlib.load(open(sys.argv[1], "rb"))
assert job["Label"] == "org.velquin.daemon", job["Label"]
assert job["ProgramArguments"] == ["/opt/homebrew/bin/velquin-daemon"], job["ProgramArguments"]
assert job["StandardErrorPath"] == "/opt/homebrew/var/log/velquin-daemon.log", job["StandardErrorPath"]
assert job["KeepAlive"] == {"SuccessfulExit": False}, job["KeepAlive"]
print("launchd job: a valid property list, runs", job["ProgramArguments"][0])
PY

configure "$examples/velquin-daemon.init.in" /usr "$work/velquin-daemon.init"
configure "$examples/velquin-daemon.openrc.in" /usr "$work/velquin-daemon.openrc"
for script in "$work/velquin-daemon.init" "$work/velquin-daemon.openrc" "$examples/runit-finish"; do
  if sh -n "$script"; then echo "$(basename "$script"): parses"; else status=1; fi
done

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: the systemd unit is not checked"
  [ $status -eq 0 ] && exit 77
  exit $status
fi
# The unit names the launcher as <prefix>/bin/velquin-daemon.
mkdir "$work/prefix" "$work/prefix/bin"
cp "$launcher" "$work/prefix/bin/velquin-daemon"
configure "$examples/velquin-daemon.service.in" "$work/prefix" "$work/velquin-daemon.service"
if systemd-analyze verify --man=no "$work/velquin-daemon.service"; then
  echo "systemd unit: verified"
else
  status=1
fi
exposure=$(systemd-analyze security --offline=yes --no-pager "$work/velquin-daemon.service" |
  sed -n 's/^\(→\|->\) Overall exposure level for velquin-daemon.service: \([0-9.]*\) .*/\2/p')
if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
  echo "systemd unit: exposure $exposure (2.0 or less)"
else
  echo "systemd unit: exposure '$exposure', more than 2.0 or not reported"
  status=1
fi
exit $status

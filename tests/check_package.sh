#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build the ways a user and a package would, and checks what
# lands where: `cmake --install` with DESTDIR under /opt/velquin and under
# /usr, each run there with a companion next to it. The service files must
# name the launcher where that install put it, the manual page its version.
# The Debian packaging's copyright must say what LICENSE says (the
# .deb built from them is checked by tools/check-lintian.sh,
# tools/check-dist.sh and the package's autopkgtests).
#
#   check_package.sh BUILD_DIR PROBE VERSION LICENSE DEBIAN_DIR [UNIT_DIR]
#
# UNIT_DIR: the folder the build was configured to install the unit to
# (VELQUIN_SYSTEMD_UNIT_DIR), if any; else it goes under the prefix.
set -eu
build=$1
probe=$2
version=$3
license=$4
debian=$5
unit_dir=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# Every file an install to PREFIX puts down, by its absolute path. The
# manual pages are uncompressed: packages compress them their own way.
expected_for() {
  printf '%s\n' "$1/bin/velquin-daemon" "$1/share/man/man1/velquin-daemon.1" \
    "$1/share/man/man7/velquin-daemon-reports.7" \
    "${unit_dir:-$1/lib/systemd/system}/velquin-daemon.service" \
    "$(dirname "${unit_dir:-$1/lib/systemd/system}")/system-preset/80-velquin-daemon.preset" \
    "$1/lib/sysusers.d/velquin-daemon.conf" \
    "$1/share/velquin-daemon/velquin-daemon.init" "$1/share/velquin-daemon/velquin-daemon.openrc" | sort
}
installed_in() { (cd "$1" && find . -type f | sed 's|^\.||' | sort); }

# The files that name an installed path, under TREE (an install to PREFIX
# in DESTDIR ROOT).
check_service_files() {
  root=$1 prefix=$2
  tree=$root$prefix
  unit=$root${unit_dir:-$prefix/lib/systemd/system}/velquin-daemon.service
  starts=$(grep '^ExecStart=' "$unit")
  [ "$starts" = "ExecStart=$prefix/bin/velquin-daemon" ] || fail "unit for $prefix: $starts"
  grep -qx 'User=velquin' "$unit" || fail "unit for $prefix runs as: $(grep '^User=' "$unit")"
  account=$(grep -v '^#' "$tree/lib/sysusers.d/velquin-daemon.conf")
  [ "$account" = 'u velquin - "velquin daemon" /var/lib/velquin' ] || fail "sysusers.d entry: $account"
  preset=$root$(dirname "${unit_dir:-$prefix/lib/systemd/system}")/system-preset/80-velquin-daemon.preset
  rule=$(grep -v '^#' "$preset")
  [ "$rule" = 'disable velquin-daemon.service' ] || fail "preset for $prefix: $rule"
  launcher=$(grep '^LAUNCHER=' "$tree/share/velquin-daemon/velquin-daemon.init")
  [ "$launcher" = "LAUNCHER=$prefix/bin/velquin-daemon" ] || fail "init script for $prefix: $launcher"
  # The manual page names the paths of this install: a drop-in copied from
  # it starts the launcher that is there.
  page=$tree/share/man/man1/velquin-daemon.1
  starts=$(grep '^ExecStart=/' "$page")
  [ "$starts" = "ExecStart=$prefix/bin/velquin-daemon \\-\\-config /etc/velquin/velquin.conf" ] ||
    fail "manual page for $prefix: $starts"
  files=$(sed -n '/^\.SH FILES/,/^\.SH /p' "$page" |
    grep -E '^\.I /.*/([0-9]+-)?velquin-daemon(\.service|\.conf|\.init|\.openrc|\.preset)$' | xargs)
  [ "$files" = ".I ${unit_dir:-$prefix/lib/systemd/system}/velquin-daemon.service .I $(dirname "${unit_dir:-$prefix/lib/systemd/system}")/system-preset/80-velquin-daemon.preset .I $prefix/lib/sysusers.d/velquin-daemon.conf .I $prefix/share/velquin-daemon/velquin-daemon.init .I $prefix/share/velquin-daemon/velquin-daemon.openrc" ] ||
    fail "manual page for $prefix, FILES: $files"
  left=$(grep -n '@[A-Z_]*@' "$page" || true)
  [ -z "$left" ] || fail "manual page for $prefix, not configured: $left"
  # The reports' page shows backtraces of the launcher this install put
  # down (its frames name the file).
  reports=$tree/share/man/man7/velquin-daemon-reports.7
  left=$(grep -n '@[A-Z_]*@' "$reports" || true)
  [ -z "$left" ] || fail "reports page for $prefix, not configured: $left"
  frame=$(grep -m1 '^  0: velquin::' "$reports" || true)
  case $frame in
    *" ($prefix/bin/velquin-daemon+0x"*) ;;
    *) fail "reports page for $prefix, its first frame: $frame" ;;
  esac
  command=$(grep '^command=' "$tree/share/velquin-daemon/velquin-daemon.openrc")
  [ "$command" = "command=$prefix/bin/velquin-daemon" ] || fail "OpenRC script for $prefix: $command"
}

# copyright in Debian's machine-readable form with LICENSE's own text. (The
# changelog's newest entry is checked against the version by the package's
# build: tests/check_debian_version.sh.)
check_documents() {
  python3 -c '
import sys
copyright = open(sys.argv[1]).read()
license = open(sys.argv[2]).read().rstrip("\n").split("\n")
assert copyright.startswith("# SPDX-License-Identifier: MIT\nFormat: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), copyright[:80]
files = copyright.split("\n\n")[1]
head, text = files.split("\nLicense: MIT\n", 1)
assert head == "Files: *\nCopyright: 2026 the velquin-daemon authors", head
lines = text.rstrip("\n").split("\n")
assert all(line.startswith(" ") for line in lines), lines
# Continuation lines: one space first, " ." for an empty line.
unfolded = ["" if line == " ." else line[1:] for line in lines]
assert unfolded == license[4:], (unfolded, license[4:])
' "$debian/copyright" "$license" || fail "copyright does not hold LICENSE"
}

DESTDIR="$work/destdir" cmake --install "$build" --prefix /opt/velquin >/dev/null
installed=$(installed_in "$work/destdir")
[ "$installed" = "$(expected_for /opt/velquin)" ] || fail "cmake --install put: $installed"
check_service_files "$work/destdir" /opt/velquin

check_documents
# The page's date: tests/check_source_without_packaging.sh says which.
title=$(grep '^\.TH ' "$work/destdir/opt/velquin/share/man/man1/velquin-daemon.1")
case $title in
  ".TH VELQUIN-DAEMON 1 "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]" \"velquin-daemon $version\" \"User Commands\"") ;;
  *) fail "manual page title: $title" ;;
esac
# The reports page has the same date.
day=${title#.TH VELQUIN-DAEMON 1 }
day=${day%% *}
title=$(grep '^\.TH ' "$work/destdir/opt/velquin/share/man/man7/velquin-daemon-reports.7")
[ "$title" = ".TH VELQUIN-DAEMON-REPORTS 7 $day \"velquin-daemon $version\" \"Miscellaneous Information Manual\"" ] ||
  fail "reports page title: $title (the first page's date: $day)"

# As a package installs it: under /usr, with the state in /var. Run from
# there, it starts the companion next to it.
root=$work/root
DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
installed=$(installed_in "$root")
[ "$installed" = "$(expected_for /usr)" ] || fail "cmake --install --prefix /usr put: $installed"
check_service_files "$root" /usr
cp "$probe" "$root/usr/bin/velquin"
report=$("$root/usr/bin/velquin-daemon" --from-package)
echo "$report" | grep -qx "argv\[0\] = \"$root/usr/bin/velquin\".*" || fail "companion not run from the install: $report"
echo "$report" | grep -qx 'argv\[2\] = "--from-package".*' || fail "arguments not passed: $report"
echo "installed under /opt/velquin and /usr, run from the install; packaging documents match"

#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs and packages the build the ways a user would, and checks what
# lands where: `cmake --install` with a prefix and DESTDIR, then the .tar.gz
# and .deb from cpack, the .deb unpacked into a scratch root and run there
# with a companion next to it. The service files must name the launcher where
# that install put it, and Debian's copyright and changelog must say what
# LICENSE and the version say.
#
#   check_package.sh BUILD_DIR PROBE VERSION LICENSE
set -eu
build=$1
probe=$2
version=$3
license=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
documents="share/doc/velquin-daemon/changelog.gz
share/doc/velquin-daemon/copyright"
services="lib/systemd/system/velquin-daemon.service
lib/sysusers.d/velquin-daemon.conf
share/doc/velquin-daemon/examples/org.velquin.daemon.plist"
expected=$(printf '%s\n' bin/velquin-daemon share/man/man1/velquin-daemon.1.gz "$documents" "$services" | sort)
# The .tar.gz is unpacked under a prefix of its user's choice, which no
# service file can name.
expected_tgz=$(printf '%s\n' bin/velquin-daemon share/man/man1/velquin-daemon.1.gz "$documents" | sort)

# The files that name an installed path, under TREE, for an install to
# PREFIX whose variable data is in VARDIR.
check_service_files() {
  tree=$1 prefix=$2 vardir=$3
  unit=$tree/lib/systemd/system/velquin-daemon.service
  starts=$(grep '^ExecStart=' "$unit")
  [ "$starts" = "ExecStart=$prefix/bin/velquin-daemon" ] || fail "unit for $prefix: $starts"
  grep -qx 'User=velquin' "$unit" || fail "unit for $prefix runs as: $(grep '^User=' "$unit")"
  account=$(grep -v '^#' "$tree/lib/sysusers.d/velquin-daemon.conf")
  [ "$account" = 'u velquin - "velquin daemon" /var/lib/velquin' ] || fail "sysusers.d entry: $account"
  python3 -c '
import plistlib, sys
job = plistlib.load(open(sys.argv[1], "rb"))
assert job["ProgramArguments"] == [sys.argv[2] + "/bin/velquin-daemon"], job["ProgramArguments"]
assert job["StandardErrorPath"] == sys.argv[3] + "/log/velquin-daemon.log", job["StandardErrorPath"]
' "$tree/share/doc/velquin-daemon/examples/org.velquin.daemon.plist" "$prefix" "$vardir" ||
    fail "launchd job for $prefix"
}

# copyright in Debian's machine-readable form with LICENSE's own text;
# changelog.gz compressed without a name or a time, its entry for VERSION.
check_documents() {
  doc=$1/share/doc/velquin-daemon
  python3 -c '
import sys
copyright = open(sys.argv[1]).read()
license = open(sys.argv[2]).read().rstrip("\n").split("\n")
assert copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), copyright[:80]
files = copyright.split("\n\n")[1]
head, text = files.split("\nLicense: MIT\n", 1)
assert head == "Files: *\nCopyright: 2026 the velquin-daemon authors", head
lines = text.rstrip("\n").split("\n")
assert all(line.startswith(" ") for line in lines), lines
# Continuation lines: one space first, " ." for an empty line.
unfolded = ["" if line == " ." else line[1:] for line in lines]
assert unfolded == license[4:], (unfolded, license[4:])
' "$doc/copyright" "$license" || fail "copyright does not hold LICENSE"
  header=$(od -An -tx1 -N8 "$doc/changelog.gz" | tr -d ' \n')
  # Magic, deflate, no flags (so no file name), modification time 0.
  [ "$header" = 1f8b080000000000 ] || fail "changelog.gz header $header"
  first=$(gzip -dc "$doc/changelog.gz" | head -1)
  [ "$first" = "velquin-daemon ($version) unstable; urgency=medium" ] || fail "changelog starts: $first"
}

DESTDIR="$work/destdir" cmake --install "$build" --prefix /opt/velquin >/dev/null
installed=$(cd "$work/destdir/opt/velquin" && find . -type f | sed 's|^\./||' | sort)
[ "$installed" = "$expected" ] || fail "cmake --install put: $installed"
check_service_files "$work/destdir/opt/velquin" /opt/velquin /opt/velquin/var
check_documents "$work/destdir/opt/velquin"

# The file names are what users and scripts download and install by
# (velquin-daemon_<version>_<arch>.deb, Debian's own pattern;
# velquin-daemon-<version>-Linux.tar.gz), so they are checked exactly, and
# nothing else may come out of cpack.
(cd "$build" && cpack -B "$work/packages" >/dev/null)
# The package is for the machine the launcher was built for, which in a
# cross build is not the one packaging it.
case $(readelf -h "$build/velquin-daemon" | sed -n 's/^ *Machine: *//p') in
  AArch64) arch=arm64 ;;
  "Advanced Micro Devices X86-64") arch=amd64 ;;
  *) arch=$(dpkg --print-architecture) ;;
esac
deb_name=velquin-daemon_${version}_$arch.deb
tgz_name=velquin-daemon-$version-Linux.tar.gz
made=$(cd "$work/packages" && find . -maxdepth 1 -type f | sed 's|^\./||' | sort)
[ "$made" = "$(printf '%s\n' "$deb_name" "$tgz_name" | sort)" ] ||
  fail "cpack made: $(echo $made); expected $deb_name and $tgz_name"
deb=$work/packages/$deb_name
tgz=$work/packages/$tgz_name

in_deb=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' | sort)
[ "$in_deb" = "$expected" ] || fail ".deb holds: $in_deb"
# Everything under one folder named like the archive.
in_tgz=$(tar tzf "$tgz" | grep -v '/$' | sort)
[ "$in_tgz" = "$(echo "$expected_tgz" | sed "s|^|velquin-daemon-$version-Linux/|")" ] || fail ".tar.gz holds: $in_tgz"
[ "$(dpkg-deb -f "$deb" Package)" = velquin-daemon ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version), not $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture $(dpkg-deb -f "$deb" Architecture), not $arch"
dpkg-deb -f "$deb" Depends | grep -q '^libc6 (>= ' || fail "depends: $(dpkg-deb -f "$deb" Depends)"
postinst_mode=$(dpkg-deb --ctrl-tarfile "$deb" | tar tvf - ./postinst | cut -c1-10)
[ "$postinst_mode" = -rwxr-xr-x ] || fail "postinst mode $postinst_mode"
dpkg-deb --ctrl-tarfile "$deb" | tar xOf - ./postinst | grep -qx '  systemd-sysusers velquin-daemon.conf' ||
  fail "postinst does not create the account"

root=$work/root
dpkg-deb -x "$deb" "$root"
check_service_files "$root/usr" /usr /var
check_documents "$root/usr"
cp "$probe" "$root/usr/bin/velquin"
report=$("$root/usr/bin/velquin-daemon" --from-package)
echo "$report" | grep -qx "argv\[0\] = \"$root/usr/bin/velquin\".*" || fail "companion not run from the package: $report"
echo "$report" | grep -qx 'argv\[2\] = "--from-package".*' || fail "arguments not passed: $report"
echo "installed, packaged ($deb_name, $tgz_name) and run from the package"

#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs and packages the build the ways a user would, and checks what
# lands where: `cmake --install` with a prefix and DESTDIR, then the .tar.gz
# and .deb from cpack, the .deb unpacked into a scratch root and run there
# with a companion next to it.
#
#   check_package.sh BUILD_DIR PROBE VERSION
set -eu
build=$1
probe=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
expected="bin/velquin-daemon
share/man/man1/velquin-daemon.1.gz"

DESTDIR="$work/destdir" cmake --install "$build" --prefix /opt/velquin >/dev/null
installed=$(cd "$work/destdir/opt/velquin" && find . -type f | sed 's|^\./||' | sort)
[ "$installed" = "$expected" ] || fail "cmake --install put: $installed"

# The file names are what users and scripts download and install by
# (velquin-daemon_<version>_<arch>.deb, Debian's own pattern;
# velquin-daemon-<version>-Linux.tar.gz), so they are checked exactly, and
# nothing else may come out of cpack.
(cd "$build" && cpack -B "$work/packages" >/dev/null)
arch=$(dpkg --print-architecture)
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
[ "$in_tgz" = "$(echo "$expected" | sed "s|^|velquin-daemon-$version-Linux/|")" ] || fail ".tar.gz holds: $in_tgz"
[ "$(dpkg-deb -f "$deb" Package)" = velquin-daemon ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version), not $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture $(dpkg-deb -f "$deb" Architecture), not $arch"
dpkg-deb -f "$deb" Depends | grep -q '^libc6 (>= ' || fail "depends: $(dpkg-deb -f "$deb" Depends)"

root=$work/root
dpkg-deb -x "$deb" "$root"
cp "$probe" "$root/usr/bin/velquin"
report=$("$root/usr/bin/velquin-daemon" --from-package)
echo "$report" | grep -qx "argv\[0\] = \"$root/usr/bin/velquin\".*" || fail "companion not run from the package: $report"
echo "$report" | grep -qx 'argv\[2\] = "--from-package".*' || fail "arguments not passed: $report"
echo "installed, packaged ($deb_name, $tgz_name) and run from the package"

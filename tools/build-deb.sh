#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages (velquin-daemon and its -dbgsym) with Debian's
# own tools: a copy of the sources gets packaging/debian as its debian/, and
# dpkg-buildpackage with debhelper builds it, as a distribution would. The
# .deb files, the .buildinfo and the .changes land in OUT.
#
#   tools/build-deb.sh [--arch ARCH] [--source TREE] [--log FILE] [--with-source] OUT
#
# --arch      the host architecture to build for (default: this machine's);
#             another one is a cross build with Debian's cross toolchain
#             (crossbuild-essential-ARCH), built without its tests
#             (nocheck: they run under qemu-user in the AArch64 stage).
# --source    a tree of the sources to build (default: the files git tracks
#             in this checkout, as they are in the working tree; every file,
#             outside a git checkout).
# --log       where dpkg-buildpackage's whole output goes (default:
#             OUT/build-deb-ARCH.log); its last lines are shown on failure.
# --with-source  the source package too (.dsc and its tarball), as the
#             package's own tests (autopkgtest) and Debian's builders take it.
# DEB_BUILD_OPTIONS and SOURCE_DATE_EPOCH are honoured; without the latter,
# the changelog's date stamps every file. JOBS sets parallel= (default 2)
# unless DEB_BUILD_OPTIONS does.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib.sh
arch=$(dpkg --print-architecture)
source=
log=
usage="usage: tools/build-deb.sh [--arch ARCH] [--source TREE] [--log FILE] [--with-source] OUT"
flags=(-b -us -uc)
while [ $# -gt 1 ]; do
  case $1 in
    --arch) arch=$2; shift 2 ;;
    --source) source=$(cd "$2" && pwd); shift 2 ;;
    --log) log=$2; shift 2 ;;
    --with-source) flags=(-us -uc); shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[ $# -eq 1 ] || { echo "$usage" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(project_version "${source:-.}")
tree=$work/velquin-daemon-$version
mkdir "$tree"
if [ -n "$source" ]; then
  cp -a "$source/." "$tree/"
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z | xargs -0 cp --parents -t "$tree"
else
  # A copy of the sources without git (an unpacked source release).
  find . -type f -print0 | xargs -0 cp --parents -t "$tree"
fi
rm -rf "$tree/debian"
cp -rL "$tree/packaging/debian" "$tree/debian"

options=${DEB_BUILD_OPTIONS:-}
case " $options " in *" parallel="*) ;; *) options="$options parallel=${JOBS:-2}" ;; esac
# The caller's profiles stay: -P replaces DEB_BUILD_PROFILES.
profiles=${DEB_BUILD_PROFILES:+${DEB_BUILD_PROFILES// /,},}
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  options="$options nocheck"
  flags+=(-a "$arch")
  profiles+=cross,
fi
# The nocheck option skips the tests; only the nocheck profile drops their
# build dependencies (<!nocheck>) from dpkg-buildpackage's check, so a build
# without tests does not demand GoogleTest and the page linters.
case " $options " in *" nocheck "*) profiles+=nocheck, ;; esac
[ -z "$profiles" ] || flags+=("-P${profiles%,}")
log=${log:-$out/build-deb-$arch.log}
echo "dpkg-buildpackage ${flags[*]} (DEB_BUILD_OPTIONS=${options# }) in $tree"
if ! (cd "$tree" && DEB_BUILD_OPTIONS=${options# } dpkg-buildpackage "${flags[@]}") >"$log" 2>&1; then
  tail -40 "$log"
  echo "dpkg-buildpackage failed (whole log: $log)"
  exit 1
fi
shopt -s nullglob
made=("$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$work"/*.dsc "$work"/*.tar.*)
mv -- "${made[@]}" "$out/"
for file in "${made[@]}"; do echo "$out/${file##*/}"; done
# Which tree OUT's packages come from, for a later check that reuses them
# (a build of another --source tree is not this checkout's).
if [ -z "$source" ]; then
  stamp_built "$out" "$out/built-from"
else
  rm -f "$out/built-from"
fi

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Packs what a release publishes from the builds `make dist` has made, into
# DIST (emptied first):
#
#   velquin-daemon-VERSION.tar.gz                the source release (tools/make-source-tarball.sh)
#   velquin-daemon-VERSION-linux-x86_64.tar.gz   static musl launcher (stripped), its manual
#   velquin-daemon-VERSION-linux-aarch64.tar.gz  page, unit and sysusers.d entry, README.md, LICENSE
#   velquin-daemon-VERSION-macos.tar.gz          universal binary (x86_64, arm64), its page, ...
#   velquin-daemon_VERSION_amd64.deb             tools/build-deb.sh (dpkg-buildpackage)
#   velquin-daemon-dbgsym_VERSION_amd64.deb      its debug symbols
#   velquin-daemon_VERSION_arm64.deb             the same, cross-built
#   velquin-daemon-dbgsym_VERSION_arm64.deb
#   SHA256SUMS                                   over the eight above
#
# Every file is the same bit for bit from the same commit: the tarballs list
# their entries sorted by name, owned by 0/0 with normalised modes, dated
# SOURCE_DATE_EPOCH (default: the last commit's time), compressed without
# a name or time; dpkg dates the packages the same way. The packages are
# built without their tests (nocheck): `make test` runs them, and
# tools/build-deb.sh with them is `make deb`.
#
#   tools/make-dist.sh [BUILD-prefix] [DIST]      (default: build, dist)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib.sh
build=${1:-build}
dist=${2:-dist}
version=$(project_version .)
[ -n "$version" ] || { echo "no version in CMakeLists.txt"; exit 1; }
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}

for needed in "$build-musl/velquin-daemon" "$build-aarch64-musl/velquin-daemon" "$build-macos/velquin-daemon"; do
  [ -f "$needed" ] || { echo "missing $needed: run make dist"; exit 1; }
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
rm -rf "$dist"
mkdir -p "$dist"

# The static launchers, stripped by the binutils of their architecture.
strip -o "$stage/x86_64" "$build-musl/velquin-daemon"
tools/pack-tarball.sh "$dist" "velquin-daemon-$version-linux-x86_64" "$stage/x86_64" "$build-musl"
aarch64-linux-gnu-strip -o "$stage/aarch64" "$build-aarch64-musl/velquin-daemon"
tools/pack-tarball.sh "$dist" "velquin-daemon-$version-linux-aarch64" "$stage/aarch64" "$build-aarch64-musl"
# The macOS binary as tools/build-macos.sh made and checked it: its arm64
# slice is signed (ad hoc, as macOS requires there), and stripping it here
# would break the signature.
tools/pack-tarball.sh "$dist" "velquin-daemon-$version-macos" "$build-macos/velquin-daemon" "$build-macos/x86_64"

tools/make-source-tarball.sh "$dist" >/dev/null

# The packages, built by Debian's tools from this checkout's sources.
for arch in amd64 arm64; do
  DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" tools/build-deb.sh --arch "$arch" "$stage/debs-$arch" >/dev/null
  for deb in "velquin-daemon_${version}_$arch.deb" "velquin-daemon-dbgsym_${version}_$arch.deb"; do
    [ -f "$stage/debs-$arch/$deb" ] || { echo "tools/build-deb.sh made no $deb:"; ls "$stage/debs-$arch"; exit 1; }
    cp "$stage/debs-$arch/$deb" "$dist/"
  done
done

(cd "$dist" && find . -maxdepth 1 -type f -printf '%f\n' | LC_ALL=C sort | xargs sha256sum > "$stage/SHA256SUMS" &&
  mv "$stage/SHA256SUMS" .)
echo "$dist (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH):"
(cd "$dist" && find . -maxdepth 1 -type f -printf '%s %f\n' | LC_ALL=C sort -k2 | awk '{printf "  %8d  %s\n", $1, $2}')

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs Debian's lintian with every tag shown (info, pedantic, experimental)
# on the .changes of the packages in DIR (made by tools/build-deb.sh; without
# DIR they are built here, without their tests), so on the package and its
# -dbgsym, and fails on any tag at all (lintian's --fail-on) but those the
# package overrides, each with its reason, in
# packaging/debian/velquin-daemon.lintian-overrides, which the package
# installs for everyone's lintian. Prints lintian's whole output.
#
#   tools/check-lintian.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $# -ge 1 ]; then
  cp "$1"/*.changes "$1"/*.deb "$1"/*.buildinfo "$work/"
else
  DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" tools/build-deb.sh "$work" >/dev/null
fi
changes=$(ls "$work"/*.changes)

# lintian unpacks what it is given; it should not do that as root.
levels=error,warning,info,pedantic,experimental
lint=(lintian --display-info --pedantic --display-experimental --fail-on "$levels" --color never)
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  mkdir "$work/lint"
  cp "$work"/*.changes "$work"/*.deb "$work"/*.buildinfo "$work/lint/"
  chmod 755 "$work" "$work/lint"
  chmod 644 "$work/lint/"*
  changes=$(ls "$work"/lint/*.changes)
  lint=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$work/lint" "${lint[@]}")
fi
set +e
report=$("${lint[@]}" "$changes" 2>&1)
code=$?
set -e
debs=("$(dirname "$changes")"/*.deb)
echo "lintian $(lintian --version | sed 's/^Lintian v//') on $(basename "$changes") (${debs[*]##*/}):"
echo "${report:-(no tags)}"
case $code in
  0) echo "lintian: no tag at any level ($levels) but the package's overrides" ;;
  2) echo "lintian: tags at a level that fails ($levels), listed above" ;;
  *) echo "lintian failed to run (exit $code)" ;;
esac
exit $((code == 0 ? 0 : 1))

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs Debian's lintian with every tag shown (info, pedantic, experimental)
# on the .changes of the packages in DIR (made by tools/build-deb.sh; without
# DIR they are built here, without their tests), so on the package and its
# -dbgsym. Fails on any error or warning, and on any other tag that is not
# one of the accepted ones below, each with the reason it stays. Prints
# lintian's whole output.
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
lint=(lintian --display-info --pedantic --display-experimental --color never)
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
[ $code -le 2 ] || { echo "lintian failed to run (exit $code)"; exit 1; }

status=0
while IFS= read -r line; do
  [ -n "$line" ] || continue
  case $line in
    # No init script in /etc/init.d: the companion is another package, so
    # nothing here may start a daemon by itself on a SysV system; the
    # example init script is documentation (doc/examples).
    "I: velquin-daemon: package-supports-alternative-init-but-no-init.d-script [lib/systemd/system/velquin-daemon.service]") ;;
    # The OpenRC example is an OpenRC service script: openrc-run, which
    # sources it, is its interpreter on every system that runs OpenRC.
    "P: velquin-daemon: example-unusual-interpreter /sbin/openrc-run [usr/share/doc/velquin-daemon/examples/openrc-velquin]") ;;
    E:* | W:*) echo "NOT ACCEPTED: $line"; status=1 ;;
    *) echo "NOT ACCEPTED (new tag, or the reason above is stale): $line"; status=1 ;;
  esac
done <<<"$report"
[ $status -eq 0 ] && echo "lintian: no error, no warning, only the accepted tags above"
exit $status

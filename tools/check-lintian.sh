#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the .deb from BUILD with cpack and runs Debian's lintian on it with
# every tag shown (info, pedantic, experimental). Fails on any error or
# warning, and on any other tag that is not one of the accepted ones below,
# each with the reason it stays. Prints lintian's whole output.
#
#   tools/check-lintian.sh [BUILD]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/packages" >/dev/null)
deb=$(ls "$work"/packages/*.deb)

# lintian unpacks what it is given; it should not do that as root.
lint=(lintian --display-info --pedantic --display-experimental --color never)
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  mkdir "$work/lint"
  cp "$deb" "$work/lint/"
  chmod 755 "$work" "$work/lint"
  chmod 644 "$work/lint/"*.deb
  deb=$(ls "$work"/lint/*.deb)
  lint=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$work/lint" "${lint[@]}")
fi
set +e
report=$("${lint[@]}" "$deb" 2>&1)
code=$?
set -e
echo "lintian $(lintian --version | sed 's/^Lintian v//') on $(basename "$deb"):"
echo "${report:-(no tags)}"
[ $code -le 2 ] || { echo "lintian failed to run (exit $code)"; exit 1; }

status=0
while IFS= read -r line; do
  [ -n "$line" ] || continue
  case $line in
    # The C runtime's start files carry the compiler's identification;
    # stripping it would need a step of our own after cpack's strip, for
    # a few dozen bytes.
    "I: velquin-daemon: binary-has-unneeded-section .comment [usr/bin/velquin-daemon]") ;;
    # No init script in /etc/init.d: the companion is another package, so
    # nothing here may start a daemon by itself on a SysV system; the
    # example init script is documentation (doc/examples).
    "I: velquin-daemon: package-supports-alternative-init-but-no-init.d-script [usr/lib/systemd/system/velquin-daemon.service]") ;;
    E:* | W:*) echo "NOT ACCEPTED: $line"; status=1 ;;
    *) echo "NOT ACCEPTED (new tag, or the reason above is stale): $line"; status=1 ;;
  esac
done <<<"$report"
[ $status -eq 0 ] && echo "lintian: no error, no warning, only the accepted tags above"
exit $status

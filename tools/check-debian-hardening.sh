#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs Debian's own hardening-check (devscripts) on the launcher as
# `cmake --install` installs it from BUILD, and on the one in the Debian
# package in DEB-DIR (built with the builder's flags, tools/build-deb.sh)
# when given, and fails on any line that is not one of the expected answers
# below. tests/check_hardening.sh checks what this tool cannot see (landing
# pads, the fortified build, stack-clash flags).
#
#   tools/check-debian-hardening.sh [BUILD [DEB-DIR]]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
launchers=("$prefix/bin/velquin-daemon")
if [ $# -ge 2 ]; then
  dpkg-deb -x "$(ls "$2"/velquin-daemon_*_"$(dpkg --print-architecture)".deb)" "$prefix/deb"
  launchers+=("$prefix/deb/usr/bin/velquin-daemon")
fi
report=$(hardening-check "${launchers[@]}" || true)
echo "$report"

status=0
while IFS= read -r line; do
  case $line in
    "$prefix/bin/velquin-daemon:" | "$prefix/deb/usr/bin/velquin-daemon:") ;;
    " Position Independent Executable: yes") ;;
    " Stack protected: yes") ;;
    " Read-only relocations: yes") ;;
    " Immediate binding: yes") ;;
    # Fortified calls show as __*_chk imports; the launcher's few C library
    # calls are all provably in bounds, so none is needed.
    " Fortify Source functions: yes"* | " Fortify Source functions: unknown, no protectable libc functions used") ;;
    # Probes appear only in frames larger than a page; the launcher has none.
    " Stack clash protection: yes" | " Stack clash protection: unknown, no -fstack-clash-protection instructions found") ;;
    # The tool looks for the CET property note, which the linker drops
    # because Debian 12's C library start files lack it; the landing pads are
    # there all the same (tests/check_hardening.sh checks them).
    " Control flow integrity: yes" | " Control flow integrity: no, not found!") ;;
    *) echo "unexpected: $line"; status=1 ;;
  esac
done <<< "$report"
[ $status -eq 0 ] && echo "hardening-check: every line as expected"
exit $status

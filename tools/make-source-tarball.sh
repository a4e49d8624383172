#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the source release, OUT/velquin-daemon-VERSION.tar.gz: every file
# git tracks (as it is in the working tree; in a copy without .git, every
# file of the copy), under velquin-daemon-VERSION/, sorted by name, owned by
# 0/0, dated SOURCE_DATE_EPOCH (default: the last commit's time), modes
# reduced to 0755 or 0644, compressed without a name or a time: the same
# bits wherever it is made from the same sources. Prints its path.
#
#   tools/make-source-tarball.sh OUT
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib.sh
[ $# -eq 1 ] || { echo "usage: tools/make-source-tarball.sh OUT" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
version=$(project_version .)
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
  list() { git ls-files -z; }
else
  epoch=${SOURCE_DATE_EPOCH:?outside a git checkout SOURCE_DATE_EPOCH must be set}
  list() { find . -type f -printf '%P\0'; }
fi
name=velquin-daemon-$version
list | LC_ALL=C sort -z |
  tar --create --format=ustar --null --files-from=- --sort=name --mtime="@$epoch" \
      --owner=0 --group=0 --numeric-owner --mode='a+rX,u+w,go-w' --transform="s,^,$name/," |
  gzip -9n > "$out/$name.tar.gz"
echo "$out/$name.tar.gz"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# No file of the sources may name a package registry's address: a lock
# file's "resolved" URL, a registry URL (a host that starts with
# "registry."), or a registry setting with a URL (registry=, --registry).
# Which registry a build uses is the building machine's own configuration;
# only the integrity pins belong in the tree. Loopback addresses, which the
# checks serve their own test registry on, are allowed.
#
# First the patterns must flag each line of a small table of what must be
# caught and pass each that must not, so that this check can fail at all;
# then every file of the sources is searched: the files git tracks in a
# checkout, else every file but build output.
#
#   check_no_registry_address.sh SOURCE_DIR
set -uo pipefail
source_dir=$1

# What names a registry's address (extended regular expressions, any case).
# The table below is written without one literal address, so that this file
# passes its own search.
patterns=(
  '"?resolved"?[[:space:]]*:?[[:space:]]*"[a-z0-9+.-]+://'
  '[a-z0-9+.-]+://registry\.'
  '(^|[^a-z0-9])registry[[:space:]]*=[[:space:]]*"?[a-z0-9+.-]+://'
  '--registry[= ][a-z0-9+.-]+://'
)
loopback='://(127\.0\.0\.1|localhost|\[::1\])([:/"]|$)'
# flagged: the lines of standard input that name an address.
flagged() {
  local args=() pattern
  for pattern in "${patterns[@]}"; do args+=(-e "$pattern"); done
  grep -E -i "${args[@]}" | grep -E -i -v "$loopback"
}

failures=0
scheme=https
host=registry.example.invalid
must_flag=(
  "      \"resolved\": \"$scheme://$host/pkg/-/pkg-1.0.0.tgz\","
  "  resolved \"$scheme://mirror.example.invalid/pkg/-/pkg-1.0.0.tgz#abc\""
  "registry=$scheme://mirror.example.invalid/"
  "npm_config_registry=$scheme://mirror.example.invalid/ npm ci"
  "npm install --registry $scheme://mirror.example.invalid/ pkg"
  "see $scheme://$host/pkg"
)
must_pass=(
  "      \"integrity\": \"sha512-abc==\","
  "npm_config_registry=http://127.0.0.1:8080/ npm ci"
  "It installs Zig from the npm registry into the cache"
  "the guard registry's owner word"
)
for line in "${must_flag[@]}"; do
  [ -n "$(flagged <<<"$line")" ] || { echo "FAIL the patterns miss: $line"; failures=$((failures + 1)); }
done
for line in "${must_pass[@]}"; do
  [ -z "$(flagged <<<"$line")" ] || { echo "FAIL the patterns flag: $line"; failures=$((failures + 1)); }
done
[ $failures -eq 0 ] || exit 1
echo "the patterns catch ${#must_flag[@]} kinds of address and pass ${#must_pass[@]} lines that are none"

cd "$source_dir" || exit 1
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list() { git ls-files -z; }
else
  list() { find . -type d \( -name .git -o -name 'build*' -o -name 'obj-*' -o -name dist \) -prune -o -type f -print0; }
fi
files=$(list | tr '\0' '\n' | wc -l)
found=$(list | xargs -0 grep -H -n -I -E -i "${patterns[@]/#/-e}" 2>/dev/null | grep -E -i -v "$loopback")
if [ -n "$found" ]; then
  echo "FAIL a registry's address in the sources:"
  echo "$found" | sed 's/^/  /'
  exit 1
fi
echo "no registry address in $files files"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Release launcher, its manual page and its packages twice, from
# copies of the sources in two different places, into two different build
# folders, a while apart, and fails unless the stripped binaries, the manual
# pages and the packages are the same bit for bit. Where they differ it says
# which file and where (diffoscope's report when it is installed, else the
# first differing bytes). Dates come from SOURCE_DATE_EPOCH, which defaults
# to the last commit's time, as distributions set it.
#
#   tools/check-reproducible.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
build_once() {
  local sources=$1 build=$2 out=$3
  mkdir -p "$sources" "$out"
  git ls-files -z | xargs -0 cp --parents -t "$sources"
  cmake -S "$sources" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DVELQUIN_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target velquin-daemon manual_page package_documents >/dev/null
  (cd "$build" && cpack -G "DEB;TGZ" -B "$build/packages" >/dev/null)
  strip -o "$out/velquin-daemon" "$build/velquin-daemon"
  cp "$build/velquin-daemon.1.gz" "$build/doc/changelog.gz" "$build"/packages/*.deb "$build"/packages/*.tar.gz "$out/"
}
build_once "$work/one/src" "$work/one/build" "$work/out-one"
sleep 2
build_once "$work/second/place/velquin" "$work/elsewhere/b" "$work/out-two"

status=0
for file in "$work"/out-one/*; do
  name=$(basename "$file")
  other=$work/out-two/$name
  if [ ! -e "$other" ]; then
    echo "$name: made by the first build only"; status=1; continue
  fi
  if cmp -s "$file" "$other"; then
    echo "$(sha256sum "$file" | cut -c1-64)  $name: identical"
    continue
  fi
  status=1
  echo "$name: DIFFERS"
  if command -v diffoscope >/dev/null; then
    diffoscope "$file" "$other" | head -60 || true
  else
    cmp -l "$file" "$other" | head -20 | awk '{printf "  byte %d: %s vs %s (octal)\n", $1, $2, $3}'
  fi
done
[ $status -eq 0 ] && echo "reproducible: two builds, the same bits"
exit $status

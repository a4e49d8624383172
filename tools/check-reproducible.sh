#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs `make dist` here (reusing whatever the build folders hold) and once
# more on a fresh machine that follows README.md's road to a release
# (tools/check-release-path.sh: its install line, a clone, make dist, then
# the package installed there), and fails unless every artefact is the same
# bit for bit: the Linux and macOS tarballs, the Debian packages with their
# -dbgsym packages, and SHA256SUMS. So what is published here is what
# anyone gets who builds the same commit anywhere. (How the Debian build
# fares under every variation reprotest can make is
# tools/check-reprotest.sh's.) Where two differ it names the file, and
# diffoscope's report says what differs inside (else the first differing
# bytes). Dates come from SOURCE_DATE_EPOCH, which defaults to the last
# commit's time, as distributions set it. Exits 77 (SKIPPED), saying why,
# where the fresh machine cannot be made: not root, or a checkout with
# changes (the fresh machine clones the last commit).
#
#   tools/check-reproducible.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# build_once SOURCES BUILD DIST OUT: make dist in SOURCES with BUILD as the
# build folders' prefix and DIST as its output, all copied into OUT.
build_once() {
  local sources=$1 build=$2 dist=$3 out=$4
  mkdir -p "$out"
  local start=$SECONDS
  make -C "$sources" dist BUILD="$build" DIST="$dist" >"$out.log" 2>&1 ||
    { tail -40 "$out.log"; echo "make dist failed in $sources (log above)"; return 1; }
  cp -r "$dist" "$out/dist"
  echo "built in $sources: $((SECONDS - start)) s"
}
changes=$(git status --porcelain --untracked-files=no)
[ "$(id -u)" = 0 ] || { echo "SKIPPED: a fresh machine needs root (debootstrap, chroot)"; exit 77; }
[ -z "$changes" ] ||
  { echo "SKIPPED: a fresh machine clones the last commit, and the checkout has changes"; exit 77; }
build_once "$PWD" "$PWD/build" "$PWD/dist" "$work/out-one"
start=$SECONDS
road=0
tools/check-release-path.sh "$work/out-two/dist" >"$work/out-two.log" 2>&1 || road=$?
case $road in
  0)
    grep -E '^(==== |make dist:|installed in|ok|FAIL|release path)' "$work/out-two.log"
    echo "built on a fresh machine by README.md's road: $((SECONDS - start)) s"
    ;;
  77) tail -1 "$work/out-two.log"; exit 77 ;;
  *) cat "$work/out-two.log"; echo "README.md's road to a release failed (log above)"; exit 1 ;;
esac

status=0
one=$(cd "$work/out-one" && find . -type f -not -name '*.log' | sort)
two=$(cd "$work/out-two" && find . -type f -not -name '*.log' | sort)
if [ "$one" != "$two" ]; then
  echo "the two builds made different files:"
  diff <(echo "$one") <(echo "$two") || true
  status=1
fi
for name in $one; do
  file=$work/out-one/$name
  other=$work/out-two/$name
  name=${name#./}
  [ -e "$other" ] || continue
  if cmp -s "$file" "$other"; then
    echo "$(sha256sum "$file" | cut -c1-64)  $name: identical"
    continue
  fi
  status=1
  echo "$name: DIFFERS"
  if command -v diffoscope >/dev/null; then
    diffoscope "$file" "$other" | sed -n 1,60p || true
  else
    { cmp -l "$file" "$other" || true; } | awk 'NR <= 20 {printf "  byte %d: %s vs %s (octal)\n", $1, $2, $3}'
  fi
done
[ $status -eq 0 ] && echo "reproducible: two builds, the same bits"
exit $status

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs `make dist` here (reusing whatever the build folders hold) and once
# more from a copy of the sources in another place, into fresh build
# folders there, later, and fails unless every artefact is the same bit for
# bit: the Linux and macOS tarballs, the Debian packages with their -dbgsym
# packages, and SHA256SUMS. So what is published here is what anyone gets
# who builds the same commit anywhere.
# Where two differ it names the file, and inside a tarball or package the
# member that differs and how (diffoscope's report as well when it is
# installed; else the first differing bytes). Dates come from
# SOURCE_DATE_EPOCH, which defaults to the last commit's time, as
# distributions set it.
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
build_once "$PWD" "$PWD/build" "$PWD/dist" "$work/out-one"
# The copy holds what git tracks, as a fresh clone would. Its macOS build
# leaves out the tests it would otherwise compile for a Mac: no artefact
# holds them.
copy=$work/second/place/velquin
mkdir -p "$copy"
git ls-files -z | xargs -0 cp --parents -t "$copy"
VELQUIN_MACOS_TESTS=OFF build_once "$copy" "$work/elsewhere/b" "$work/elsewhere/dist" "$work/out-two"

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
  case $name in
    *.tar.gz | *.deb) python3 tools/archive-diff.py "$file" "$other" | sed 's/^/  /' || true ;;
  esac
  if command -v diffoscope >/dev/null; then
    diffoscope "$file" "$other" | sed -n 1,60p || true
  else
    { cmp -l "$file" "$other" || true; } | awk 'NR <= 20 {printf "  byte %d: %s vs %s (octal)\n", $1, $2, $3}'
  fi
done
[ $status -eq 0 ] && echo "reproducible: two builds, the same bits"
exit $status

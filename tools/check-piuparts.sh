#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The package's installation, removal, purge and upgrade tested by piuparts,
# as Debian tests every package of its archive, in chroots from bases built
# once from the Debian archive this machine's apt uses (mmdebstrap, kept
# under ~/.cache/velquin, built again when missing):
#   - on a minimal base, with the flags Debian's piuparts service uses for
#     bookworm: install and purge, then an upgrade from the version before
#     (this tree with a lower version, VERSION~previous1, served from a
#     local repository) to this one, and its purge. The dependency on a
#     provider of systemd-sysusers brings systemd there, whose own files
#     stay after the purge: a leftover is a warning in that run;
#   - on a base with systemd already installed: the same, strict, so that
#     any file the package leaves behind fails it.
# The packages are built without their tests (make test runs those), this
# tree's unless --built FOLDER holds what tools/build-deb.sh built from this
# very tree. Exits 0 when both runs passed, 1 when one failed (its whole log
# kept, and its folder named), 77 (SKIPPED) when piuparts cannot run here.
#
#   tools/check-piuparts.sh [--built FOLDER]
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. tools/lib.sh
[ "$(id -u)" = 0 ] || skip "piuparts needs root"
for tool in piuparts mmdebstrap dpkg-buildpackage dpkg-scanpackages; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (Debian: piuparts mmdebstrap dpkg-dev)"
done
debian_archive || skip "no Debian archive in /etc/apt/sources.list*"
built=
if [ "${1:-}" = --built ]; then
  if why=$(built_here "${2:?--built needs a folder}" "$2/built-from"); then
    built=$(cd "$2" && pwd)
  else
    echo "not reusing $2 ($why): building the package"
  fi
fi
arch=$(dpkg --print-architecture)
version=$(project_version .) || exit 1
previous=$version~previous1

# base NAME PACKAGES: a piuparts base tarball with PACKAGES (comma-separated,
# or empty), built once, and again when its recipe (archive, packages)
# changed or it is a week old (piuparts brings it up to date each run, more
# slowly the older it is).
base() {
  local tarball=${XDG_CACHE_HOME:-$HOME/.cache}/velquin/piuparts-$1-$suite-$arch.tar.gz
  local recipe="$mirror $suite ${2:-(none)}"
  mkdir -p "$(dirname "$tarball")"
  (
    flock 9
    [ -f "$tarball" ] && [ "$(cat "$tarball.recipe" 2>/dev/null)" = "$recipe" ] &&
      [ -z "$(find "$tarball" -mtime +7)" ] && exit 0
    echo "building the piuparts base $tarball from $mirror $suite (once; cached)" >&2
    mmdebstrap --variant=minbase ${2:+--include=$2} "$suite" "$tarball.partial.tar.gz" "$mirror" >"$tarball.log" 2>&1 ||
      { tail -5 "$tarball.log" >&2; rm -f "$tarball.partial.tar.gz"; exit 1; }
    mv "$tarball.partial.tar.gz" "$tarball" && echo "$recipe" >"$tarball.recipe"
  ) 9>"$tarball.lock" || return 1
  echo "$tarball"
}
plain=$(base plain "") || skip "mmdebstrap could not build a $suite base from $mirror"
with_systemd=$(base systemd systemd) || skip "mmdebstrap could not build a $suite base with systemd from $mirror"

work=$(mktemp -d /var/tmp/velquin-piuparts.XXXXXX)
trap 'if [ "$status" = 0 ]; then rm -rf "$work"; else echo "the logs: $work"; fi' EXIT
status=1
export DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}"
current=velquin-daemon_${version}_$arch.deb
if [ -n "$built" ] && [ -f "$built/$current" ]; then
  mkdir "$work/current" && cp "$built/$current" "$work/current/"
else
  tools/build-deb.sh "$work/current" >/dev/null || { echo "FAIL: tools/build-deb.sh"; exit 1; }
fi
# The version before: this tree with a lower version, in a repository of
# its own that apt in the chroot reads.
mkdir "$work/previous-source"
git ls-files -z | xargs -0 cp --parents -t "$work/previous-source"
{
  echo "velquin-daemon ($previous) unstable; urgency=medium"
  echo
  echo "  * The version before, for piuparts' upgrade test."
  echo
  echo " -- velquin-daemon maintainers <maintainers@velquin.invalid>  $(date -R)"
  echo
  cat packaging/debian/changelog
} >"$work/previous-source/packaging/debian/changelog"
tools/build-deb.sh --source "$work/previous-source" "$work/previous" >/dev/null ||
  { echo "FAIL: tools/build-deb.sh (the version before)"; exit 1; }
mkdir "$work/repository"
cp "$work/previous/velquin-daemon_${previous}_$arch.deb" "$work/repository/"
(cd "$work/repository" && dpkg-scanpackages . >Packages 2>/dev/null)
chmod -R a+rX "$work"

# The flags of Debian's piuparts service for bookworm (Debian 12).
archive_flags=(--warn-on-usr-move fail --allow-database --no-eatmydata
  --scriptsdir /etc/piuparts/scripts --scriptsdir /etc/piuparts/scripts-log-alternatives)
status=0
# run NAME BASE FLAGS...: piuparts on this package, with the version before
# in reach.
run() {
  local name=$1 tarball=$2 start=$SECONDS
  shift 2
  echo "==== piuparts, $name"
  piuparts -b "$tarball" -d "$suite" -m "$mirror" "$@" \
    --bindmount="$work/repository" --extra-repo="deb [trusted=yes] file://$work/repository ./" \
    "$work/current/$current" >"$work/$name.log" 2>&1
  local code=$?
  grep -E ' (WARN|WARNING|ERROR|FAIL): | INFO: (PASS|FAIL|Warning|apt-cache knows|Installation of)' "$work/$name.log" |
    sed 's/^[0-9ms.]* /  /'
  if [ $code -eq 0 ] && contains "$(cat "$work/$name.log")" "INFO: PASS: All tests\.$"; then
    echo "ok   piuparts, $name: every test passed ($((SECONDS - start)) s)"
  else
    echo "FAIL piuparts, $name: exit status $code; the log's end:"
    tail -40 "$work/$name.log"
    status=1
  fi
  contains "$(cat "$work/$name.log")" "INFO: PASS: Installation, upgrade and purging tests\.$" ||
    { echo "FAIL piuparts, $name: no upgrade from $previous was tested"; status=1; }
}
run "Debian's flags for bookworm, on a minimal $suite base" "$plain" --warn-on-leftovers-after-purge "${archive_flags[@]}"
run "strict, on a $suite base with systemd installed" "$with_systemd" "${archive_flags[@]}"
exit $status

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# README.md's road to a release, walked on a fresh machine: a minimal Debian
# root (debootstrap minbase, cached under ~/.cache/velquin) with a clone of
# this repository's commit, and in it (chroot):
#   1. make dist's check of its tools, in the bare root: it must stop before
#      building anything, naming the missing tools and, in its install
#      line, exactly the packages README.md's line installs;
#   2. README.md's install line for make dist (the block after "tested: make
#      dist"), run as written;
#   3. make dist, which must build every release file; its time is shown;
#   4. README.md's install line for the package (after "tested: deb"), on
#      the amd64 package just built: the launcher in /usr/bin starts a
#      companion next to it, the velquin account exists, the manual page's
#      drop-in names /usr/bin.
# The root shares one thing with this machine: Zig's compile cache (Zig's
# own C and C++ runtimes, compiled for each target and kept by the hash of
# what went in; VELQUIN_ZIG_CACHE=own gives the root an empty one of its
# own, as a first `make dist` anywhere has). Everything else, the packages,
# Zig itself from the npm registry and every build folder, is the root's.
# With OUT, the root's dist/ is copied there (tools/check-reproducible.sh
# compares it with this machine's). Exits 77 (SKIPPED) when the root cannot
# be built here.
#
#   tools/check-release-path.sh [OUT]
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. tools/lib.sh
out=${1:-}
[ "$(id -u)" = 0 ] || skip "debootstrap and chroot need root"
command -v debootstrap >/dev/null || skip "debootstrap is not installed"
debian_archive || skip "no Debian archive in /etc/apt/sources.list*"
version=$(project_version .) || exit 1

work=$(mktemp -d /var/tmp/velquin-release.XXXXXX)
trap 'fresh_root_remove "$work"' EXIT
fresh_root "$work" || skip "debootstrap could not build a $suite root from $mirror"
root=$work/root
clone=/home/newcomer/velquin-daemon
git clone -q "$PWD" "$root$clone" || { echo "FAIL: git clone"; exit 1; }

# readme_script MARKER: README.md's block as a script, `sudo` running its
# command as it is (the root has no sudo; it is root already).
readme_script() {
  local block
  block=$(readme_block "$1")
  [ -n "$block" ] || { echo "FAIL: no block after the 'tested: $1' marker in README.md" >&2; return 1; }
  printf '%s\n' "sudo() { \"\$@\"; }" "set -ex" "$block" | sed "s/<version>/$version/g"
}

echo "==== make dist on a bare machine (in the fresh root)"
output=$(in_root "$root" sh -c "cd $clone && bash tools/make-dist.sh" 2>&1)
status=$?
echo "$output" | sed 's/^/    /'
check_match "bare machine: make dist stops, saying why first" "$status ${output%%$'\n'*}" \
  "1 make dist cannot start: [0-9]+ of the tools it runs are missing here .*"
check_status "bare machine: before building" "no build-dist-logs/" [ ! -e "$root$clone/build-dist-logs" ]
named=$(sed -n '/^Install them with:$/{n;s/.*apt-get install -y --no-install-recommends //p}' <<<"$output" | tr ' ' '\n' | sort | xargs)
check_equal "bare machine: the packages its install line names" "$named" \
  "$(tools/make-dist.sh --packages | tr ' ' '\n' | sort | xargs)"

echo "==== README.md's install line for make dist (in the fresh root)"
readme_block "make dist" | sed 's/^/    /'
readme_script "make dist" >"$root/root/install-for-dist.sh" || exit 1
start=$SECONDS
run_logged "the README's install line for make dist" sh /root/install-for-dist.sh
echo "installed in $((SECONDS - start)) s"
run_logged "make dist's check of its tools" sh -c "cd $clone && tools/make-dist.sh --check"

echo "==== make dist (in the fresh root)"
if [ "${VELQUIN_ZIG_CACHE:-shared}" != own ]; then
  shared=${XDG_CACHE_HOME:-$HOME/.cache}/velquin/zig-cache
  mkdir -p "$shared" "$root/root/.cache/velquin/zig-cache"
  mount --bind "$shared" "$root/root/.cache/velquin/zig-cache" || { echo "FAIL: cannot share Zig's compile cache"; exit 1; }
  echo "(Zig's compile cache shared with this machine: $shared)"
fi
start=$SECONDS
run_logged "make dist" sh -c "cd $clone && make dist JOBS=${JOBS:-2}"
echo "make dist: $((SECONDS - start)) s"
grep -E '^(make dist|[a-z0-9_-]+ +done in)' "$work/make dist.log" | sed 's/^/    /'

echo "==== README.md's install line for the package (in the fresh root)"
readme_block deb | sed 's/^/    /'
# A newcomer answers apt's question (systemd comes along) with yes.
echo 'APT::Get::Assume-Yes "true";' >"$root/etc/apt/apt.conf.d/90newcomer-says-yes"
readme_script deb >"$root/root/install-deb.sh" || exit 1
run_logged "the README's install line for the package" sh -c "cd $clone/dist && sh /root/install-deb.sh"
status=0
check_equal "package: installed" "$(in_root "$root" dpkg-query -W -f '${Version} ${db:Status-Status}' velquin-daemon)" \
  "$version installed"
check_match "package: the velquin account" "$(in_root "$root" getent passwd velquin)" 'velquin:x:[0-9]+:[0-9]+:velquin daemon:/var/lib/velquin:.*' 
page=$(zcat "$root/usr/share/man/man1/velquin-daemon.1.gz" 2>/dev/null)
check_status "package: its manual page's drop-in" "ExecStart=/usr/bin/velquin-daemon" \
  contains "$page" '^ExecStart=/usr/bin/velquin-daemon '
printf '#!/bin/sh\necho "$0 $*"\n' >"$root/usr/bin/velquin"
chmod 755 "$root/usr/bin/velquin"
check_equal "package: the launcher starts the companion next to it" \
  "$(in_root "$root" velquin-daemon --config /etc/velquin/velquin.conf 2>&1)" \
  "/usr/bin/velquin daemon --config /etc/velquin/velquin.conf"

if [ -n "$out" ]; then
  mkdir -p "$out"
  cp "$root$clone/dist/"* "$out/"
fi
checks_summary "release path" || status=1
exit $status

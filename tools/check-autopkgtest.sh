#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The package's own tests (packaging/debian/tests) run by autopkgtest, as
# Debian runs them, in lxc containers booted with each init the tests are
# written for: systemd (the tests launcher, systemd, systemd-boot and
# accounts), sysvinit (launcher, sysvinit) and OpenRC under sysvinit's init
# (openrc). Each container is built once from the Debian archive this
# machine's apt uses (mmdebstrap),
# with the init, everything the package and its tests depend on, and what
# autopkgtest itself runs in a testbed, kept in lxc's own folder
# (/var/lib/lxc/velquin-autopkgtest-INIT) and built again when missing,
# half-built, made from another recipe (archive, packages, the package's
# and its tests' control files, lxc's configuration) or a week old (the
# packages under test, built here, may need newer libraries than an old
# container has). Containers have no network and no package source:
# whatever a test needs must already be there.
# autopkgtest clones the container for each run, so every test starts from
# the same state, and reboots it where a test asks.
# The packages are this tree's, source and binary, built without their
# tests (make test runs those), unless --built FOLDER holds what
# tools/build-deb.sh --with-source built from this very tree.
# Exits 0 when every test passed, 77 (SKIPPED) when this machine cannot run
# containers or a test skipped (autopkgtest's exit status 2, named), 1 on
# any failure (autopkgtest's 4, 6, 8, 12, 14, 16: a test failed, none ran,
# a dependency or the testbed failed, or the arguments were wrong); the
# logs of a failed run are kept, and their folder named.
#
#   tools/check-autopkgtest.sh [--built FOLDER] [INIT...]    (default: all three)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. tools/lib.sh
[ "$(id -u)" = 0 ] || skip "lxc containers need root here"
for tool in autopkgtest lxc-start lxc-copy rsync mmdebstrap dpkg-buildpackage; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (Debian: autopkgtest lxc rsync mmdebstrap dpkg-dev)"
done
lxc_debian=/usr/share/lxc/config/debian.common.conf
[ -f "$lxc_debian" ] || skip "no $lxc_debian (Debian: lxc-templates)"
debian_archive || skip "no Debian archive in /etc/apt/sources.list*"
built=
if [ "${1:-}" = --built ]; then
  if why=$(built_here "${2:?--built needs a folder}" "$2/built-from") && ls "$2"/*.dsc >/dev/null 2>&1; then
    built=$(cd "$2" && pwd)
  else
    echo "not reusing $2 (${why:-it holds no source package}): building the packages"
  fi
  shift 2
fi
inits=("$@")
[ ${#inits[@]} -gt 0 ] || inits=(systemd sysvinit openrc)

# What autopkgtest runs in a testbed (apt-utils and dpkg-dev for its
# repository of the packages under test), what the package depends on and
# what the tests do; then each init's own packages, and the tests run there.
common="apt-utils dpkg-dev procps passwd dpkg-repack python3"
declare -A init_packages=(
  [systemd]="systemd-sysv dbus"
  [sysvinit]="sysvinit-core systemd-standalone-sysusers"
  [openrc]="sysvinit-core openrc systemd-standalone-sysusers"
)
# The launcher's test runs everywhere, so that a test skipped in the
# container made for it is a skip (autopkgtest's 2), never "no test ran".
declare -A init_tests=([systemd]="launcher systemd systemd-boot accounts" [sysvinit]="launcher sysvinit" [openrc]="launcher openrc")

# container INIT: the container's name, once it is complete.
container() {
  local init=$1 name=velquin-autopkgtest-$1 recipe packages
  local home=/var/lib/lxc/$name
  packages="$common ${init_packages[$init]}"
  packages=${packages// /,}
  recipe="$mirror $suite $packages $(cat packaging/debian/control packaging/debian/tests/control "$lxc_debian" | sha256sum | cut -c1-64)"
  mkdir -p /var/lib/lxc
  (
    flock 9
    [ -f "$home/complete" ] && [ "$(cat "$home/complete")" = "$recipe" ] &&
      [ -z "$(find "$home/complete" -mtime +7)" ] && exit 0
    echo "building the container $name from $mirror $suite (once; kept in $home)" >&2
    lxc-destroy -n "$name" >/dev/null 2>&1
    rm -rf "$home"
    mkdir -p "$home"
    if ! mmdebstrap --variant=minbase --include="$packages" "$suite" "$home/rootfs" "$mirror" \
         >"$home/mmdebstrap.log" 2>&1; then
      tail -5 "$home/mmdebstrap.log" >&2
      rm -rf "$home"
      exit 1
    fi
    # No package source: nothing is fetched once the container is made.
    : >"$home/rootfs/etc/apt/sources.list"
    rm -f "$home/rootfs/etc/apt/sources.list.d/"*
    cat >"$home/config" <<CONFIG
lxc.include = $lxc_debian
lxc.arch = $(dpkg --print-architecture)
lxc.rootfs.path = dir:$home/rootfs
lxc.uts.name = $name
lxc.net.0.type = empty
lxc.apparmor.profile = unconfined
CONFIG
    echo "$recipe" >"$home/complete"
  ) 9>"/var/lib/lxc/$name.lock" || return 1
  echo "$name"
}

for init in "${inits[@]}"; do
  [ -n "${init_tests[$init]+set}" ] || { echo "no init named '$init' (systemd, sysvinit, openrc)"; exit 2; }
done
work=$(mktemp -d /var/tmp/velquin-autopkgtest.XXXXXX)
keep=no
trap 'if [ $keep = yes ]; then echo "the logs: $work"; else rm -rf "$work"; fi' EXIT
if [ -z "$built" ]; then
  DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" tools/build-deb.sh --with-source "$work/packages" >/dev/null ||
    { echo "FAIL: tools/build-deb.sh --with-source"; exit 1; }
  built=$work/packages
fi
arch=$(dpkg --print-architecture)
# The newest entry of the changelog the packages were built from.
package_version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
dsc=$built/velquin-daemon_${package_version#*:}.dsc
deb=$built/velquin-daemon_${package_version#*:}_$arch.deb
if [ ! -f "$dsc" ] || [ ! -f "$deb" ]; then
  echo "FAIL: no $dsc and $deb in $built"
  exit 1
fi

failures=() skipped=()
for init in "${inits[@]}"; do
  name=$(container "$init") || { failures+=("$init: the container could not be built"); continue; }
  tests=()
  for test in ${init_tests[$init]}; do tests+=(--test-name="$test"); done
  echo "==== autopkgtest under $init (${init_tests[$init]}), in a clone of $name"
  start=$SECONDS
  autopkgtest --no-built-binaries --output-dir="$work/$init" "$dsc" "$deb" "${tests[@]}" -- lxc "$name" \
    >"$work/$init.log" 2>&1
  status=$?
  # Each test's own output, then autopkgtest's summary.
  grep -E '^(ok |FAIL |---- |     |[a-z]+: (all|[0-9]+ of))' "$work/$init.log"
  sed -n '/@@@@@@@@@@@@@@@@@@@@ summary/,$p' "$work/$init.log" | tail -n +2
  echo "$init: autopkgtest's exit status $status, $((SECONDS - start)) s"
  case $status in
    0) ;;
    2) skipped+=("$init: $(grep -E ' SKIP ' "$work/$init.log" | tail -n 1)") ;;
    *) tail -30 "$work/$init.log"; failures+=("$init: autopkgtest's exit status $status") ;;
  esac
done
if [ ${#failures[@]} -gt 0 ]; then
  printf 'FAIL %s\n' "${failures[@]}"
  keep=yes
  exit 1
fi
[ ${#skipped[@]} -eq 0 ] || skip "a test skipped where it should have run: ${skipped[*]}"
echo "autopkgtest: every test passed under ${inits[*]}"

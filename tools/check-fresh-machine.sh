#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A newcomer's first steps on a fresh machine: a minimal Debian root
# (debootstrap minbase, cached under ~/.cache/velquin like the systemd
# check's) gets exactly the packages README.md's "Try it" names (its block
# after the "tested: fresh machine" marker, run as written), a clone of this
# repository, and then `make demo` and `make test` in it, run in the root
# (chroot, with /proc, /sys and /dev from this machine). Both must pass; the
# tests a missing tool keeps out or skips are listed, as make test lists
# them. Exits 77 (SKIPPED) when the root cannot be built here.
#
#   tools/check-fresh-machine.sh
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. tools/lib.sh
[ "$(id -u)" = 0 ] || skip "debootstrap and chroot need root"
command -v debootstrap >/dev/null || skip "debootstrap is not installed"
debian_archive || skip "no Debian archive in /etc/apt/sources.list*"
cache=$(cached_root plain-root "") || skip "debootstrap could not build a $suite root from $mirror"

work=$(mktemp -d /var/tmp/velquin-fresh.XXXXXX)
root=$work/root
mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
cp -a "$cache" "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
for fs in proc sys dev dev/pts; do
  mount --bind "/$fs" "$root/$fs" && mounted+=("$root/$fs")
done
in_root() { chroot "$root" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"; }

# The README's block, as written; sudo is what a newcomer types, and this
# root has none (it is root already).
block=$(readme_block "fresh machine")
[ -n "$block" ] || { echo "FAIL: no block after the 'tested: fresh machine' marker in README.md"; exit 1; }
echo "README's packages:"
echo "$block" | sed 's/^/    /'
if ! echo "$block" | sed 's/^sudo //' | in_root sh -e > "$work/install.log" 2>&1; then
  tail -20 "$work/install.log"
  echo "FAIL: the README's install commands failed in a fresh root"
  exit 1
fi

# A clone, as a newcomer makes one: committed files only.
git clone -q "$PWD" "$root/home/newcomer/velquin-daemon" || { echo "FAIL: git clone"; exit 1; }
status=0
for target in demo test; do
  echo "==== make $target (in the fresh root)"
  if in_root sh -c "cd /home/newcomer/velquin-daemon && make $target" > "$work/$target.log" 2>&1; then
    grep -m60 -E '^(== |exit status|[0-9]+% tests passed|skipped \(|not registered|  [a-z0-9_./]+: )' "$work/$target.log"
    echo "make $target: passed"
  else
    tail -60 "$work/$target.log"
    echo "FAIL: make $target in the fresh root"
    status=1
  fi
done
exit $status

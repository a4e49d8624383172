#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A newcomer's first steps on a fresh machine: a minimal Debian root
# (debootstrap minbase, cached under ~/.cache/velquin like the release
# road's) gets exactly the packages README.md's "Try it" names (its block
# after the "tested: fresh machine" marker, run as written), a clone of this
# repository, and then, in the root (chroot, with /proc, /sys and /dev from
# this machine):
#   1. make demo;
#   2. README.md's source install as written (its "tested: source" block,
#      on the systemd that the unit is for), which must build in a folder of
#      its own and leave build/ alone;
#   3. make test after build/ was left otherwise, as a user may leave it:
#      built with its tests (make build), then configured with the tests
#      turned off, by the generator that was there (make); ninja installed
#      since (which make test picks for a new folder); a test source changed
#      (a test added that skips with a word of its own). make test must turn
#      the tests on, keep the folder's generator, build the change and run
#      every test: all must pass, the added test among the skipped ones with
#      its word, the list of skipped tests ctest's own; the tests a missing
#      tool keeps out or skips are listed, as make test lists them.
# Exits 77 (SKIPPED) when the root cannot be built here.
#
#   tools/check-fresh-machine.sh
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. tools/lib.sh
[ "$(id -u)" = 0 ] || skip "debootstrap and chroot need root"
command -v debootstrap >/dev/null || skip "debootstrap is not installed"
debian_archive || skip "no Debian archive in /etc/apt/sources.list*"

work=$(mktemp -d /var/tmp/velquin-fresh.XXXXXX)
trap 'fresh_root_remove "$work"' EXIT
fresh_root "$work" || skip "debootstrap could not build a $suite root from $mirror"
root=$work/root
clone=/home/newcomer/velquin-daemon


# readme_script MARKER: README.md's block as a script, `sudo` running its
# command as it is (the root has no sudo; it is root already).
readme_script() {
  local block
  block=$(readme_block "$1")
  [ -n "$block" ] || { echo "FAIL: no block after the 'tested: $1' marker in README.md" >&2; return 1; }
  printf '%s\n' "sudo() { \"\$@\"; }" "set -ex" "$block"
}

echo "README's packages:"
readme_block "fresh machine" | sed 's/^/    /'
readme_script "fresh machine" >"$root/root/fresh-machine.sh" || exit 1
run_logged "the README's install commands" sh /root/fresh-machine.sh

# A clone, as a newcomer makes one: committed files only.
git clone -q "$PWD" "$root$clone" || { echo "FAIL: git clone"; exit 1; }
summary() { grep -m60 -E '^(== |exit status|[0-9]+% tests passed|skipped \(|not registered|  [a-z0-9_./]+: )' "$1"; }
echo "==== make demo (in the fresh root)"
run_logged "make demo" sh -c "cd $clone && make demo"
summary "$work/make demo.log"
echo "make demo: passed"
echo "==== make build, with its tests (in the fresh root)"
run_logged "make build" sh -c "cd $clone && make build"

echo "==== README.md's source install, on systemd (in the fresh root)"
run_logged "installing systemd" apt-get install -y -q systemd
readme_script source >"$root$clone/.readme-source.sh" || exit 1
before=$(cksum "$root$clone/build/CMakeCache.txt")
run_logged "the README's source install" sh -c "cd $clone && sh .readme-source.sh"
status=0
check_status "source install: in a folder of its own" "build-install/velquin-daemon" \
  [ -x "$root$clone/build-install/velquin-daemon" ]
check_equal "source install: make test's build/ left as it was" "$(cksum "$root$clone/build/CMakeCache.txt")" "$before"
unit=$(cat "$root/usr/local/lib/systemd/system/velquin-daemon.service" 2>/dev/null)
check_status "source install: the unit in /usr/local" "ExecStart=/usr/local/bin/velquin-daemon" \
  contains_line "$unit" "ExecStart=/usr/local/bin/velquin-daemon"
page=$(cat "$root/usr/local/share/man/man1/velquin-daemon.1" 2>/dev/null)
check_status "source install: its manual page's drop-in" "ExecStart=/usr/local/bin/velquin-daemon" \
  contains "$page" '^ExecStart=/usr/local/bin/velquin-daemon '
check_match "source install: the velquin account" "$(in_root "$root" getent passwd velquin)" 'velquin:x:[0-9]+:[0-9]+:velquin daemon:/var/lib/velquin:.*' 

echo "==== make test in a build/ configured otherwise, after a test source changed (in the fresh root)"
generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$root$clone/build/CMakeCache.txt")
echo "build/: generator $generator, tests built, then turned off; ninja installed; a test added"
run_logged "tests turned off in build" sh -c "cd $clone && cmake -S . -B build -DVELQUIN_TESTS=OFF"
run_logged "installing ninja" apt-get install -y -q ninja-build
word="rebuilt-$(date +%s)-$$"
cat >>"$root$clone/tests/unit/utf8_test.cpp" <<EOF

TEST(fresh_machine, change_is_built) { GTEST_SKIP() << "$word"; }
EOF
if in_root "$root" sh -c "cd $clone && make test" >"$work/make test.log" 2>&1; then
  tested=0
else
  tested=$?
fi
output=$(cat "$work/make test.log")
summary "$work/make test.log"
check_equal "make test: status" "$tested" 0
check_equal "make test: the folder's generator kept" \
  "$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$root$clone/build/CMakeCache.txt")" "$generator"
check_status "make test: the changed test built and run" "skipped: fresh_machine.change_is_built: $word" \
  contains_line "$output" "  fresh_machine.change_is_built: $word"
ctest_skipped=$(sed -n 's/^\t *[0-9]* - \(.*\) (Skipped)$/\1/p' <<<"$output" | sort | xargs)
listed=$(sed -n '/^skipped (/,/^[^ ]/s/^  \([^ :]*\): .*/\1/p' <<<"$output" | sort | xargs)
check_equal "make test: its skip list is ctest's" "$listed" "$ctest_skipped"
[ "$tested" = 0 ] || tail -60 "$work/make test.log"
checks_summary "fresh machine" || status=1
exit $status

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian build reproduced by reprotest, as Debian's reproducible-builds
# work tests packages: the package built twice from this tree's sources,
# with its tests, the second build varied in every way reprotest can vary
# it on this machine, and the packages compared bit for bit (diffoscope
# names what differs, where it is installed). Varied: the environment, the
# build path, the kernel reported, ASLR, the number of CPUs, the time
# (faketime), the order of files in folders (disorderfs, where FUSE works
# here), the domain and host names, HOME, the locales, PATH, the time zone
# and the umask. Not varied: user_group, which needs sudo and a second
# account allowed to build in the tree (the builds here run as root, and
# the tests that need real root skip in the varied build either way).
# Exits 0 when the two builds made the same packages, 1 when they differ or
# a build failed (the log and both builds kept, their folder named), 77
# (SKIPPED) when reprotest is not here.
#
#   tools/check-reprotest.sh
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. tools/lib.sh
for tool in reprotest faketime dpkg-buildpackage; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (Debian: reprotest faketime dpkg-dev)"
done
variations=+all,-user_group
# disorderfs mounts through FUSE, which a container may not offer.
if ! command -v disorderfs >/dev/null || [ ! -c /dev/fuse ]; then
  variations+=,-fileordering
  echo "not varied: fileordering (disorderfs needs FUSE, which is not here)"
fi
version=$(project_version .) || exit 1
work=$(mktemp -d /var/tmp/velquin-reprotest.XXXXXX)
status=1
trap 'if [ "$status" = 0 ]; then rm -rf "$work"; else echo "the logs and both builds: $work"; fi' EXIT
tree=$work/velquin-daemon-$version
mkdir "$tree"
git ls-files -z | xargs -0 cp --parents -t "$tree"
cp -rL "$tree/packaging/debian" "$tree/debian"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
start=$SECONDS
echo "reprotest $(dpkg-query -W -f '${Version}' reprotest 2>/dev/null) --variations=$variations, two builds with their tests"
reprotest --variations="$variations" --store-dir="$work/store" "$tree" -- null >"$work/reprotest.log" 2>&1
status=$?
# reprotest's own verdict, after its last rule.
sed -n '/^=======================$/,$p' "$work/reprotest.log" | grep -v '^=*$' | tail -40
if [ $status -eq 0 ]; then
  echo "reprotest: the two builds made the same packages ($((SECONDS - start)) s)"
  exit 0
fi
tail -60 "$work/reprotest.log"
echo "reprotest: exit status $status: the builds differ or one failed (log above)"
exit 1

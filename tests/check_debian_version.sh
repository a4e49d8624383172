#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package's build refuses a changelog whose newest entry is not
# for the project's version: packaging/debian/rules runs its check right
# after the configure step, on the version the configured build recorded
# (CMake's project()). Here that step runs alone, on a copy of the debian/
# folder a package build uses (debian/ inside a package's source tree, else
# packaging/debian) with changelogs of other versions and a build folder
# that records VERSION, without building anything. The changelog as it is
# must pass with this project's version, whatever Debian revision a
# packaging-only change gave it (0.1.0+1, a binNMU's +b1, -1 once not
# native).
#
#   check_debian_version.sh SOURCE-FOLDER VERSION
set -uo pipefail
source_dir=$1
version=$2
. "$source_dir/tools/lib.sh"
for tool in dpkg-parsechangelog dpkg-architecture make; do
  command -v "$tool" >/dev/null || skip "no $tool (Debian: dpkg-dev, make)"
done
debian_dir=$source_dir/debian
[ -f "$debian_dir/rules" ] || debian_dir=$source_dir/packaging/debian
shipped=$(dpkg-parsechangelog -l "$debian_dir/changelog" -S Version) ||
  { echo "FAIL: dpkg-parsechangelog cannot read $debian_dir/changelog"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
triplet=$(dpkg-architecture -qDEB_HOST_GNU_TYPE)

# run_check CHANGELOG-VERSION PROJECT-VERSION: the rules' check in a tree
# whose changelog's newest entry is CHANGELOG-VERSION ("as-is": the
# project's own changelog) and whose build recorded PROJECT-VERSION; sets
# status and output.
run_check() {
  local tree=$work/tree
  rm -rf "$tree"
  mkdir -p "$tree/obj-$triplet"
  cp -rL "$debian_dir" "$tree/debian"
  if [ "$1" != as-is ]; then
    sed -i "0,/^velquin-daemon (/s/^velquin-daemon ([^)]*)/velquin-daemon ($1)/" "$tree/debian/changelog"
  fi
  echo "CMAKE_PROJECT_VERSION:STATIC=$2" >"$tree/obj-$triplet/CMakeCache.txt"
  # make's own line about the failed recipe, which names a line of the
  # rules, is left out.
  output=$(cd "$tree" && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
    make -s -f debian/rules execute_after_dh_auto_configure 2>&1)
  status=$?
  output=$(grep -Ev '^make(\[[0-9]+\])?: \*\*\* ' <<<"$output")
}

# changelog version | project version | accepted?
rows=(
  "as-is|$version|yes"
  "$version|$version|yes"
  "$version-1|$version|yes"
  "$version+1|$version|yes"
  "$version+b1|$version|yes"
  "$version+1+b2|$version|yes"
  "$version+deb12u1|$version|yes"
  "$version~rc1|$version|yes"
  "1:$version|$version|yes"
  "9.9.9|$version|no"
  "${version}1|$version|no"
  "$version.1|$version|no"
  "$version|$version.1|no"
  "$version+1|$version.1|no"
  "0.2.0+1|$version|no"
)
for row in "${rows[@]}"; do
  IFS='|' read -r entry project accepted <<<"$row"
  run_check "$entry" "$project"
  if [ "$accepted" = yes ]; then
    check_equal "changelog $entry, project $project: accepted" "$status|$output" \
      "0|debian/changelog: $( [ "$entry" = as-is ] && echo "$shipped" || echo "$entry"), for the project's version $project"
  else
    check_equal "changelog $entry, project $project: refused" "$status|$output" \
      "2|debian/changelog: the newest entry, $entry, is not for the project's version $project"
  fi
done
checks_summary "the Debian changelog against the project's version"

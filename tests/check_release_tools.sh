#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `make dist` checks its tools before it builds anything (tools/make-dist.sh
# --check), with a PATH that holds only some of them and a dpkg-query that
# knows only some packages:
#   - nothing missing: silent, status 0;
#   - some missing: status 1, each missing tool named with its package (an
#     alternative's presence, llvm-lipo-14 for llvm-lipo, counts), and one
#     command that installs exactly the packages missing, the arm64
#     architecture added first when an arm64 package is among them;
# and README.md's install line for `make dist` installs exactly the packages
# that check knows (the fresh-root check runs that line; what it lacks
# would stop `make dist` there).
#
#   check_release_tools.sh SOURCE-FOLDER
set -uo pipefail
source_dir=$1
. "$source_dir/tools/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

readme_packages=$(readme_block "make dist" "$source_dir/README.md" | tr -s ' \\\n' '\n' |
  sed -n '/^install$/,$p' | grep -v -e '^install$' -e '^-' -e '^$' | sort | xargs)
checked_packages=$("$source_dir/tools/make-dist.sh" --packages | tr ' ' '\n' | sort | xargs)
check_equal "README.md's install line for make dist: the packages make dist checks for" \
  "$readme_packages" "$checked_packages"

# fake_bin FOLDER INSTALLED-PACKAGES TOOL...: a PATH with the script's own
# needs (dirname, cat), the TOOLs as stubs, and a dpkg-query that reports
# only INSTALLED-PACKAGES (space-separated) installed.
fake_bin() {
  local bin=$1 installed=$2
  shift 2
  mkdir -p "$bin"
  ln -s "$(command -v dirname)" "$(command -v cat)" "$bin/"
  for tool in "$@"; do printf '#!/bin/sh\nexit 0\n' >"$bin/$tool"; done
  printf '#!/bin/sh\nfor name; do :; done\nfor p in %s; do [ "$name" = "$p" ] && { printf installed; exit 0; }; done\nexit 1\n' \
    "$installed" >"$bin/dpkg-query"
  chmod +x "$bin"/*
}
check_tools() { PATH=$1 "$(command -v bash)" "$source_dir/tools/make-dist.sh" --check 2>&1; }

every_tool=(cmake make g++ readelf strip git npm node python3 llvm-lipo llvm-objdump llvm-nm dpkg-buildpackage dh
  aarch64-linux-gnu-gcc aarch64-linux-gnu-strip)
fake_bin "$work/all" "build-essential libc6:arm64" "${every_tool[@]}"
output=$(check_tools "$work/all")
check_equal "every tool here: status, output" "$?|$output" "0|"

# Here: cmake, git, llvm-lipo-14 (the versioned name), the package
# libc6:arm64 but no cross compiler, neither build-essential nor its
# commands.
fake_bin "$work/some" "libc6:arm64" cmake git llvm-lipo-14
output=$(check_tools "$work/some")
check_equal "tools missing: status" "$?" 1
missing=$(sed -n 's/^  \(.*\) (package \([^)]*\)): .*/\1=\2/p' <<<"$output" | xargs)
check_equal "each missing tool named with its package" "$missing" \
  "make=build-essential g++=build-essential build-essential=build-essential readelf=build-essential strip=build-essential npm=npm node=npm python3=python3 llvm-objdump or llvm-objdump-14=llvm llvm-nm or llvm-nm-14=llvm dpkg-buildpackage=dpkg-dev dh=debhelper aarch64-linux-gnu-gcc=crossbuild-essential-arm64 aarch64-linux-gnu-strip=crossbuild-essential-arm64"
install=$(sed -n '/^Install them with:$/{n;s/^  //p}' <<<"$output")
check_equal "the command that installs them" "$install" \
  "sudo apt-get update && sudo apt-get install -y --no-install-recommends build-essential npm python3 llvm dpkg-dev debhelper crossbuild-essential-arm64"

# Only libc6:arm64 missing: the architecture added before the install.
fake_bin "$work/arm64" "build-essential" "${every_tool[@]}"
output=$(check_tools "$work/arm64")
status=$?
install=$(sed -n '/^Install them with:$/{n;s/^  //p}' <<<"$output")
check_equal "only libc6:arm64 missing: status, the command" "$status|$install" \
  "1|sudo dpkg --add-architecture arm64 && sudo apt-get update && sudo apt-get install -y --no-install-recommends libc6:arm64"
checks_summary "make dist's tools" || { echo "$output"; exit 1; }

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks a universal macOS launcher without a Mac: exactly an x86-64 and an
# arm64 slice, each a Mach-O executable for its architecture, linked against
# libSystem alone, importing only symbols that libSystem exports on the
# lowest macOS the build targets (11), for that architecture (from the SDK
# stubs Zig carries, tools/zig-toolchain.sh). tools/build-macos.sh runs it on
# what it builds, tools/check-dist.sh on the binary of the macOS tarball.
#
#   tools/check-macos-binary.sh BINARY
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib.sh
binary=$1
lowest=11
. tools/zig-toolchain.sh "x86_64-macos.$lowest.0" >/dev/null
tool() { command -v "$1" || command -v "$1-14"; }
objdump=$(tool llvm-objdump)
stubs=$(dirname "$zig")/lib/libc/darwin/libSystem.$lowest.tbd
status=0
archs=$("$(tool llvm-lipo)" -archs "$binary" | xargs)
[ "$archs" = "x86_64 arm64" ] || { echo "$binary: slices '$archs', not 'x86_64 arm64'"; exit 1; }
for arch in x86_64 arm64; do
  header=$("$objdump" --macho --arch="$arch" --private-header "$binary")
  magic=X86_64
  [ "$arch" = arm64 ] && magic=ARM64
  contains "$header" "MH_MAGIC_64 *$magic .* EXECUTE " ||
    { echo "$arch slice: not a Mach-O $arch executable"; echo "$header"; status=1; }
  dylibs=$("$objdump" --macho --arch="$arch" --dylibs-used "$binary" | tail -n +2 | awk '{print $1}')
  [ "$dylibs" = "/usr/lib/libSystem.B.dylib" ] || { echo "$arch slice links: $dylibs"; status=1; }
  mapfile -t imports < <("$(tool llvm-nm)" --arch="$arch" -u "$binary")
  missing=$(python3 tools/tbd-exports.py "$stubs" "$arch-macos" "${imports[@]}") || { echo "$missing"; exit 1; }
  if [ -n "$missing" ]; then
    echo "$arch slice imports what libSystem $lowest lacks: $(xargs <<<"$missing")"
    status=1
  else
    echo "$arch slice: Mach-O executable, libSystem only, ${#imports[@]} imports, all in libSystem $lowest"
  fi
done
[ $status -eq 0 ] && echo "macOS launcher: universal (x86_64, arm64), $(stat -c %s "$binary") bytes"
exit $status

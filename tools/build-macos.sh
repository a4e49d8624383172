#!/usr/bin/env bash
# Cross-builds the macOS (x86-64) launcher here, with Zig from the npm
# registry (tools/zig-toolchain.sh), and checks the result: a Mach-O x86-64
# executable whose only dynamic dependency is libSystem.
#
#   tools/build-macos.sh [build-folder]      (default: build-macos)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-macos}
. tools/zig-toolchain.sh x86_64-macos.11.0

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/zig.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVELQUIN_TESTS=OFF -DVELQUIN_WERROR=ON
cmake --build "$build" -j2

objdump=$(command -v llvm-objdump || command -v llvm-objdump-14)
binary=$build/velquin-daemon
header=$("$objdump" --macho --private-header "$binary")
echo "$header" | grep -q 'MH_MAGIC_64 *X86_64' || { echo "$binary: not a Mach-O x86-64 executable"; echo "$header"; exit 1; }
echo "$header" | grep -q ' EXECUTE ' || { echo "$binary: not an executable"; exit 1; }
dylibs=$("$objdump" --macho --dylibs-used "$binary" | tail -n +2 | awk '{print $1}')
echo "$binary links: $dylibs"
[ "$dylibs" = "/usr/lib/libSystem.B.dylib" ] || { echo "$binary: unexpected dynamic dependencies"; exit 1; }
echo "macOS launcher: Mach-O x86-64, libSystem only"

#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails unless the binary's only run-time needs are the C library (and, for
# a dynamically linked binary, the loader that the kernel starts anyway).
#   check_dependencies.sh BINARY [IMPORT_BUDGET [unoptimised]]
binary=$1
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed: $needed"
for library in $needed; do
  case $library in
    libc.so.*) ;;
    # glibc on AArch64 takes the stack protector's canary from the loader.
    ld-linux-aarch64.so.1) ;;
    *) echo "unexpected run-time dependency: $library"; exit 1 ;;
  esac
done
[ -n "$needed" ] || { echo "no libc found: readelf failed?"; exit 1; }
ldd "$binary" 2>/dev/null || true

# The oldest glibc it runs on, as README.md and the manual page state it:
# no symbol may ask for a newer version. (glibc 2.35 brought
# _dl_find_object, through which the linked-in unwinder finds unwind
# tables without allocating or locking.)
oldest_glibc=2.35
versions=$(readelf -V "$binary" | sed -n 's/.*Name: GLIBC_\([0-9.]*\) .*/\1/p' | sort -V)
if [ -n "$versions" ]; then
  newest=$(echo "$versions" | tail -n 1)
  echo "glibc versions asked for: $(echo "$versions" | xargs)"
  [ "$(printf '%s\n%s\n' "$newest" "$oldest_glibc" | sort -V | tail -n 1)" = "$oldest_glibc" ] ||
    { echo "asks for glibc $newest, newer than the $oldest_glibc that the documentation promises"; exit 1; }
fi

# With a second argument, also fails when the binary imports more functions
# than that. Every import is looked up at each start (the binary is bound
# immediately), about 650 instructions each: as much as all of the
# launcher's own work. New imports must be a decision, not an accident (a
# plain system call belongs behind syscall() in the Linux platform layer).
budget=$2
[ -n "$budget" ] || exit 0
imports=$(nm -D --undefined-only "$binary" | awk '{print $NF}')
count=$(echo "$imports" | grep -c .)
echo "imports ($count): $(echo "$imports" | xargs)"
# Without optimisation every small copy and fill becomes a call of memcpy
# or memset: the budget is for the optimised launcher that ships.
if [ "${3:-}" = unoptimised ]; then
  echo "SKIPPED: the launcher was built without optimisation (-O0): its imports are not the shipped launcher's"
  exit 0
fi
[ "$count" -le "$budget" ] || { echo "more than $budget imports: each one slows every start"; exit 1; }

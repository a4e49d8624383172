#!/bin/sh
# Fails unless the binary's only run-time needs are the C library (and, for
# a dynamically linked binary, the loader that the kernel starts anyway).
binary=$1
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed: $needed"
for library in $needed; do
  case $library in
    libc.so.*) ;;
    *) echo "unexpected run-time dependency: $library"; exit 1 ;;
  esac
done
[ -n "$needed" ] || { echo "no libc found: readelf failed?"; exit 1; }
ldd "$binary"

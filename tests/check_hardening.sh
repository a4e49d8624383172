#!/bin/sh
# Fails unless the binary carries every hardening the Linux build promises,
# read off the ELF file itself.
binary=$1
status=0
missing() { echo "missing: $1"; status=1; }

readelf -h "$binary" | grep -q 'Type: *DYN' || missing "position-independent executable (ELF type DYN)"
readelf -d "$binary" | grep -q 'FLAGS_1.*PIE' || missing "PIE flag"
readelf -lW "$binary" | grep -q 'GNU_RELRO' || missing "RELRO segment"
readelf -d "$binary" | grep -Eq '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW' || missing "BIND_NOW (full RELRO)"
[ "$(readelf -lW "$binary" | awk '$1 == "GNU_STACK" {print $7}')" = RW ] || missing "non-executable stack"
symbols=$(readelf --dyn-syms -W "$binary")
echo "$symbols" | grep -q '__stack_chk_fail' || missing "stack protector"
echo "$symbols" | grep -v '__stack_chk' | grep -Eq '__[a-z_]+_chk(@|$)' || missing "_FORTIFY_SOURCE (no fortified call)"
if [ "$(readelf -h "$binary" | awk '/Machine:/ {print $2}')" = "Advanced" ]; then
  objdump -d --disassemble=main "$binary" | grep -A1 '<main>:' | grep -q endbr64 ||
    missing "control-flow protection (no endbr64 at main)"
fi
[ $status -eq 0 ] && echo "hardened: PIE, full RELRO, BIND_NOW, NX stack, stack protector, fortify, CET"
exit $status

#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails unless the binary carries every hardening the Linux build promises,
# read off the ELF file itself.
#
#   check_hardening.sh BINARY COMPILE_COMMANDS_JSON
binary=$1
compile_commands=$2
status=0
missing() { echo "missing: $1"; status=1; }

readelf -h "$binary" | grep -q 'Type: *DYN' || missing "position-independent executable (ELF type DYN)"
readelf -d "$binary" | grep -q 'FLAGS_1.*PIE' || missing "PIE flag"
readelf -lW "$binary" | grep -q 'GNU_RELRO' || missing "RELRO segment"
readelf -d "$binary" | grep -Eq '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW' || missing "BIND_NOW (full RELRO)"
[ "$(readelf -lW "$binary" | awk '$1 == "GNU_STACK" {print $7}')" = RW ] || missing "non-executable stack"
symbols=$(readelf --dyn-syms -W "$binary")
echo "$symbols" | grep -q '__stack_chk_fail' || missing "stack protector"
# A fortified call shows as a __*_chk import; a binary whose every call is
# provably in bounds has none, and then only its compile commands can tell.
if ! echo "$symbols" | grep -v '__stack_chk' | grep -Eq '__[a-z_]+_chk(@|$)'; then
  grep -q -- '-D_FORTIFY_SOURCE=[23]' "$compile_commands" || missing "_FORTIFY_SOURCE"
fi
# Stack-clash probes show only in a frame larger than a page, which the
# launcher does not have: every one of its sources must have been compiled
# with them.
sources=$(cd "$(dirname "$0")/../src" && pwd)
unprobed=$(python3 -c '
import json, sys
for entry in json.load(open(sys.argv[1])):
    command = entry.get("command", " ".join(entry.get("arguments", [])))
    if entry["file"].startswith(sys.argv[2] + "/") and "-fstack-clash-protection" not in command:
        print(entry["file"])' "$compile_commands" "$sources")
[ -z "$unprobed" ] || missing "stack-clash protection in: $unprobed"
if [ "$(readelf -h "$binary" | awk '/Machine:/ {print $2}')" = "Advanced" ]; then
  objdump -d --disassemble=main "$binary" | grep -A1 '<main>:' | grep -q endbr64 ||
    missing "control-flow protection (no endbr64 at main)"
  # Marked for CET only when the C library's start files are too; Debian 12's
  # are not, so the landing pads are checked instead of the note.
fi
[ $status -eq 0 ] && echo "hardened: PIE, full RELRO, BIND_NOW, NX stack, stack protector, stack-clash protection, fortify, -fcf-protection"
exit $status

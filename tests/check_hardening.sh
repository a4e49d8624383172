#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails unless the launcher carries every hardening the Linux build
# promises. Most of it is read off the ELF file itself: position
# independence (type DYN, PIE flag), RELRO, immediate binding, the
# non-executable stack, the stack protector (its __stack_chk_fail import) and
# control-flow protection (the landing pad at main, x86-64). Two leave no
# trace in this binary and are read from the compile commands of its own
# sources: stack-clash protection and _FORTIFY_SOURCE, which must be at
# LEVEL (3 unless the builder's flags chose another), and is checked to be
# the level the C library's headers then apply. A build without
# optimisation fortifies nothing, whatever the level: then that check is
# skipped, saying so, once the rest has passed. The compile commands are
# read with python3 (VELQUIN_PYTHON3 names another); without it those two
# checks cannot be made, and the whole check is skipped, saying so, once the
# rest has passed: never reported as hardened.
#
#   check_hardening.sh BINARY COMPILE_COMMANDS_JSON [LEVEL]
binary=$1
compile_commands=$2
expected=${3:-3}
python=${VELQUIN_PYTHON3:-python3}
status=0
missing() { echo "missing: $1"; status=1; }
# has TEXT ERE: TEXT has a line that matches. Without -q, grep reads all of
# it, so printf never writes into a closed pipe.
has() { printf '%s\n' "$1" | grep -E -- "$2" >/dev/null; }

header=$(readelf -h "$binary") || missing "an ELF file to read"
dynamic=$(readelf -d "$binary")
segments=$(readelf -lW "$binary")
has "$header" 'Type: *DYN' || missing "position-independent executable (ELF type DYN)"
has "$dynamic" 'FLAGS_1.*PIE' || missing "PIE flag"
has "$segments" 'GNU_RELRO' || missing "RELRO segment"
has "$dynamic" '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW' || missing "BIND_NOW (full RELRO)"
[ "$(printf '%s\n' "$segments" | awk '$1 == "GNU_STACK" {print $7}')" = RW ] || missing "non-executable stack"
symbols=$(readelf --dyn-syms -W "$binary")
has "$symbols" '__stack_chk_fail' || missing "stack protector"
if [ "$(printf '%s\n' "$header" | awk '/Machine:/ {print $2}')" = "Advanced" ]; then
  disassembly=$(objdump -d --disassemble=main "$binary")
  [ "$(printf '%s\n' "$disassembly" | grep -A1 '<main>:' | awk 'NR == 2 && /endbr64/ {print "yes"}')" = yes ] ||
    missing "control-flow protection (no endbr64 at main)"
  # Marked for CET only when the C library's start files are too; Debian 12's
  # are not, so the landing pads are checked instead of the note.
fi
if ! command -v "$python" >/dev/null 2>&1; then
  [ $status -eq 0 ] || exit 1
  echo "hardened: PIE, full RELRO, BIND_NOW, NX stack, stack protector, -fcf-protection (ELF)"
  echo "SKIPPED: $python is missing, so the compile commands were not read: stack-clash protection and _FORTIFY_SOURCE not checked"
  exit 77
fi
# Level 3 cannot be told from the binary: a fortified call imports the same
# __*_chk function at level 2 (only the sizes it is given differ), and a
# binary whose every call is provably in bounds imports none. So each of
# the launcher's own sources must have been compiled with level 3 as the
# last word on _FORTIFY_SOURCE (a later -U or -D undoes an earlier one) and
# optimised (without optimisation the headers fortify nothing); then the
# compiler, asked with main.cpp's own flags, must show glibc's headers
# applying level 3 (an older glibc quietly applies 2).
sources=$(cd "$(dirname "$0")/../src" && pwd)
fortify=$("$python" - "$compile_commands" "$sources" "$expected" <<'PY'
import json, os, shlex, subprocess, sys, tempfile
entries = [e for e in json.load(open(sys.argv[1])) if e["file"].startswith(sys.argv[2] + "/")]
expected = None if sys.argv[3] == "0" else sys.argv[3]
if not entries:
    print("no compile command for the launcher's sources")
def words(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
def preprocessor_words(argv):
    # -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3 passes each word on as given.
    for word in argv:
        if word.startswith("-Wp,"):
            yield from word[4:].split(",")
        else:
            yield word
unoptimised = 0
for entry in entries:
    level, optimised, argv = None, False, list(preprocessor_words(words(entry)))
    for i, word in enumerate(argv):
        if word == "-D" and i + 1 < len(argv):
            word = "-D" + argv[i + 1]
        elif word == "-U" and i + 1 < len(argv):
            word = "-U" + argv[i + 1]
        if word == "-U_FORTIFY_SOURCE":
            level = None
        elif word == "-D_FORTIFY_SOURCE":
            level = "1"
        elif word.startswith("-D_FORTIFY_SOURCE="):
            level = word.split("=", 1)[1]
        elif word.startswith("-O"):
            optimised = word != "-O0"
    if not optimised:
        unoptimised += 1
    elif level != expected:
        print(f"{os.path.relpath(entry['file'], sys.argv[2])}: _FORTIFY_SOURCE={level}, not {expected}")
if entries and unoptimised == len(entries):
    print("UNOPTIMISED")
elif unoptimised:
    print(f"{unoptimised} of the launcher's sources not optimised")
main = [e for e in entries if e["file"].endswith("/main.cpp")]
if main and unoptimised == 0:
    argv, skip = [], False
    for i, word in enumerate(words(main[0])):
        if skip:
            skip = False
        elif word in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif word in ("-c", "-MD", "-MMD") or word == main[0]["file"]:
            pass
        else:
            argv.append(word)
    with tempfile.NamedTemporaryFile("w", suffix=".cpp") as probe:
        probe.write("#include <string.h>\n")
        probe.flush()
        macros = subprocess.run(argv + ["-E", "-dM", probe.name], capture_output=True, text=True,
                                cwd=main[0].get("directory", "."))
    if macros.returncode != 0:
        print("the compiler could not be asked: " + " ".join(macros.stderr.split()[-20:]))
    elif "#define __GLIBC__ " in macros.stdout and expected and f"#define __USE_FORTIFY_LEVEL {expected}" not in macros.stdout:
        level = [l for l in macros.stdout.splitlines() if l.startswith("#define __USE_FORTIFY_LEVEL ")]
        print("glibc's headers apply " + (level[0].split()[-1] if level else "no") + f" fortification level, not {expected}")
PY
) || missing "_FORTIFY_SOURCE=$expected: the compile commands could not be read: $fortify"
unoptimised=no
if [ "$fortify" = UNOPTIMISED ]; then
  unoptimised=yes
elif [ -n "$fortify" ]; then
  missing "_FORTIFY_SOURCE=$expected: $fortify"
fi
# Stack-clash probes show only in a frame larger than a page, which the
# launcher does not have: every one of its sources must have been compiled
# with them.
unprobed=$("$python" -c '
import json, sys
for entry in json.load(open(sys.argv[1])):
    command = entry.get("command", " ".join(entry.get("arguments", [])))
    if entry["file"].startswith(sys.argv[2] + "/") and "-fstack-clash-protection" not in command:
        print(entry["file"])' "$compile_commands" "$sources") ||
  missing "stack-clash protection: the compile commands could not be read"
[ -z "$unprobed" ] || missing "stack-clash protection in: $unprobed"
if [ $status -eq 0 ] && [ $unoptimised = yes ]; then
  echo "hardened: PIE, full RELRO, BIND_NOW, NX stack, stack protector, -fcf-protection (ELF); stack-clash protection (compile commands)"
  echo "SKIPPED: the launcher was built without optimisation (-O0), under which the C library's headers fortify nothing: _FORTIFY_SOURCE not checked"
  exit 0
fi
[ $status -eq 0 ] && echo "hardened: PIE, full RELRO, BIND_NOW, NX stack, stack protector, -fcf-protection (ELF); stack-clash protection, _FORTIFY_SOURCE=$expected (compile commands)"
exit $status

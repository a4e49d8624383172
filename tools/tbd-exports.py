#!/usr/bin/env python3
"""Prints each of SYMBOLS that the text stub (.tbd, version 4) does not export
for TARGET (e.g. arm64-macos), one a line; nothing when all are exported.

  tbd-exports.py STUB.tbd TARGET SYMBOL...

The stub's `exports` and `reexports` blocks each name their targets and list
`symbols`, `weak-symbols` and `thread-local-symbols` in flow sequences that
may run over several lines. Only the standard library is used, so the parser
knows just that much YAML.
"""
import re
import sys


def exported(text, target):
    names = set()
    in_exports = False
    block_targets = []
    collecting = None
    for line in text.splitlines():
        if re.match(r"^[a-z-]+:", line):
            in_exports = line.startswith(("exports:", "reexports:"))
            collecting = None
            continue
        if not in_exports:
            continue
        stripped = line.strip()
        match = re.match(r"-?\s*targets:\s*\[(.*)\]", stripped)
        if match:
            block_targets = [t.strip() for t in match.group(1).split(",")]
            collecting = None
            continue
        match = re.match(r"(symbols|weak-symbols|thread-local-symbols):\s*\[(.*)", stripped)
        if match:
            collecting = target in block_targets
            stripped = match.group(2)
        elif collecting is None:
            continue
        if collecting:
            for name in stripped.rstrip("]").split(","):
                name = name.strip().strip("'\"")
                if name:
                    names.add(name)
        if stripped.endswith("]"):
            collecting = None
    return names


def main():
    stub, target, symbols = sys.argv[1], sys.argv[2], sys.argv[3:]
    names = exported(open(stub).read(), target)
    if not names:
        sys.exit(f"{stub}: no exports for {target}")
    missing = [s for s in symbols if s not in names]
    print("\n".join(missing))


main()

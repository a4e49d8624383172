#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints each of SYMBOLS that the text stub (.tbd, version 4) does not export
for TARGET (e.g. arm64-macos), one a line; nothing when all are exported.

  tbd-exports.py STUB.tbd TARGET SYMBOL...

The stub's `exports` and `reexports` sections hold blocks that name their
`targets` and list `symbols`, `weak-symbols` and `thread-local-symbols`, all
in flow sequences that may run over several lines. Only the standard library
is used, so the parser knows just that much YAML.
"""
import re
import sys


def exported(text, target):
    names = set()
    # Top-level keys start a line; only exports and reexports list symbols.
    sections = re.split(r"^(?=[a-z-]+:|---)", text, flags=re.M)
    for section in sections:
        if not section.startswith(("exports:", "reexports:")):
            continue
        targets = []
        for key, items in re.findall(r"([a-z-]+):\s*\[([^\]]*)\]", section):
            values = [v.strip().strip("'\"") for v in items.replace("\n", " ").split(",")]
            if key == "targets":
                targets = values
            elif key in ("symbols", "weak-symbols", "thread-local-symbols") and target in targets:
                names.update(v for v in values if v)
    return names


def main():
    stub, target, symbols = sys.argv[1], sys.argv[2], sys.argv[3:]
    names = exported(open(stub).read(), target)
    if not names:
        sys.exit(f"{stub}: no exports for {target}")
    missing = [s for s in symbols if s not in names]
    print("\n".join(missing))


main()

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Prints each GoogleTest test of the last ctest run in BUILD that skipped
# itself, with the reason it gave (the text between its "Skipped" line and
# "[  SKIPPED ]", or a script's "SKIPPED: " line): ctest itself only says
# "Skipped". (A script that exits 77 is logged like a test that passed, so
# it cannot be told here.)
#
#   tools/skipped-tests.py BUILD
import re
import sys

try:
    log = open(f"{sys.argv[1]}/Testing/Temporary/LastTest.log", encoding="utf-8", errors="replace").read()
except OSError:
    sys.exit(0)
skipped = []
for block in re.split(r"\n(?=\d+/\d+ Testing: )", log):
    name = re.search(r"^\d+/\d+ Test: (.*)$", block, re.M)
    reason_line = re.search(r"^Test Pass Reason:\n(.*)$", block, re.M)
    if not name or not reason_line or not reason_line.group(1).startswith("Skip regular expression"):
        continue
    output = block.split("<end of output>")[0]
    gtest = re.search(r": Skipped\n(.*?)\n\[  SKIPPED \]", output, re.S)
    script = re.search(r"^SKIPPED: (.*)$", output, re.M)
    reason = " ".join(gtest.group(1).split()) if gtest else script.group(1) if script else ""
    skipped.append((name.group(1), reason or "no reason given"))
if skipped:
    print(f"skipped ({len(skipped)}):")
    for name, reason in skipped:
        print(f"  {name}: {reason}")

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Prints each test of a ctest run that was skipped, with the reason it gave:
# a GoogleTest test's text between "Skipped" and "[  SKIPPED ]", a script's
# "SKIPPED: " line, else ctest's own (the exit status it skipped on). ctest
# itself only says "Skipped". The run's JUnit record (ctest --output-junit)
# marks every skip, by exit status and by output alike, so the list is
# ctest's own "did not run" list.
#
#   tools/skipped-tests.py RESULTS.xml
import re
import sys
import xml.etree.ElementTree as ElementTree

try:
    cases = ElementTree.parse(sys.argv[1]).getroot().iter("testcase")
except (OSError, ElementTree.ParseError) as error:
    print(f"the skipped tests cannot be listed: {error}")
    sys.exit(0)
skipped = []
for case in cases:
    mark = case.find("skipped")
    if mark is None:
        continue
    output = case.findtext("system-out") or ""
    gtest = re.search(r": Skipped\n(.*?)\n\[  SKIPPED \]", output, re.S)
    script = re.search(r"^SKIPPED: (.*)$", output, re.M)
    if gtest:
        reason = " ".join(gtest.group(1).split())
    elif script:
        reason = script.group(1)
    else:
        reason = ""
    if not reason:
        reason = f"no reason given ({mark.get('message') or 'skipped'})"
    skipped.append((case.get("name"), reason))
if skipped:
    print(f"skipped ({len(skipped)}):")
    for name, reason in skipped:
        print(f"  {name}: {reason}")

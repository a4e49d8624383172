#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes utf8_corpus.tsv: byte strings with what an independent decoder
(Python's own UTF-8 codec) says of them.

Each line: the input in hex, 1 if it is well-formed UTF-8 ('strict' decoding
succeeds) else 0, and in hex the display form: the input decoded with
'replace' (one U+FFFD per maximal ill-formed subpart) and encoded again.
An empty input is written as "-".

Run it again only to change the corpus: python3 tests/data/make_utf8_corpus.py
"""
import os
import random

# The worked example of U+FFFD substitution in the Unicode Standard,
# chapter 3: if the codec disagreed with it, the corpus would be worthless.
EXAMPLE = bytes.fromhex("61F18080E180C262806380BF64")
assert EXAMPLE.decode("utf-8", "replace") == "a\ufffd\ufffd\ufffdb\ufffdc\ufffd\ufffdd"

# Values around every boundary of the well-formed byte ranges.
EDGES = [0x00, 0x2F, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
         0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF]
FEW_EDGES = [0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC2, 0xFF]


def cases():
    yield b""
    yield EXAMPLE
    for a in range(256):
        yield bytes([a])
    for a in range(0x80, 0x100):
        for b in EDGES:
            yield bytes([a, b])
    for a in range(0xE0, 0xF5):
        for b in EDGES:
            for c in EDGES:
                yield bytes([a, b, c])
    for a in range(0xF0, 0xF5):
        for b in FEW_EDGES:
            for c in FEW_EDGES:
                for d in FEW_EDGES:
                    yield bytes([a, b, c, d])
    rng = random.Random(20261213)
    alphabet = EDGES + [0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98]
    for _ in range(4000):
        yield bytes(rng.choice(alphabet) for _ in range(rng.randint(1, 14)))


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "utf8_corpus.tsv")
    seen = set()
    with open(out, "w") as f:
        for data in cases():
            if data in seen:
                continue
            seen.add(data)
            try:
                data.decode("utf-8", "strict")
                well_formed = 1
            except UnicodeDecodeError:
                well_formed = 0
            shown = data.decode("utf-8", "replace").encode("utf-8")
            f.write(f"{data.hex() or '-'}\t{well_formed}\t{shown.hex() or '-'}\n")


if __name__ == "__main__":
    main()

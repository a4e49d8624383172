// SPDX-License-Identifier: MIT
// Compiled to an object file, the first input of the symbol reader's fuzz
// target: a small ELF file with a symbol table and a few functions, from
// which the fuzzer varies what a file on disk may hold.
int seed_first(int value) { return value + 1; }
int seed_second(int value) { return seed_first(value) * 2; }
static int seed_local(int value) { return value - 3; }
int seed_third(int value) { return seed_local(value) ^ 5; }

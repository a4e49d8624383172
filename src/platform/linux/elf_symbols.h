// SPDX-License-Identifier: MIT
// Reading a function's name from an ELF file's symbol table, the part of
// naming a frame that reads outside input: shared by symbols.cpp and the
// reader's fuzz target.
#pragma once

#include <elf.h>
#include <stdint.h>

namespace velquin::platform::linux_detail {

// Where a file's symbol table and its names are.
struct symbol_tables {
  Elf64_Shdr symbols;
  Elf64_Shdr names;
};

// Reads the headers of the file open as `fd`: an ELF file of this machine's
// class, byte order and processor, with a symbol table (the full one where
// there is one, else the exported names) and the names it links to, its
// sections counted in e_shnum or, where they are too many for it, in the
// first section's size (of those, the first 2^20 are looked at). False for
// anything else, or a file that ends too soon.
// Async-signal-safe: pread into fixed storage only; no allocation, no lock.
bool read_symbol_tables(int fd, symbol_tables* out);

// The function symbol of `tables` that covers `target` (an address as the
// file's own tables give it) and starts nearest to it, its start in *start;
// null when there is none in the first 16 MiB of the table, or its name
// does not end inside the names' section. The name stays valid until the
// next call; calls must not overlap (a report holds the report lock).
// Async-signal-safe: pread into fixed storage only; no allocation, no lock.
const char* find_function_symbol(int fd, const symbol_tables& tables, uintptr_t target, uintptr_t* start);

}  // namespace velquin::platform::linux_detail

// SPDX-License-Identifier: MIT
// Any file, as the report's symbol reader meets a library or a program on
// disk: reading its headers and looking up functions never crashes or
// hangs, and a name found is one that ends inside the file's string table
// for the symbols, at a symbol whose start is at or below the address.
#include <elf.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "check.h"
#include "platform/linux/elf_symbols.h"

using namespace velquin::platform::linux_detail;

namespace {

// Whether `name` and its terminating zero lie in data[low, high).
bool ends_inside(const unsigned char* data, uint64_t low, uint64_t high, const char* name) {
  size_t length = strlen(name);
  for (uint64_t at = low; at + length < high; ++at)
    if (memcmp(data + at, name, length) == 0 && data[at + length] == '\0') return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  static int fd = memfd_create("elf", 0);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  symbol_tables tables;
  if (!read_symbol_tables(fd, &tables)) return 0;
  // The reader refuses sections whose end a file offset cannot reach.
  FUZZ_CHECK(tables.names.sh_offset <= INT64_MAX && tables.names.sh_size <= INT64_MAX - tables.names.sh_offset);
  uint64_t low = std::min<uint64_t>(tables.names.sh_offset, size);
  uint64_t high = std::min<uint64_t>(tables.names.sh_offset + tables.names.sh_size, size);
  // Addresses inside the first symbols the file holds, where a lookup finds
  // something, and one from the input itself.
  uintptr_t targets[17] = {};
  int count = 0;
  for (uint64_t i = 0; i < 16; ++i) {
    uint64_t at = tables.symbols.sh_offset + i * sizeof(Elf64_Sym);
    if (at + sizeof(Elf64_Sym) > size || at < tables.symbols.sh_offset) break;
    Elf64_Sym symbol;
    memcpy(&symbol, data + at, sizeof symbol);
    targets[count++] = symbol.st_value + symbol.st_size / 2;
  }
  if (size >= 8) memcpy(&targets[count++], data, 8);
  for (int i = 0; i < count; ++i) {
    uintptr_t start = 0;
    const char* name = find_function_symbol(fd, tables, targets[i], &start);
    if (name == nullptr) continue;
    FUZZ_CHECK(strlen(name) < 1024);
    FUZZ_CHECK(start <= targets[i]);
    FUZZ_CHECK(ends_inside(data, low, high, name));
  }
  return 0;
}

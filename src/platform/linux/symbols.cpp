// SPDX-License-Identifier: MIT
// Linux: naming the frames of a backtrace.
//
// The C library says which loaded file an address lies in (c_library.h).
// The function's name comes from that file's own symbol table (.symtab,
// present unless the file was stripped; else .dynsym, the names it
// exports), read from the file with pread into fixed buffers: a backtrace
// names its frames with memory exhausted, no new mapping, and little stack.
// A report holds the report lock while it names frames, so the buffers are
// never shared.
#include <elf.h>
#include <errno.h>

#include "platform/linux/c_library.h"
#include "platform/linux/kernel.h"
#include "platform/platform.h"

namespace velquin::platform {

namespace {

using linux_detail::copy_memory;

// The file read last, kept open for the next frame: frames come from a few
// files, one after another.
struct open_file {
  const char* path;  // as looked up; compared by pointer only
  int fd;
};
open_file last_file{nullptr, -1};

int open_for_reading(const char* path) {
  if (last_file.path == path) return last_file.fd;
  if (last_file.fd >= 0) kernel::close(last_file.fd);
  last_file = {path, kernel::open(path, O_RDONLY | O_CLOEXEC)};
  return last_file.fd;
}

// Reads up to `size` bytes at `offset`: how many it read, short only at the
// end of the file; -1 on failure.
ssize_t read_at(int fd, void* buffer, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t count = kernel::pread(fd, static_cast<unsigned char*>(buffer) + done, size - done,
                                  static_cast<off_t>(offset + done));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return -1;
    if (count == 0) break;
    done += static_cast<size_t>(count);
  }
  return static_cast<ssize_t>(done);
}

bool read_exactly(int fd, void* buffer, size_t size, uint64_t offset) {
  return read_at(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

// Symbols are read a few dozen at a time; the name found is kept here until
// the next lookup.
Elf64_Sym symbol_chunk[128];
char name_found[1024];

// The function symbol of the file's symbol table that covers `target` (an
// address as the file's own tables give it); its start in *start. Null when
// there is none, or the file cannot be read.
const char* find_function_symbol(const char* path, uintptr_t target, uintptr_t* start) {
  int fd = open_for_reading(path);
  if (fd < 0) return nullptr;
  Elf64_Ehdr header;
  if (!read_exactly(fd, &header, sizeof header, 0)) return nullptr;
  if (header.e_ident[EI_MAG0] != ELFMAG0 || header.e_ident[EI_MAG1] != ELFMAG1 ||
      header.e_ident[EI_MAG2] != ELFMAG2 || header.e_ident[EI_MAG3] != ELFMAG3 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr))
    return nullptr;
  // The full symbol table where there is one, else the exported names.
  Elf64_Shdr symbols{};
  for (unsigned i = 0; i < header.e_shnum && symbols.sh_type != SHT_SYMTAB; ++i) {
    Elf64_Shdr section;
    if (!read_exactly(fd, &section, sizeof section, header.e_shoff + uint64_t{i} * sizeof section)) return nullptr;
    if (section.sh_type == SHT_SYMTAB || (section.sh_type == SHT_DYNSYM && symbols.sh_type == SHT_NULL))
      symbols = section;
  }
  Elf64_Shdr names;
  if (symbols.sh_type == SHT_NULL || symbols.sh_link >= header.e_shnum ||
      !read_exactly(fd, &names, sizeof names, header.e_shoff + uint64_t{symbols.sh_link} * sizeof names))
    return nullptr;
  size_t total = symbols.sh_size / sizeof(Elf64_Sym);
  for (size_t first = 0; first < total; first += sizeof symbol_chunk / sizeof symbol_chunk[0]) {
    size_t wanted = total - first < sizeof symbol_chunk / sizeof symbol_chunk[0] ? total - first
                                                                                 : sizeof symbol_chunk / sizeof symbol_chunk[0];
    ssize_t got = read_at(fd, symbol_chunk, wanted * sizeof(Elf64_Sym), symbols.sh_offset + first * sizeof(Elf64_Sym));
    if (got < 0) return nullptr;
    size_t count = static_cast<size_t>(got) / sizeof(Elf64_Sym);
    for (size_t i = 0; i < count; ++i) {
      const Elf64_Sym& symbol = symbol_chunk[i];
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF) continue;
      if (target < symbol.st_value || target - symbol.st_value >= symbol.st_size) continue;
      if (symbol.st_name >= names.sh_size) return nullptr;
      // The name must end inside its section, and fit here.
      uint64_t room = names.sh_size - symbol.st_name;
      size_t length = room < sizeof name_found ? static_cast<size_t>(room) : sizeof name_found;
      ssize_t read = read_at(fd, name_found, length, names.sh_offset + symbol.st_name);
      if (read <= 0) return nullptr;
      size_t end = 0;
      while (end < static_cast<size_t>(read) && name_found[end] != '\0') ++end;
      if (end == static_cast<size_t>(read)) return nullptr;
      *start = symbol.st_value;
      return name_found;
    }
    if (count < wanted) break;
  }
  return nullptr;
}

}  // namespace

bool describe_address(const void* address, frame_description* out) {
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  linux_detail::loaded_file file;
  if (!linux_detail::find_loaded_file(at, &file)) return false;
  out->module_base = file.base;
  out->symbol = nullptr;
  out->symbol_address = 0;
  // The main program has no name of its own in the loader's list: it is
  // named by argument 0, as the loader's dladdr names it, and read through
  // /proc/self/exe (argument 0 need not be a path to it).
  const char* path = file.name;
  if (file.name[0] == '\0') {
    char** arguments = *argument_vector();
    out->module = *argument_count() > 0 && arguments != nullptr ? arguments[0] : nullptr;
    path = "/proc/self/exe";
  } else {
    out->module = file.name;
  }
  uintptr_t start = 0;
  out->symbol = find_function_symbol(path, at - file.bias, &start);
  if (out->symbol != nullptr) out->symbol_address = start + file.bias;
  return true;
}

}  // namespace velquin::platform

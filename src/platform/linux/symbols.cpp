// SPDX-License-Identifier: MIT
// Linux: naming the frames of a backtrace.
//
// The loader (dladdr) knows which file an address lies in, and the names the
// file exports. The launcher's own functions are not exported, so their
// names come from the file's own symbol table (.symtab), read from the file
// itself. A static program has no loader to ask (musl's dladdr then knows
// nothing): the program's own segments tell whether the address is its own.
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>

#include "platform/linux/c_library.h"
#include "platform/linux/kernel.h"
#include "platform/platform.h"

namespace velquin::platform {

namespace {

using linux_detail::copy_memory;

// A symbol table read from an ELF file mapped whole, kept for the next frame:
// frames come from a few files, one after another.
struct mapped_file {
  const char* path;  // as looked up; compared by pointer only
  const unsigned char* data;
  size_t size;
};
mapped_file last_file;

const unsigned char* map_file(const char* path, size_t* size) {
  if (last_file.path == path) {
    *size = last_file.size;
    return last_file.data;
  }
  int fd = kernel::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  void* data = MAP_FAILED;
  if (kernel::fstat(fd, &status) == 0 && status.st_size > 0)
    data = kernel::mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  kernel::close(fd);
  if (data == MAP_FAILED) return nullptr;
  if (last_file.data != nullptr) kernel::munmap(const_cast<unsigned char*>(last_file.data), last_file.size);
  last_file = {path, static_cast<const unsigned char*>(data), static_cast<size_t>(status.st_size)};
  *size = last_file.size;
  return last_file.data;
}

bool within(size_t offset, size_t length, size_t size) { return offset <= size && length <= size - offset; }

// The function symbol of the file's own symbol table (.symtab, present unless
// the file was stripped) that covers `target`; null when there is none.
const char* find_function_symbol(const char* path, uintptr_t offset, uintptr_t address, uintptr_t* start) {
  size_t size = 0;
  const unsigned char* file = map_file(path, &size);
  if (file == nullptr || size < sizeof(Elf64_Ehdr)) return nullptr;
  Elf64_Ehdr header;
  copy_memory(&header, file, sizeof header);
  if (header.e_ident[EI_MAG0] != ELFMAG0 || header.e_ident[EI_MAG1] != ELFMAG1 ||
      header.e_ident[EI_MAG2] != ELFMAG2 || header.e_ident[EI_MAG3] != ELFMAG3 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      !within(header.e_shoff, size_t{header.e_shnum} * sizeof(Elf64_Shdr), size))
    return nullptr;
  // Executables that are not position-independent hold absolute addresses.
  uintptr_t target = header.e_type == ET_EXEC ? address : offset;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr symbols, names;
    copy_memory(&symbols, file + header.e_shoff + i * sizeof(Elf64_Shdr), sizeof symbols);
    if (symbols.sh_type != SHT_SYMTAB || symbols.sh_link >= header.e_shnum) continue;
    copy_memory(&names, file + header.e_shoff + symbols.sh_link * sizeof(Elf64_Shdr), sizeof names);
    if (!within(symbols.sh_offset, symbols.sh_size, size) || !within(names.sh_offset, names.sh_size, size)) continue;
    for (size_t at = 0; at + sizeof(Elf64_Sym) <= symbols.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      copy_memory(&symbol, file + symbols.sh_offset + at, sizeof symbol);
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF) continue;
      if (target < symbol.st_value || target - symbol.st_value >= symbol.st_size) continue;
      if (symbol.st_name >= names.sh_size) return nullptr;
      const char* name = reinterpret_cast<const char*>(file + names.sh_offset + symbol.st_name);
      // The name must end inside its section.
      size_t room = names.sh_size - symbol.st_name;
      size_t length = 0;
      while (length < room && name[length] != '\0') ++length;
      if (length == room) return nullptr;
      *start = address - (target - symbol.st_value);
      return name;
    }
  }
  return nullptr;
}

}  // namespace

bool describe_address(const void* address, frame_description* out) {
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  bool is_own = false;
  Dl_info info{};
  if (dladdr(address, &info) != 0) {
    out->module = info.dli_fname;
    out->module_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    out->symbol = info.dli_sname;
    out->symbol_address = reinterpret_cast<uintptr_t>(info.dli_saddr);
    if (out->symbol != nullptr) return true;
    Dl_info own{};
    is_own = dladdr(reinterpret_cast<const void*>(&describe_address), &own) != 0 &&
                    own.dli_fbase == info.dli_fbase;
  } else {
    // No loader to ask: the address is described only if it lies in the
    // launcher's own file, named the way the loader names it, by argument 0.
    uintptr_t base = 0;
    if (!linux_detail::find_own_image(at, &base)) return false;
    is_own = true;
    char** arguments = *argument_vector();
    out->module = *argument_count() > 0 && arguments != nullptr ? arguments[0] : nullptr;
    out->module_base = base;
    out->symbol = nullptr;
    out->symbol_address = 0;
  }
  // The loader knows exported names only; the file's own symbol table knows
  // the rest. The launcher's own file is read through /proc/self/exe: the
  // loader names it by how it was started, which need not be a path.
  const char* path = is_own ? "/proc/self/exe" : out->module;
  if (path != nullptr) out->symbol = find_function_symbol(path, at - out->module_base, at, &out->symbol_address);
  return true;
}

}  // namespace velquin::platform

// SPDX-License-Identifier: MIT
// The C-library-specific needs of the Linux layer with nothing but POSIX: for
// musl and any C library other than glibc.
#include <link.h>
#include <sys/auxv.h>

#include "platform/linux/c_library.h"

namespace velquin::platform::linux_detail {

void make_signal_set_of(sigset_t* set, int signal_number) {
  sigemptyset(set);
  sigaddset(set, signal_number);
}

namespace {

struct file_search {
  uintptr_t address;
  bool found;
  loaded_file file;
};

bool segments_hold(const dl_phdr_info* info, uintptr_t address) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (address >= start && address - start < segment.p_memsz) return true;
  }
  return false;
}

// Stops at the loaded file whose segments hold the address.
int find_file(dl_phdr_info* info, size_t, void* argument) {
  auto* search = static_cast<file_search*>(argument);
  if (!segments_hold(info, search->address)) return 0;
  search->found = true;
  // The file's first byte lies where its lowest segment's page begins, moved
  // by the load bias (which is all of it for a position-independent file).
  uintptr_t lowest = UINTPTR_MAX;
  // A readable segment that maps the file from its first byte, there.
  uintptr_t first_byte = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    if (segment.p_vaddr - segment.p_offset < lowest) lowest = segment.p_vaddr - segment.p_offset;
    if (segment.p_offset == 0 && (segment.p_flags & PF_R) != 0) first_byte = segment.p_vaddr;
  }
  bool header_mapped = lowest != UINTPTR_MAX && first_byte == lowest;
  // The main program is the file whose program headers the kernel passed.
  // Its name here is the C library's choice (a static musl program calls it
  // "/proc/self/exe"); the report names it by argument 0, as with glibc.
  bool main_program = reinterpret_cast<uintptr_t>(info->dlpi_phdr) == getauxval(AT_PHDR);
  search->file.name = main_program || info->dlpi_name == nullptr ? "" : info->dlpi_name;
  search->file.base = info->dlpi_addr + (lowest == UINTPTR_MAX ? 0 : lowest);
  search->file.bias = info->dlpi_addr;
  search->file.header_mapped = header_mapped;
  return 1;
}

}  // namespace

// musl's list of loaded files; a static program's holds the program alone.
bool find_loaded_file(uintptr_t address, loaded_file* out) {
  file_search search{address, false, {}};
  dl_iterate_phdr(find_file, &search);
  if (!search.found) return false;
  *out = search.file;
  return true;
}

}  // namespace velquin::platform::linux_detail

// SPDX-License-Identifier: MIT
// The C-library-specific needs of the Linux layer with nothing but POSIX: for
// musl and any C library other than glibc.
#include <link.h>

#include "platform/linux/c_library.h"

namespace velquin::platform::linux_detail {

void make_signal_set_of(sigset_t* set, int signal_number) {
  sigemptyset(set);
  sigaddset(set, signal_number);
}

namespace {

struct image_search {
  uintptr_t address;
  uintptr_t own_address;  // an address in the launcher's own code
  bool found;
  bool is_own;
  uintptr_t base;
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
int find_image(dl_phdr_info* info, size_t, void* argument) {
  auto* search = static_cast<image_search*>(argument);
  if (!segments_hold(info, search->address)) return 0;
  search->found = true;
  search->is_own = segments_hold(info, search->own_address);
  // The file's first byte lies where its lowest segment's page begins, moved
  // by the load bias (which is all of it for a position-independent file).
  uintptr_t lowest = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_LOAD && segment.p_vaddr - segment.p_offset < lowest)
      lowest = segment.p_vaddr - segment.p_offset;
  }
  search->base = info->dlpi_addr + (lowest == UINTPTR_MAX ? 0 : lowest);
  return 1;
}

}  // namespace

bool find_own_image(uintptr_t address, uintptr_t* base) {
  image_search search{address, reinterpret_cast<uintptr_t>(&find_own_image), false, false, 0};
  dl_iterate_phdr(find_image, &search);
  if (!search.found || !search.is_own) return false;
  *base = search.base;
  return true;
}

}  // namespace velquin::platform::linux_detail

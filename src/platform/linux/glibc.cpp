// SPDX-License-Identifier: MIT
// The C-library-specific needs of the Linux layer, with glibc's own forms.
#include <dlfcn.h>
#include <link.h>

#if !__GLIBC_PREREQ(2, 35)
#error "velquin-daemon needs glibc 2.35 or later (_dl_find_object)"
#endif

#include "platform/linux/c_library.h"
#include "platform/platform.h"

namespace velquin::platform::linux_detail {

// Written into glibc's mask directly (its layout is glibc's ABI): sigemptyset
// and sigaddset would be two more symbol lookups at every start, 2,391
// instructions or 1.9% of the launcher's start-up (bench/README.md).
void make_signal_set_of(sigset_t* set, int signal_number) {
  constexpr unsigned bits = 8 * sizeof set->__val[0];
  for (auto& word : set->__val) word = 0;
  set->__val[(signal_number - 1) / bits] = 1UL << ((signal_number - 1) % bits);
}

// The loader's own lock-free table of loaded files, which the unwinder asks
// too. (dladdr would take the loader's lock, and its first call binds a
// function of the loader lazily, through a trampoline that saves the whole
// vector register state on the stack: several KiB on a processor with
// AVX-512.)
bool find_loaded_file(uintptr_t address, loaded_file* out) {
  dl_find_object found;
  if (_dl_find_object(reinterpret_cast<void*>(address), &found) != 0 || found.dlfo_link_map == nullptr) return false;
  out->name = found.dlfo_link_map->l_name;
  out->base = reinterpret_cast<uintptr_t>(found.dlfo_map_start);
  out->bias = found.dlfo_link_map->l_addr;
  // The loader maps a file from its first loaded segment's page on, which
  // is readable: the file's first page wherever that segment starts the
  // file, as linkers make it, and else data that no header check accepts.
  out->header_mapped = true;
  return true;
}

}  // namespace velquin::platform::linux_detail

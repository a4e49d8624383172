// SPDX-License-Identifier: MIT
// The C-library-specific needs of the Linux layer, with glibc's own forms.
#include "platform/linux/c_library.h"
#include "platform/platform.h"

namespace velquin::platform::linux_detail {

// Written into glibc's mask directly: sigemptyset and sigaddset would be two
// more symbol lookups at every start.
void make_signal_set_of(sigset_t* set, int signal_number) {
  constexpr unsigned bits = 8 * sizeof set->__val[0];
  for (auto& word : set->__val) word = 0;
  set->__val[(signal_number - 1) / bits] = 1UL << ((signal_number - 1) % bits);
}

// glibc programs are linked dynamically here, so dladdr has already said
// all there is to say.
bool find_own_image(uintptr_t, uintptr_t*) { return false; }

}  // namespace velquin::platform::linux_detail

// SPDX-License-Identifier: MIT
// What the Linux platform layer needs that C libraries offer in different
// ways. glibc.cpp implements it with glibc's faster or richer forms; the
// build picks portable_libc.cpp (POSIX only, as musl has it) for any other
// C library.
#pragma once

#include <signal.h>
#include <stdint.h>

namespace velquin::platform::linux_detail {

// Makes `set` hold exactly `signal_number`.
void make_signal_set_of(sigset_t* set, int signal_number);

// For a program the loader cannot describe (a static one): whether `address`
// lies in the launcher's own file, and if so the load address of that file's
// first byte in *base.
bool find_own_image(uintptr_t address, uintptr_t* base);

}  // namespace velquin::platform::linux_detail

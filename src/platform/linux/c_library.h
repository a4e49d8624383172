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

// A file that the process has loaded.
struct loaded_file {
  const char* name;    // as the loader names it; empty for the main program
  uintptr_t base;      // where the file's first byte is mapped
  uintptr_t bias;      // what the file's addresses were moved by when loaded
  bool header_mapped;  // whether a readable page at `base` holds the file's
                       // first bytes, its ELF header among them
};

// The loaded file that `address` lies in. Allocates nothing and binds no
// symbol lazily, so that a fatal report can call it with little stack left:
// its first call costs no more than the next. With glibc, and in a static
// program, it takes no lock either.
bool find_loaded_file(uintptr_t address, loaded_file* out);

}  // namespace velquin::platform::linux_detail

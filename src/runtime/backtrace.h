// SPDX-License-Identifier: MIT
#pragma once

#include "runtime/own_frame.h"

namespace velquin {

// Writes a backtrace of the calling thread to descriptor 2, one line per
// frame: the function where the loader knows its name, else the file and the
// offset in it (which addr2line resolves). The full form adds each frame's
// address. Write errors are ignored. Bounded: it cannot loop or wait.
VELQUIN_OWN_FRAME void write_backtrace(bool full);

}  // namespace velquin

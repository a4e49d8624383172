// SPDX-License-Identifier: MIT
// Overflows the calling thread's stack the way real runaway recursion does:
// frame after frame, touching every page on the way down, so that it faults
// in a guard page instead of jumping past it.
#pragma once

namespace velquin_fault {

inline volatile bool stop_recursing = false;

[[gnu::noinline]] inline int overflow_stack(volatile char* previous = nullptr) {
  if (stop_recursing) return 0;
  volatile char frame[1024];
  frame[0] = previous != nullptr ? previous[0] : 1;
  return overflow_stack(frame) + frame[0];
}

}  // namespace velquin_fault

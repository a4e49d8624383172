// SPDX-License-Identifier: MIT
// Shared by the stack captures: which of the frames a walk found the caller
// of capture_stack gets.
#pragma once

namespace velquin::platform {

// Copies to `frames` (at most `capacity`) the frames of `found` from the
// caller's own on: the first whose address is `caller_return`, where the
// call to capture_stack returns. Those before it are the capture's own
// (capture_stack, and whatever the unwinder reports of itself). When
// no frame matches, only the first is left out. Returns how many it copied.
inline int keep_from_caller(void* const* found, int count, const void* caller_return, void** frames,
                            int capacity) {
  int first = count > 1 ? 1 : count;
  for (int i = 0; i < count; ++i)
    if (found[i] == caller_return) {
      first = i;
      break;
    }
  int kept = count - first < capacity ? count - first : capacity;
  for (int i = 0; i < kept; ++i) frames[i] = found[first + i];
  return kept;
}

// Room for the capture's own frames beyond the caller's capacity.
inline constexpr int capture_frames = 4;

}  // namespace velquin::platform

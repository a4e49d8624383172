// SPDX-License-Identifier: MIT
// capture_stack through the compiler's unwinder (_Unwind_Backtrace), on every
// system. It finds each frame's unwind table through the loader's list of
// loaded files and allocates nothing, so a backtrace works when memory is
// exhausted. (glibc's backtrace() would load libgcc_s on its first call, and
// that needs memory.) On Linux the unwinder is linked in, never loaded.
#include <stdint.h>
#include <unwind.h>

#include "platform/frames.h"
#include "platform/platform.h"

namespace velquin::platform {

namespace {

struct stack_walk {
  void** frames;
  int capacity;
  int count;
};

_Unwind_Reason_Code record_frame(struct _Unwind_Context* context, void* argument) {
  auto* walk = static_cast<stack_walk*>(argument);
  if (walk->count == walk->capacity) return _URC_END_OF_STACK;
  uintptr_t address = _Unwind_GetIP(context);
  if (address == 0) return _URC_END_OF_STACK;
  walk->frames[walk->count++] = reinterpret_cast<void*>(address);
  return _URC_NO_REASON;
}

}  // namespace

int capture_stack(void** frames, int capacity) {
  constexpr int most = 256;
  void* found[most + capture_frames];
  if (capacity > most) capacity = most;
  stack_walk walk{found, capacity + capture_frames, 0};
  _Unwind_Backtrace(record_frame, &walk);
  return keep_from_caller(found, walk.count, __builtin_return_address(0), frames, capacity);
}

}  // namespace velquin::platform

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
  frame_selection* selection;
  bool outermost;
};

_Unwind_Reason_Code record_frame(struct _Unwind_Context* context, void* argument) {
  auto* walk = static_cast<stack_walk*>(argument);
  uintptr_t address = _Unwind_GetIP(context);
  // The frame after the outermost one: its return address is undefined.
  if (address == 0) {
    walk->outermost = true;
    return _URC_END_OF_STACK;
  }
  return walk->selection->add(reinterpret_cast<void*>(address)) ? _URC_NO_REASON : _URC_END_OF_STACK;
}

}  // namespace

captured_stack capture_stack(void** frames, int capacity) {
  frame_selection selection(frames, capacity, __builtin_return_address(0));
  stack_walk walk{&selection, false};
  _Unwind_Reason_Code reason = _Unwind_Backtrace(record_frame, &walk);
  captured_stack out{selection.finish(), walk_end::no_caller};
  if (selection.overflowed()) {
    out.end = walk_end::out_of_room;
  } else if (walk.outermost) {
    out.end = walk_end::outermost;
  } else if (reason == _URC_END_OF_STACK) {
#if defined(__GLIBC__)
    // glibc builds link GCC's unwinder (libgcc_eh). It ends a whole walk by
    // handing over one more frame, at address 0, after the outermost one
    // (glibc's _start and clone mark their return address undefined), and
    // ends with _URC_END_OF_STACK alone where it found no unwind table for
    // a frame's code: that frame's caller is unknown.
    out.end = walk_end::no_caller;
#else
    // LLVM's unwinder (musl builds, macOS) ends a walk the same way whether
    // the stack ends there or a frame's caller cannot be found: the walk is
    // taken as whole.
    out.end = walk_end::outermost;
#endif
  }
  return out;
}

}  // namespace velquin::platform

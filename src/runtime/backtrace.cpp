// SPDX-License-Identifier: MIT
#include "runtime/backtrace.h"

#include "platform/frames.h"
#include "platform/platform.h"
#include "runtime/bytes.h"
#include "runtime/demangle.h"
#include "runtime/output.h"
#include "runtime/utf8.h"

namespace velquin {

namespace {

constexpr int max_frames = 64;

// Where a report's pieces go: descriptor 2, write errors ignored.
const text_sink report_sink{[](void*, byte_view piece) { return write_error_output(piece); }, nullptr};

void write_hex(uintptr_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  char text[2 + 2 * sizeof value];
  int length = 0;
  text[length++] = '0';
  text[length++] = 'x';
  int shift = 8 * sizeof value - 4;
  while (shift > 0 && ((value >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) text[length++] = digits[(value >> shift) & 0xF];
  write_error_output({reinterpret_cast<const unsigned char*>(text), static_cast<size_t>(length)});
}

// Never inlined: its buffers stay off the stack while write_backtrace walks
// it, which is the deepest a report goes.
[[gnu::noinline]] void write_frame(int index, void* address, bool full) {
  write_error_output("  ");
  write_error_output(format_unsigned(static_cast<uint64_t>(index)).view());
  write_error_output(": ");
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  if (full) {
    write_hex(at);
    write_error_output(" - ");
  }
  platform::frame_description frame{};
  // A return address may lie just past the end of its function (a call that
  // never returns is often a function's last instruction): look up the byte
  // before it.
  if (!platform::describe_address(static_cast<const char*>(address) - 1, &frame)) {
    write_error_output("<unknown>\n");
    return;
  }
  // Names and paths come from outside (argument 0 names the main program,
  // a library's symbol table its functions): escaped, so that no bytes of
  // theirs can end the line and forge another.
  if (frame.symbol != nullptr) {
    char readable[256];
    write_escaped(demangle_function_name(frame.symbol, readable, sizeof readable), report_sink);
    write_error_output("+");
    write_hex(at - frame.symbol_address);
    write_error_output(" (");
  }
  if (frame.module != nullptr && frame.module[0] != '\0')
    write_escaped(frame.module, report_sink);
  else
    write_error_output("<unknown module>");
  write_error_output("+");
  write_hex(at - frame.module_base);
  if (frame.symbol != nullptr) write_error_output(")");
  write_error_output("\n");
}

// One line where the walk did not reach the thread's first frame, so that a
// short backtrace is never taken for a whole one.
void write_walk_end(platform::captured_stack stack) {
  switch (stack.end) {
    case platform::walk_end::outermost:
      return;
    case platform::walk_end::out_of_room:
      write_error_output("note: the backtrace ends here; it shows no more than 64 frames\n");
      return;
    case platform::walk_end::no_caller:
      write_error_output(stack.count == 0 ? "note: the stack could not be walked\n"
                                          : "note: the backtrace ends early: the caller of the last frame is not known\n");
      return;
  }
}

}  // namespace

void write_backtrace(bool full, const void* report_return) {
  // The header comes first: a walk that cannot start, or that runs out of
  // stack, still leaves it.
  write_error_output("stack backtrace:\n");
  void* frames[max_frames];
  platform::captured_stack stack = platform::capture_stack(frames, max_frames);
  // The short form leaves out the reporting machinery: it starts at the
  // frame that the report returns to, where it was raised.
  int count = full ? stack.count : platform::keep_from_caller(frames, stack.count, report_return, frames, max_frames);
  for (int i = 0; i < count; ++i) write_frame(i, frames[i], full);
  write_walk_end(stack);
  if (!full)
    write_error_output(
        "note: Some details are omitted, run with `VELQUIN_BACKTRACE=full` for a verbose backtrace.\n");
}

}  // namespace velquin

// SPDX-License-Identifier: MIT
#include "runtime/backtrace.h"

#include "platform/platform.h"
#include "runtime/bytes.h"
#include "runtime/demangle.h"
#include "runtime/output.h"

namespace velquin {

namespace {

constexpr int max_frames = 64;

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

void write_frame(int index, void* address, bool full) {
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
  if (frame.symbol != nullptr) {
    char readable[256];
    write_error_output(demangle_function_name(frame.symbol, readable, sizeof readable));
    write_error_output("+");
    write_hex(at - frame.symbol_address);
    write_error_output(" (");
  }
  write_error_output(frame.module != nullptr && frame.module[0] != '\0' ? frame.module : "<unknown module>");
  write_error_output("+");
  write_hex(at - frame.module_base);
  if (frame.symbol != nullptr) write_error_output(")");
  write_error_output("\n");
}

}  // namespace

void write_backtrace(bool full) {
  void* frames[max_frames];
  int count = platform::capture_stack(frames, max_frames);
  write_error_output("stack backtrace:\n");
  // The short form leaves out the frames of the reporting machinery itself.
  int first = full ? 0 : 2;
  for (int i = first; i < count; ++i) write_frame(i - first, frames[i], full);
  if (!full)
    write_error_output(
        "note: Some details are omitted, run with `VELQUIN_BACKTRACE=full` for a verbose backtrace.\n");
}

}  // namespace velquin

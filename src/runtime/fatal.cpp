// SPDX-License-Identifier: MIT
#include "runtime/fatal.h"

#include <string.h>

#include <atomic>

#include "platform/platform.h"
#include "runtime/backtrace.h"
#include "runtime/environment.h"
#include "runtime/output.h"
#include "runtime/thread.h"

namespace velquin {

namespace {

// Set while this thread writes a fatal report: a fatal condition then must
// not start a second report, which could recurse without end.
constinit thread_local bool in_report = false;
std::atomic<bool> first_report{true};
std::atomic<bool> allocation_failed{false};
std::atomic<int> stored_backtrace_setting{static_cast<int>(backtrace_setting::not_read)};
platform::mutex report_lock;

constexpr byte_view backtrace_note =
    "note: run with `VELQUIN_BACKTRACE=1` environment variable to display a backtrace\n";

// Writes of a report ignore their results: a report that cannot be written is
// lost, and the process aborts all the same.
void write_location(source_location location) {
  write_error_output(location.file);
  write_error_output(":");
  write_error_output(format_unsigned(location.line).view());
  write_error_output(":");
  write_error_output(format_unsigned(location.column).view());
}

void lock_report() {
  if (int error = platform::lock_mutex(&report_lock); error != 0)
    fatal_error_with("failed to lock mutex: ", error_value::os(error), here());
}

// The thread line and the message go out in one write when they fit in the
// buffer, so that a report of ordinary size reaches the system whole. Never
// inlined, so that the buffer is off the stack when the backtrace is walked.
[[gnu::noinline]] void write_thread_line(fatal_message message, source_location location) {
  decimal_digits id = format_unsigned(thread_id_for_report());
  decimal_digits line = format_unsigned(location.line);
  decimal_digits column = format_unsigned(location.column);
  const byte_view pieces[] = {
      "\nthread '",
      is_main_thread() ? "main" : "<unnamed>",
      "' (",
      id.view(),
      ") panicked at ",
      location.file,
      ":",
      line.view(),
      ":",
      column.view(),
      ":\n",
      message.text,
      "\n",
  };
  unsigned char buffer[512];
  size_t used = 0;
  for (byte_view piece : pieces) {
    if (piece.size > sizeof buffer - used) {
      for (byte_view p : pieces) write_error_output(p);
      return;
    }
    copy_bytes(buffer + used, piece.data, piece.size);
    used += piece.size;
  }
  write_error_output({buffer, used});
}

// `report_return`: the report's entry point's return address, where the
// short backtrace starts.
void write_backtrace_or_note(backtrace_setting setting, bool note_only_once, const void* report_return) {
  if (setting == backtrace_setting::short_form || setting == backtrace_setting::full) {
    write_backtrace(setting == backtrace_setting::full, report_return);
  } else if (!note_only_once || first_report.exchange(false)) {
    write_error_output(backtrace_note);
  }
}

}  // namespace

backtrace_setting parse_backtrace_setting(const char* value) {
  if (value == nullptr) return backtrace_setting::off;
  byte_view text(value);
  if (text.equals("0")) return backtrace_setting::off;
  if (text.equals("full")) return backtrace_setting::full;
  return backtrace_setting::short_form;
}

backtrace_setting get_backtrace_setting() {
  int stored = stored_backtrace_setting.load();
  if (stored != static_cast<int>(backtrace_setting::not_read)) return static_cast<backtrace_setting>(stored);
  lock_environment_shared();
  backtrace_setting read = parse_backtrace_setting(platform::get_environment(backtrace_variable));
  unlock_environment_shared();
  // If another thread stored a value first, that value wins.
  int expected = static_cast<int>(backtrace_setting::not_read);
  if (stored_backtrace_setting.compare_exchange_strong(expected, static_cast<int>(read))) return read;
  return static_cast<backtrace_setting>(expected);
}

void fatal_error(fatal_message message, source_location location) {
  if (in_report) {
    write_error_output("panicked at ");
    write_location(location);
    write_error_output(":\n");
    if (message.fixed) write_error_output(message.text);
    write_error_output("\nthread panicked while processing panic. aborting.\n");
    platform::abort_process();
  }
  in_report = true;
  backtrace_setting setting = get_backtrace_setting();
  lock_report();
  write_thread_line(message, location);
  write_backtrace_or_note(setting, true, __builtin_return_address(0));
  platform::unlock_mutex(&report_lock);
  in_report = false;
  platform::abort_process();
}

namespace {

// A message built in place, with no allocation: the condition reported may
// be that memory ran out, and the report must still name the step that
// failed. 512 bytes hold any prefix here and a system's error text (which
// needs memory of its own only where the C library's text is not UTF-8 and
// is made well-formed). One per thread, not on the stack, which the
// report's backtrace walks.
struct message_buffer {
  char bytes[512];
  size_t length;
  bool overflowed;
};
constinit thread_local message_buffer built_here{};

error_value put_in_message(void* context, byte_view piece) {
  auto* message = static_cast<message_buffer*>(context);
  if (piece.size > sizeof message->bytes - message->length) {
    message->overflowed = true;
  } else {
    copy_bytes(message->bytes + message->length, piece.data, piece.size);
    message->length += piece.size;
  }
  return error_value::success();
}

}  // namespace

void fatal_error_with(const char* prefix, error_value error, source_location location) {
  // A second fatal condition on this thread while its report is written
  // shows only fixed messages, so the buffer is never needed twice.
  message_buffer& message = built_here;
  message.length = 0;
  message.overflowed = false;
  text_sink sink{put_in_message, &message};
  sink(prefix);
  error_value_text(error, sink);
  if (!message.overflowed) fatal_error({byte_view(message.bytes, message.length), false}, location);
  byte_string text;
  text.append(prefix);
  error_value_text(error, sink_into(&text));
  fatal_error(built_message(text), location);
}

void allocation_failure(size_t size) {
  decimal_digits digits = format_unsigned(size);
  if (allocation_failed.exchange(true)) {
    write_error_output("memory allocation of ");
    write_error_output(digits.view());
    write_error_output(" bytes failed\nskipping backtrace printing to avoid potential recursion\n");
    platform::abort_process();
  }
  write_error_output("memory allocation of ");
  write_error_output(digits.view());
  write_error_output(" bytes failed\n");
  // Read before the report lock is taken: a failure to read it is itself
  // fatal, and that report needs the lock.
  backtrace_setting setting = get_backtrace_setting();
  lock_report();
  write_backtrace_or_note(setting, false, __builtin_return_address(0));
  platform::unlock_mutex(&report_lock);
  platform::abort_process();
}

}  // namespace velquin

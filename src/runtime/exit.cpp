// SPDX-License-Identifier: MIT
#include "runtime/exit.h"

#include "platform/platform.h"
#include "runtime/stack_guard.h"

namespace velquin {

namespace {

platform::once_flag cleanup_once;

void clean_up() {
  // The launcher keeps no buffered writer of its own for standard output (it
  // never writes there), so there is nothing to flush before exit.
  release_alternate_stack();
  unregister_thread_guard();
}

}  // namespace

void run_time_cleanup() { platform::run_once(&cleanup_once, clean_up); }

void exit_process(int status) {
  run_time_cleanup();
  platform::exit_with_status(status);
}

}  // namespace velquin

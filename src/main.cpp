// SPDX-License-Identifier: MIT
// The entry point: put the process into a known state, then run the launch
// road, which ends in the companion or in an exit of its own. The order
// matters: later steps report on the descriptor 2 that step 2 settled, and
// name the thread by the record of step 1.
#include "launcher/launcher.h"
#include "platform/platform.h"
#include "runtime/exit.h"
#include "runtime/stack_guard.h"
#include "runtime/startup.h"
#include "runtime/thread.h"

int main(int count, char** arguments) {
  velquin::platform::record_arguments(count, arguments);
  velquin::record_main_thread();
  velquin::reopen_standard_descriptors();
  velquin::ignore_broken_pipe();
  velquin::install_fault_handlers(velquin::place_stack_guard());
  velquin::name_main_thread();
  velquin::run_launcher();
  // Not reached: the launch road ends in the companion or in exit_process.
  velquin::run_time_cleanup();
  return 0;
}

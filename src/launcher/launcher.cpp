// SPDX-License-Identifier: MIT
#include "launcher/launcher.h"

#include "launcher/command.h"
#include "launcher/resolve.h"
#include "platform/platform.h"
#include "runtime/exit.h"
#include "runtime/output.h"

namespace velquin {

void refuse_privileged_start() {
  // Nothing but write and exit: no lock, no allocation, no clean-up, so
  // that the refusal cannot fail where nothing else has been set up (under
  // a tight address-space limit, say). A line that cannot be written is
  // dropped; the status still says it.
  write_privilege_refusal(platform::write_standard_error);
  platform::exit_with_status(1);
}

void run_launcher() {
  byte_string program_path = resolve_program_path();
  companion_command command = build_companion_command(program_path.view());
  error_value error = replace_process(&command);
  // The command goes first; the program path must outlive the report, which
  // shows it.
  release_companion_command(&command);
  report_exec_failure(program_path.view(), error);
  exit_process(1);
}

}  // namespace velquin

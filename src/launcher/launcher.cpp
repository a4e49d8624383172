// SPDX-License-Identifier: MIT
#include "launcher/launcher.h"

#include "launcher/command.h"
#include "launcher/resolve.h"
#include "platform/platform.h"
#include "runtime/exit.h"
#include "runtime/output.h"

namespace velquin {

void run_launcher() {
  // Whoever starts the launcher chooses the companion: through a link placed
  // next to a file of their own, or through PATH. With rights the caller
  // does not have, that would run the caller's choice with those rights.
  if (platform::in_secure_execution_mode()) {
    report_privilege_refusal();
    exit_process(1);
  }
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

#include "launcher/launcher.h"

#include "launcher/command.h"
#include "launcher/resolve.h"
#include "runtime/exit.h"
#include "runtime/output.h"

namespace velquin {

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

// SPDX-License-Identifier: MIT
#pragma once

namespace velquin {

// Runs the run-time clean-up, then exits with `status`.
[[noreturn]] void exit_process(int status);

// The one-time clean-up before exit: does its work on the first call only;
// a caller arriving while it runs waits for it.
void run_time_cleanup();

}  // namespace velquin

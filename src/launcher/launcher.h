// SPDX-License-Identifier: MIT
#pragma once

namespace velquin {

// The launch road: refuse to run anything in secure-execution mode, settle
// the program path, build the companion's command line, replace the
// process. A refusal or a failed replacement is reported, then the process
// exits with status 1. Never returns.
[[noreturn]] void run_launcher();

}  // namespace velquin

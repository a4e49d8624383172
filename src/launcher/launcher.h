#pragma once

namespace velquin {

// The launch road: settle the program path, build the companion's command
// line, replace the process. If the replacement fails, report it and exit
// with status 1. Never returns.
[[noreturn]] void run_launcher();

}  // namespace velquin

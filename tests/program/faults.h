// SPDX-License-Identifier: MIT
// Starting the launcher with the fault library preloaded (Linux only).
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "spawn.h"

namespace velquin_test {

// Why the fault library cannot reach the launcher under test, or empty when
// it can: preloading needs the dynamic loader, which a statically linked
// launcher (the musl build) does without.
std::string preloading_unavailable();

#define SKIP_UNLESS_PRELOADABLE()                                                 \
  do {                                                                            \
    if (std::string why = preloading_unavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// Preloads the fault library with `faults` (its VELQUIN_FAULT rules), and
// when `log` is given has it log every call there.
inline void preload_faults(spawn_options& options, const std::string& faults, const std::string& log = "") {
  options.environment.push_back(std::string("LD_PRELOAD=") + VELQUIN_FAULT_LIBRARY);
  options.environment.push_back("VELQUIN_FAULT=" + faults);
  if (!log.empty()) options.environment.push_back("VELQUIN_FAULT_LOG=" + log);
}

}  // namespace velquin_test

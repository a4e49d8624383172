// SPDX-License-Identifier: MIT
// The process-wide lock over the environment. It is held shared while the
// environment is read or handed to a new program image, so that a thread
// changing it (the launcher has none) can never race either.
#pragma once

namespace velquin {

// Both end in fatal_error when the system lock fails.
void lock_environment_shared();
void unlock_environment_shared();

}  // namespace velquin

// SPDX-License-Identifier: MIT
#include "runtime/environment.h"

#include "platform/platform.h"
#include "runtime/fatal.h"

namespace velquin {

namespace {
platform::rwlock environment_lock;
}

void lock_environment_shared() {
  // A fixed message: the fatal report itself needs this lock to read its
  // setting, so it can only show the short form, which omits built text.
  if (platform::lock_shared(&environment_lock) != 0)
    fatal_error(fixed_message("failed to take the environment lock"), here());
}

void unlock_environment_shared() { platform::unlock_shared(&environment_lock); }

}  // namespace velquin

#include "runtime/environment.h"

#include "platform/platform.h"
#include "runtime/fatal.h"

namespace velquin {

namespace {
platform::rwlock environment_lock;
}

void lock_environment_shared() {
  if (int error = platform::lock_shared(&environment_lock); error != 0)
    fatal_error_with("failed to lock the environment: ", error_value::os(error), here());
}

void unlock_environment_shared() { platform::unlock_shared(&environment_lock); }

}  // namespace velquin

// SPDX-License-Identifier: MIT
// Which file runs as the companion: `velquin` in the directory of the
// launcher's own executable when it exists there, else the bare name, left to
// the executable search path.
#pragma once

#include "runtime/bytes.h"

namespace velquin {

inline constexpr byte_view companion_name = "velquin";

// The executable's path as the system recorded it, unchanged; empty when the
// system cannot tell. Never reports an error.
byte_string query_own_path();

// A leading piece of a path with its last component and whatever follows it
// removed, looking only at bytes. Absent (present == false) when the path is
// empty or names the root; empty when the path is a bare name or ".".
// Inner "//", "." and ".." stay as they are; trailing "/" and "." elements
// before and after the last component are dropped.
struct directory_part {
  bool present;
  byte_view path;
};
directory_part find_directory_part(byte_view own_path);

// The directory part, "/" where needed, and the companion's name; empty when
// there is no directory part.
byte_string make_candidate_path(directory_part directory);

// True when stat() succeeds on the path. A path holding a zero byte, or an
// empty one, never exists.
bool path_exists(byte_view path);

// The candidate path when it exists, else the bare name.
byte_string resolve_program_path();

}  // namespace velquin

// SPDX-License-Identifier: MIT
// The calling process's open descriptors, ascending, as the system lists
// them; shared by the probe (what the companion inherited) and the harness
// (what the test process must not pass on by accident).
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

namespace velquin_test {

// The listing's own descriptor takes the lowest free number, so it is left
// out by number, not assumed to be 3.
inline std::vector<int> list_open_descriptors() {
  std::vector<int> out;
#if defined(__linux__)
  const char* listing = "/proc/self/fd";
#else
  const char* listing = "/dev/fd";
#endif
  DIR* directory = opendir(listing);
  if (directory == nullptr) return out;
  while (const dirent* entry = readdir(directory)) {
    char* end = nullptr;
    long fd = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(directory)) continue;
    out.push_back(static_cast<int>(fd));
  }
  closedir(directory);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velquin_test

// SPDX-License-Identifier: MIT
// The report velquin-probe writes about what it inherited, read back.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velquin_test {

struct descriptor_report {
  bool open = false;
  std::string target;       // what it refers to, e.g. "/dev/null" or "pipe:[123]"
  std::string access;       // "read-only", "write-only" or "read-write"
  bool close_on_exec = false;
};

struct probe_report {
  std::vector<std::string> argv;  // exact bytes
  long pid = 0;
  std::string cwd;
  std::string executable;  // the file that ran, links resolved
  std::array<descriptor_report, 3> descriptors;
  // Groups of descriptors that share one open file description, each
  // ascending, groups ordered by their first member; unshared ones are absent.
  std::vector<std::vector<int>> shared_descriptions;
  std::vector<int> open_descriptors;  // every one, ascending
  std::map<std::string, std::string> dispositions;  // "SIGPIPE" -> "default"
  std::vector<int> blocked_signals;                 // ascending
  // Every signal number by its action, each ascending; a number in none of
  // them is at its default.
  std::vector<int> ignored_signals;
  std::vector<int> handled_signals;
  std::vector<int> unreadable_signals;  // the system would not say
  std::vector<std::string> environment;  // every entry in order, exact bytes
};

// Parses a whole report. Any line it cannot account for, and any fact that
// is missing, is an error: a truncated or garbled report must not pass as
// a companion that saw nothing.
std::optional<probe_report> parse_probe_report(const std::string& text, std::string* error);

}  // namespace velquin_test

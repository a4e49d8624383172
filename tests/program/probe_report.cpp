// SPDX-License-Identifier: MIT
#include "probe_report.h"

#include <charconv>
#include <set>
#include <sstream>

namespace velquin_test {

namespace {

// Accepts the text only if the number fills it: "12" passes, while "12x", " 12", "+12" and values
// too large for long fail. A minus sign is accepted, so callers that need a count check the sign
// themselves. `out` may have been written even when the answer is false.
bool parse_number(std::string_view text, long* out) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return error == std::errc() && end == text.data() + text.size();
}

bool parse_hex(std::string_view hex, std::string* out) {
  // Two digits make one byte, so an odd length can't be complete. An empty text is valid and gives
  // no bytes.
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    // Both characters must be used up: "4g" would otherwise pass as 4.
    if (error != std::errc() || end != hex.data() + i + 2) return false;
    out->push_back(static_cast<char>(value));
  }
  return true;
}

// Undoes the probe's escaping of single-line text.
bool unescape(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out->push_back(text[i]);
      continue;
    }
    // Steps onto the character after the backslash; a backslash at the very end has nothing to
    // escape.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
      case '"':
        out->push_back(text[i]);
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 'x': {
        std::string byte;
        // `i` stands on the x, and both digits must still lie inside the text. In "\x41", of size
        // 4, i is 1 and the last digit is at 3, which just fits.
        if (i + 2 >= text.size()) return false;
        if (!parse_hex(text.substr(i + 1, 2), &byte)) return false;
        out->append(byte);
        // Skips the two digits; the loop's own increment then moves past the second one.
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

bool starts_with(std::string_view text, std::string_view prefix, std::string_view* rest) {
  // `rest` is written only on a match, so the parser's chain of branches can share one variable.
  if (!text.starts_with(prefix)) return false;
  *rest = text.substr(prefix.size());
  return true;
}

// `"<escaped>" (N bytes: <hex>)`: the hex is what counts.
bool parse_bytes(std::string_view value, std::string* out) {
  // Searched from the end, because the quoted text may itself contain " (", while the hex part
  // can't.
  size_t open = value.rfind(" (");
  if (open == std::string_view::npos || !value.ends_with(")")) return false;
  // Takes what stands between " (" and the final ")". For `"ab" (2 bytes: 6162)` open is 4 and the
  // size 20, which leaves the 13 characters "2 bytes: 6162".
  std::string_view inside = value.substr(open + 2, value.size() - open - 3);
  size_t colon = inside.find(" bytes");
  long count = 0;
  if (colon == std::string_view::npos || !parse_number(inside.substr(0, colon), &count)) return false;
  std::string_view tail = inside.substr(colon + 6);
  // No bytes are listed for an empty value, written "(0 bytes)". The count check below refuses a
  // missing list with any other count.
  if (tail.empty()) {
    out->clear();
  } else if (!tail.starts_with(": ") || !parse_hex(tail.substr(2), out)) {
    return false;
  }
  // The stated count cross-checks the hex, so a shortened or lengthened list is refused.
  return static_cast<long>(out->size()) == count;
}

// "open on <target>, <access>, <close-on-exec|inheritable>" or "closed".
bool parse_descriptor(std::string_view value, descriptor_report* out) {
  if (value == "closed") {
    *out = {};
    return true;
  }
  std::string_view rest;
  if (!starts_with(value, "open on ", &rest)) return false;
  // Split from the right, because the target may contain ", " itself: "a, b, r, inheritable" gives
  // the target "a, b" and the access "r".
  size_t last = rest.rfind(", ");
  // With last at 0 there would be no room for an access field, and last - 1 would wrap around.
  if (last == std::string_view::npos || last == 0) return false;
  size_t middle = rest.rfind(", ", last - 1);
  if (middle == std::string_view::npos) return false;
  std::string_view inheritance = rest.substr(last + 2);
  if (inheritance != "close-on-exec" && inheritance != "inheritable") return false;
  out->open = true;
  out->close_on_exec = inheritance == "close-on-exec";
  out->access = std::string(rest.substr(middle + 2, last - middle - 2));
  // Unescaped only after splitting, so the separators are looked for in the text as the probe
  // wrote it.
  return unescape(rest.substr(0, middle), &out->target);
}

// "none", or groups like "fd 0 = fd 1; ..." (never "unknown" in a good report).
bool parse_sharing(std::string_view value, std::vector<std::vector<int>>* out) {
  out->clear();
  if (value == "none") return true;
  std::string text(value);
  std::stringstream groups(text);
  std::string group;
  while (std::getline(groups, group, ';')) {
    std::vector<int> members;
    std::stringstream words(group);
    std::string word;
    // Alternates between a descriptor and an equals sign: "fd 0 = fd 1; fd 2 = fd 3" gives the
    // groups {0, 1} and {2, 3}.
    bool expect_fd = true;
    while (words >> word) {
      if (expect_fd) {
        if (word != "fd") return false;
        long fd = 0;
        if (!(words >> word) || !parse_number(word, &fd)) return false;
        members.push_back(static_cast<int>(fd));
      } else if (word != "=") {
        return false;
      }
      expect_fd = !expect_fd;
    }
    // One descriptor alone shares nothing, and a group that ends in "=" still expects another one.
    if (members.size() < 2 || expect_fd) return false;
    out->push_back(members);
  }
  // Having no groups must be spelled "none"; an empty value is an error.
  return !out->empty();
}

// "none", or "SIGUSR1 (10), SIGRTMIN+1 (35)": the numbers count.
bool parse_signals(std::string_view value, std::vector<int>* out) {
  out->clear();
  if (value == "none") return true;
  size_t at = 0;
  while (at < value.size()) {
    size_t open = value.find(" (", at);
    size_t close = value.find(')', at);
    long number = 0;
    // A closing parenthesis before the opening one would make the length below wrap around. The
    // signal's name is not checked.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        !parse_number(value.substr(open + 2, close - open - 2), &number))
      return false;
    out->push_back(static_cast<int>(number));
    // In "SIGUSR1 (10), ..." open is 7 and close 11, so the next entry is read from 14, past the
    // comma and the space.
    at = close + 1;
    if (at == value.size()) break;
    if (value.substr(at, 2) != ", ") return false;
    at += 2;
  }
  return !out->empty();
}

// "0, 1, 2, 7": ascending, at least one ("unknown" when the probe could not
// list them, never in a good report).
bool parse_descriptor_list(std::string_view value, std::vector<int>* out) {
  out->clear();
  std::string text(value);
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    long fd = 0;
    // Splitting at commas leaves a leading space on each item but the first. It must be there,
    // since the next line cuts off one character.
    if (!out->empty() && !item.starts_with(" ")) return false;
    // Strictly ascending, so a descriptor listed twice is refused too.
    if (!parse_number(out->empty() ? item : item.substr(1), &fd) || (!out->empty() && fd <= out->back()))
      return false;
    out->push_back(static_cast<int>(fd));
  }
  // getline yields no last empty item after a trailing comma, so that has to be caught here.
  return !out->empty() && !text.ends_with(",");
}

}  // namespace

// Reads the report line by line and picks a parser by each line's prefix. The kinds of lines may
// come in any order, but argv and environ entries must each count up from 0. Any bad line gives up
// the whole report, so fields that a failing parser left half written never reach the caller.
// `error` is written only on failure.
std::optional<probe_report> parse_probe_report(const std::string& text, std::string* error) {
  probe_report report;
  std::set<std::string> seen;
  // Stays -1 until the line is read; a negative value in the report is refused, so it can't be
  // mistaken for this.
  long argc = -1;
  long envc = -1;
  std::stringstream lines(text);
  std::string line;
  auto fail = [&](const std::string& why) {
    *error = why + ": \"" + line + "\"";
    return std::nullopt;
  };
  // True the first time a fact is named. It stands first in the conditions below, so a repeated
  // line fails before it can overwrite the earlier value.
  auto once = [&](const std::string& fact) { return seen.insert(fact).second; };

  while (std::getline(lines, line)) {
    std::string_view rest;
    if (starts_with(line, "argc = ", &rest)) {
      if (!once("argc") || !parse_number(rest, &argc) || argc < 0) return fail("bad argc");
    } else if (starts_with(line, "argv[", &rest)) {
      // The index must equal the number of entries read so far, which rules out gaps, repeats and
      // reordering: after argv[0] only argv[1] is accepted.
      std::string expected = std::to_string(report.argv.size()) + "] = ";
      std::string bytes;
      if (!rest.starts_with(expected) || !parse_bytes(rest.substr(expected.size()), &bytes))
        return fail("bad or out-of-order argv line");
      report.argv.push_back(bytes);
    } else if (starts_with(line, "pid = ", &rest)) {
      if (!once("pid") || !parse_number(rest, &report.pid)) return fail("bad pid");
    } else if (starts_with(line, "cwd = ", &rest)) {
      if (!once("cwd") || !unescape(rest, &report.cwd)) return fail("bad cwd");
    } else if (starts_with(line, "executable = ", &rest)) {
      if (!once("executable") || !unescape(rest, &report.executable)) return fail("bad executable");
    } else if (line.size() > 5 && line.starts_with("fd ") && line[4] == ':' && line[3] >= '0' && line[3] <= '2') {
      int fd = line[3] - '0';
      // The key is "fd 0", "fd 1" or "fd 2", as the list of required facts spells it.
      if (!once(line.substr(0, 4)) || line[5] != ' ' || !parse_descriptor(std::string_view(line).substr(6), &report.descriptors[fd]))
        return fail("bad descriptor line");
    } else if (starts_with(line, "shared open file descriptions: ", &rest)) {
      if (!once("shared") || !parse_sharing(rest, &report.shared_descriptions)) return fail("bad sharing line");
    } else if (starts_with(line, "open descriptors: ", &rest)) {
      if (!once("open") || !parse_descriptor_list(rest, &report.open_descriptors)) return fail("bad descriptor list");
    } else if (starts_with(line, "blocked signals: ", &rest)) {
      if (!once("blocked") || !parse_signals(rest, &report.blocked_signals)) return fail("bad blocked signals");
    } else if (starts_with(line, "ignored signals: ", &rest)) {
      if (!once("ignored") || !parse_signals(rest, &report.ignored_signals)) return fail("bad ignored signals");
    } else if (starts_with(line, "handled signals: ", &rest)) {
      if (!once("handled") || !parse_signals(rest, &report.handled_signals)) return fail("bad handled signals");
    } else if (starts_with(line, "unreadable signals: ", &rest)) {
      if (!once("unreadable") || !parse_signals(rest, &report.unreadable_signals))
        return fail("bad unreadable signals");
    } else if (starts_with(line, "envc = ", &rest)) {
      if (!once("envc") || !parse_number(rest, &envc) || envc < 0) return fail("bad envc");
    } else if (starts_with(line, "environ[", &rest)) {
      std::string expected = std::to_string(report.environment.size()) + "] = ";
      std::string bytes;
      if (!rest.starts_with(expected) || !parse_bytes(rest.substr(expected.size()), &bytes))
        return fail("bad or out-of-order environ line");
      report.environment.push_back(bytes);
    } else if (size_t colon = line.find(": "); line.starts_with("SIG") && colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 2);
      // The name itself serves as the key, which is how the required SIGPIPE, SIGSEGV and SIGBUS
      // are found later.
      if (!once(name) || (value != "default" && value != "ignored" && value != "handled"))
        return fail("bad disposition");
      report.dispositions[name] = value;
    } else {
      // A blank line ends up here as well.
      return fail("unexpected line");
    }
  }
  // The checks below concern the whole report. Without this, a text lacking a final newline would
  // leave its last line here, and the message would blame it.
  line.clear();
  for (const char* fact : {"argc", "pid", "cwd", "executable", "fd 0", "fd 1", "fd 2", "shared", "open", "blocked", "SIGPIPE",
                           "SIGSEGV", "SIGBUS", "ignored", "handled", "unreadable", "envc"})
    if (!seen.contains(fact)) return fail(std::string("missing ") + fact);
  // Compared only now, since argc may come before or after its entries. This also detects entries
  // missing at the end, which the index check can't see.
  if (argc != static_cast<long>(report.argv.size())) return fail("argc does not match the argv lines");
  if (envc != static_cast<long>(report.environment.size())) return fail("envc does not match the environ lines");
  return report;
}

}  // namespace velquin_test

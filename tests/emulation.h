// SPDX-License-Identifier: MIT
// What the tests must know when they run under qemu-user, as the AArch64
// build does here. qemu-user 7.2 differs from a real kernel in ways that are
// the emulator's, not the launcher's:
// - after a fatal signal it writes "qemu: uncaught target signal N (Name) -
//   core dumped" to standard error, then dies by that signal;
// - it keeps SIGSEGV for its own use, so an ignored SIGSEGV is not passed
//   on to the program, nor across exec;
// - it keeps a program's setrlimit(RLIMIT_STACK) from the host, so a stack
//   limit that an emulated test sets never reaches the launcher (spawn()
//   has the host's prlimit set it instead, whose loader then complains of a
//   preloaded AArch64 library on standard error), and the emulator itself
//   then runs on that limit: at 16 or 17 KiB it dies now and then by
//   SIGSEGV before or while its program runs;
// - it maps the whole stack limit at start, so the guard page's place always
//   lies inside the stack's own mapping;
// - it fails an assertion of its own (cpu_exec: cpu == current_cpu) when a
//   program queues a SIGSEGV for itself with rt_tgsigqueueinfo;
// - it rebuilds the environment it hands its program as one NAME=value
//   entry per name, in reverse order: entries without "=" and all but one
//   of a repeated name are lost (a program started through it twice, as
//   the companion is, sees the other entries in their order again);
// - it carries across exec only the ignored signals it maps onto host
//   signals, and across a second exec (the launcher's) not even all of
//   those: a signal the caller ignored can arrive at its default.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <signal.h>

namespace velquin_test {

#if defined(VELQUIN_TEST_EMULATOR)
inline constexpr bool emulated = true;
#else
inline constexpr bool emulated = false;
#endif

// A regular expression for the emulator's line after a fatal signal: it
// matches that line or nothing under emulation, and only nothing otherwise.
inline std::string emulator_signal_line_pattern() {
  return emulated ? "(qemu: uncaught target signal [0-9]+ \\([^)\n]*\\) - core dumped\n)?" : "";
}

// Removes the emulator's line from the end of what a program that died by a
// signal wrote to standard error.
inline void strip_emulator_signal_line(std::string* text) {
  if (!emulated) return;
  const std::string head = "qemu: uncaught target signal ";
  size_t start = text->rfind(head);
  if (start == std::string::npos || (start != 0 && (*text)[start - 1] != '\n')) return;
  if (text->back() != '\n' || text->find('\n', start) != text->size() - 1) return;
  text->erase(start);
}

// Removes the host loader's complaint about a preloaded library of the
// emulated architecture from the start of standard error.
inline void strip_host_loader_line(std::string* text) {
  const std::string head = "ERROR: ld.so: object '", tail = "' from LD_PRELOAD cannot be preloaded";
  size_t end = text->find('\n');
  if (!emulated || text->compare(0, head.size(), head) != 0 || end == std::string::npos) return;
  if (text->find(tail) < end) text->erase(0, end + 1);
}

// Why a test that has the caller ignore `signals` cannot pass here, or empty.
inline std::string ignored_signals_unsupported(const std::vector<int>& signals) {
  if (emulated && std::find(signals.begin(), signals.end(), SIGSEGV) != signals.end())
    return "qemu-user keeps SIGSEGV for itself: an ignored SIGSEGV does not reach the program";
  return "";
}

// Artefacts that keep a whole test from passing under emulation; each test
// that meets one is skipped there with this text.
inline constexpr const char* emulator_maps_whole_stack =
    "qemu-user maps the whole stack limit at start: the guard page's place always lies in the stack's mapping";
inline constexpr const char* emulator_runs_on_the_stack_limit =
    "qemu-user runs on the stack limit it is given: at 16 KiB the emulator itself dies by SIGSEGV now and then";
inline constexpr const char* emulator_keeps_environment_by_name =
    "qemu-user keeps its program's environment as one NAME=value entry per name: other entries do not reach it";
inline constexpr const char* emulator_fails_on_queued_sigsegv =
    "qemu-user 7.2 fails its own assertion (cpu_exec: cpu == current_cpu) on a SIGSEGV a program queues for itself";

#define SKIP_IF_EMULATED(artefact)          \
  do {                                      \
    if (emulated) GTEST_SKIP() << artefact; \
  } while (0)

}  // namespace velquin_test

// SPDX-License-Identifier: MIT
// velquin-probe: a stand-in companion that reports what it inherited from
// whoever executed it. The program tests install it as `velquin` and read
// the report back; run by hand it shows the same facts on standard output.
//
// Every line is "<fact> = <value>" or "<fact>: <value>", one fact a line.
// Text that could break a line is escaped (\\, \", \n, \t, \r, \xHH), and
// arguments also carry their exact bytes in hex.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <string>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "../open_descriptors.h"
#include "../signal_actions.h"

extern char** environ;

namespace {
using velquin_test::last_signal;

constexpr int watched_descriptors = 3;

// The length of the well-formed UTF-8 sequence at `p`, or 0.
size_t utf8_sequence_length(const unsigned char* p, size_t available) {
  unsigned char lead = p[0];
  size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (available < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return length;
}

void append_hex(std::string* out, unsigned char byte, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out->push_back(digits[byte >> 4]);
  out->push_back(digits[byte & 0xF]);
}

// Readable on one line: well-formed non-ASCII text stays as it is, so that
// `é` reads as `é`; everything that is not text shows as \xHH.
std::string escape(const std::string& text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = bytes[i];
    size_t length = utf8_sequence_length(bytes + i, text.size() - i);
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (length == 0 || c < 0x20 || c == 0x7F) {
      out += "\\x";
      append_hex(&out, c, true);
      length = 1;
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

std::string describe_bytes(const std::string& text) {
  // Appended piece by piece: `"\"" + escape(text)` trips a false -Wrestrict
  // in GCC 12's std::string when optimised for AArch64.
  std::string out = "\"";
  out += escape(text);
  out += "\" (" + std::to_string(text.size()) + " bytes";
  if (!text.empty()) {
    out += ": ";
    for (unsigned char c : text) append_hex(&out, c, false);
  }
  return out + ")";
}

// What a descriptor refers to: a path where the system can tell one,
// otherwise the kind of file.
std::string descriptor_target(int fd) {
#if defined(__linux__)
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buffer[PATH_MAX];
  ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
  if (length >= 0) return std::string(buffer, static_cast<size_t>(length));
#elif defined(__APPLE__)
  char buffer[PATH_MAX];
  if (fcntl(fd, F_GETPATH, buffer) != -1) return buffer;
#endif
  struct stat status;
  if (fstat(fd, &status) != 0) return "unknown";
  if (S_ISFIFO(status.st_mode)) return "a pipe";
  if (S_ISSOCK(status.st_mode)) return "a socket";
  if (S_ISCHR(status.st_mode)) return "a character device";
  if (S_ISREG(status.st_mode)) return "a regular file";
  return "unknown";
}

std::string executable_path() {
#if defined(__linux__)
  char buffer[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length >= 0) return std::string(buffer, static_cast<size_t>(length));
#elif defined(__APPLE__)
  char buffer[PATH_MAX];
  uint32_t size = sizeof buffer;
  char resolved[PATH_MAX];
  if (_NSGetExecutablePath(buffer, &size) == 0 && realpath(buffer, resolved) != nullptr) return resolved;
#endif
  return "unknown";
}

struct descriptor_facts {
  bool open = false;
  std::string target;
  int access = 0;
  bool close_on_exec = false;
};

// Two descriptors share one open file description exactly when a status
// flag set through one shows through the other. O_NONBLOCK is toggled and
// put back at once, so whoever else holds the description hardly notices.
enum class sharing { separate, shared, unknown };

sharing compare_descriptions(int a, int b) {
  int flags_a = fcntl(a, F_GETFL);
  int flags_b = fcntl(b, F_GETFL);
  if (flags_a == -1 || flags_b == -1) return sharing::unknown;
  if (fcntl(a, F_SETFL, flags_a ^ O_NONBLOCK) == -1) return sharing::unknown;
  int toggled_a = fcntl(a, F_GETFL);
  int seen_b = fcntl(b, F_GETFL);
  fcntl(a, F_SETFL, flags_a);
  if (toggled_a == -1 || seen_b == -1 || ((toggled_a ^ flags_a) & O_NONBLOCK) == 0) return sharing::unknown;
  return ((seen_b ^ flags_b) & O_NONBLOCK) != 0 ? sharing::shared : sharing::separate;
}

const char* disposition(int signal_number) {
  struct sigaction action;
  if (sigaction(signal_number, nullptr, &action) != 0) return "unknown";
  if ((action.sa_flags & SA_SIGINFO) != 0) return "handled";
  if (action.sa_handler == SIG_DFL) return "default";
  if (action.sa_handler == SIG_IGN) return "ignored";
  return "handled";
}

std::string signal_name(int number) {
  struct named {
    int number;
    const char* name;
  };
  static const named names[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},     {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},   {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},   {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},   {SIGTERM, "SIGTERM"}, {SIGCHLD, "SIGCHLD"},
      {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"},   {SIGTSTP, "SIGTSTP"}, {SIGTTIN, "SIGTTIN"},
      {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},     {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
      {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGSYS, "SIGSYS"},
  };
  for (const named& n : names)
    if (n.number == number) return n.name;
#ifdef SIGRTMIN
  if (number >= SIGRTMIN && number <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(number - SIGRTMIN);
#endif
  return "signal";
}

enum class action_kind { default_action, ignored, handled, unreadable };

// Asked of the kernel itself on Linux: glibc's and musl's sigaction refuse
// the real-time signals they reserve (32 and 33, or 32 to 34), and those
// must be seen too.
action_kind read_action(int signal_number) {
#if defined(__linux__)
  velquin_test::kernel_signal_action action{};
  if (velquin_test::read_kernel_action(signal_number, &action) != 0) return action_kind::unreadable;
  if (action.handler == reinterpret_cast<void*>(SIG_DFL)) return action_kind::default_action;
  if (action.handler == reinterpret_cast<void*>(SIG_IGN)) return action_kind::ignored;
  return action_kind::handled;
#else
  struct sigaction action;
  if (sigaction(signal_number, nullptr, &action) != 0) return action_kind::unreadable;
  if ((action.sa_flags & SA_SIGINFO) != 0) return action_kind::handled;
  if (action.sa_handler == SIG_DFL) return action_kind::default_action;
  if (action.sa_handler == SIG_IGN) return action_kind::ignored;
  return action_kind::handled;
#endif
}

// Every signal number that has the given action, in the form of the
// blocked signals' line.
std::string signals_with(action_kind kind) {
  std::string out;
  for (int number = 1; number <= last_signal; ++number) {
    if (read_action(number) != kind) continue;
    if (!out.empty()) out += ", ";
    out += signal_name(number) + " (" + std::to_string(number) + ")";
  }
  return out.empty() ? "none" : out;
}

std::string blocked_signals() {
  sigset_t mask;
  if (sigprocmask(SIG_BLOCK, nullptr, &mask) != 0) return "unknown";
  std::string out;
#if defined(NSIG)
  const int last = NSIG - 1;
#else
  const int last = 64;
#endif
  for (int number = 1; number <= last; ++number) {
    if (sigismember(&mask, number) != 1) continue;
    if (!out.empty()) out += ", ";
    out += signal_name(number) + " (" + std::to_string(number) + ")";
  }
  return out.empty() ? "none" : out;
}

const char* access_mode(int flags) {
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return "read-only";
    case O_WRONLY:
      return "write-only";
    case O_RDWR:
      return "read-write";
    default:
      return "unknown access";
  }
}

std::string build_report(int argc, char** argv) {
  // Descriptors first: any file opened before this would take the place of
  // a closed one and hide it.
  descriptor_facts fds[watched_descriptors];
  for (int fd = 0; fd < watched_descriptors; ++fd) {
    int descriptor_flags = fcntl(fd, F_GETFD);
    if (descriptor_flags == -1) continue;
    fds[fd].open = true;
    fds[fd].close_on_exec = (descriptor_flags & FD_CLOEXEC) != 0;
    fds[fd].access = fcntl(fd, F_GETFL);
    fds[fd].target = descriptor_target(fd);
  }
  std::vector<int> open_descriptors = velquin_test::list_open_descriptors();

  std::string shared;
  bool unknown = false;
  int group_of[watched_descriptors] = {0, 1, 2};
  for (int a = 0; a < watched_descriptors; ++a) {
    for (int b = a + 1; b < watched_descriptors; ++b) {
      if (!fds[a].open || !fds[b].open || group_of[a] != a || group_of[b] != b) continue;
      sharing s = compare_descriptions(a, b);
      if (s == sharing::unknown) unknown = true;
      if (s == sharing::shared) group_of[b] = group_of[a];
    }
  }
  for (int leader = 0; leader < watched_descriptors; ++leader) {
    std::string group;
    for (int fd = leader + 1; fd < watched_descriptors; ++fd)
      if (group_of[fd] == leader) group += " = fd " + std::to_string(fd);
    if (group.empty()) continue;
    if (!shared.empty()) shared += "; ";
    shared += "fd " + std::to_string(leader) + group;
  }
  if (unknown) shared = "unknown";
  if (shared.empty()) shared = "none";

  std::string report = "argc = " + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i)
    report += "argv[" + std::to_string(i) + "] = " + describe_bytes(argv[i]) + "\n";
  report += "pid = " + std::to_string(getpid()) + "\n";
  std::vector<char> cwd(PATH_MAX + 1);
  report += "cwd = " + (getcwd(cwd.data(), cwd.size()) != nullptr ? escape(cwd.data()) : "unknown") + "\n";
  report += "executable = " + escape(executable_path()) + "\n";
  for (int fd = 0; fd < watched_descriptors; ++fd) {
    report += "fd " + std::to_string(fd) + ": ";
    if (!fds[fd].open) {
      report += "closed\n";
      continue;
    }
    report += "open on " + escape(fds[fd].target) + ", " + access_mode(fds[fd].access) + ", " +
              (fds[fd].close_on_exec ? "close-on-exec" : "inheritable") + "\n";
  }
  report += "shared open file descriptions: " + shared + "\n";
  report += "open descriptors:";
  for (size_t i = 0; i < open_descriptors.size(); ++i)
    report += (i == 0 ? " " : ", ") + std::to_string(open_descriptors[i]);
  report += open_descriptors.empty() ? " unknown\n" : "\n";
  report += std::string("SIGPIPE: ") + disposition(SIGPIPE) + "\n";
  report += std::string("SIGSEGV: ") + disposition(SIGSEGV) + "\n";
  report += std::string("SIGBUS: ") + disposition(SIGBUS) + "\n";
  report += "blocked signals: " + blocked_signals() + "\n";
  // Every signal at once: the three above by name, and a whole table that
  // shows any other disposition changed on the way.
  report += "ignored signals: " + signals_with(action_kind::ignored) + "\n";
  report += "handled signals: " + signals_with(action_kind::handled) + "\n";
  report += "unreadable signals: " + signals_with(action_kind::unreadable) + "\n";
  // The whole environment in its order, duplicates and entries without "="
  // included, byte for byte.
  size_t count = 0;
  while (environ != nullptr && environ[count] != nullptr) ++count;
  report += "envc = " + std::to_string(count) + "\n";
  for (size_t i = 0; i < count; ++i)
    report += "environ[" + std::to_string(i) + "] = " + describe_bytes(environ[i]) + "\n";
  return report;
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // For the tests: this C library's text for an error number, which is what
  // a launcher built with the same C library shows, and which C library that
  // is. (Run as the companion, argument 1 is always "daemon".)
  if (argc == 3 && strcmp(argv[1], "--error-text") == 0) {
    std::string text = std::string(strerror(atoi(argv[2]))) + "\n";
    return write_all(STDOUT_FILENO, text) ? 0 : 1;
  }
  if (argc == 2 && strcmp(argv[1], "--c-library") == 0) {
#if defined(__GLIBC__)
    return write_all(STDOUT_FILENO, "glibc\n") ? 0 : 1;
#else
    return write_all(STDOUT_FILENO, "other\n") ? 0 : 1;
#endif
  }
  std::string report = build_report(argc, argv);
  const char* report_path = getenv("VELQUIN_PROBE_REPORT");
  if (report_path == nullptr) return write_all(STDOUT_FILENO, report) ? 0 : 1;

  // Written beside it, then renamed: a test that polls for the report of a
  // companion still running never reads half of it.
  std::string partial = std::string(report_path) + ".partial";
  int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1 || !write_all(fd, report) || close(fd) != 0 || rename(partial.c_str(), report_path) != 0) {
    std::string message = "velquin-probe: cannot write " + std::string(report_path) + ": " + strerror(errno) + "\n";
    write_all(STDERR_FILENO, message);
    return 1;
  }
  // A daemon's stand-in: with VELQUIN_PROBE_LINGER=N it stays up to N seconds
  // more, until a signal ends it.
  if (const char* linger = getenv("VELQUIN_PROBE_LINGER")) {
    for (int left = atoi(linger); left > 0; --left) sleep(1);
  }
  return 0;
}

// SPDX-License-Identifier: MIT
// Fault injection for the whole-program tests.
//
// Preloaded into the real launcher (LD_PRELOAD), this library stands in front
// of the C library calls the launcher makes, forwards them untouched, and
// makes the ones chosen by the environment fail the way the system could.
// The launcher makes its plain system calls through the C library's generic
// syscall(); they are told apart by number and named as below.
// It uses nothing but the C library itself (no C++ runtime, no allocation of
// its own), so that loading it changes nothing else in the process.
//
// VELQUIN_FAULT holds rules separated by ';':
//
//   CALL[@N[+]][#DETAIL][ [right ]after PREV[#DETAIL]]=ACTION
//
//   CALL    write (descriptor 2 only), malloc (also calloc and realloc),
//           fcntl, open, dup, mmap, munmap, mincore, mprotect, sigaltstack,
//           sigaction, stat,
//           execvp, getauxval, strerror_r, mutex_lock, rwlock_rdlock,
//           setname (naming the thread), prlimit (reading a limit), free,
//           gettid (the system's id of the calling thread)
//   @N      only the Nth call of that kind (counted from 1); @N+ the Nth and
//           every later one; no @ means every call
//   #DETAIL only calls whose detail (below) is this number; @N then counts
//           among those
//   after PREV
//           only calls made after the first call PREV (of that detail when
//           #DETAIL follows it); @N then counts from there. A count from the
//           start of the process quietly picks another call as soon as the
//           launcher allocates or locks once more or once less anywhere
//           before; counted from a call that comes shortly before the one
//           meant, it stays on that one
//   right after PREV
//           only calls that come directly after a call PREV, with no other
//           call in between (of those the log shows)
//   ACTION  an error name (EINTR, ENOSPC, ...): fail with it; short<K>: write
//           takes at most K bytes; zero: write returns 0;
//           fail: malloc returns null, getauxval returns 0 (no path);
//           negative: strerror_r returns -1 (illformed: it gives the
//           text "b\xFFd", which is not UTF-8; an error name: it
//           fills the buffer and returns that number); elsewhere: mmap
//           takes the address as a hint and maps the pages elsewhere, as a
//           kernel before 4.17 or qemu-user may; mapped: mincore succeeds
//           (the range is mapped) without asking the kernel; overflow, touch8, bus: execvp overflows
//           the stack, reads address 8, or reads a page of a mapped file
//           that was truncated (a real SIGBUS); untouched: execvp fails
//           without setting errno; sigsegv8: free receives a SIGSEGV for
//           address 8 before it frees; inuse: a sigaltstack query reports
//           an alternate stack already in place;
//           killsegv, killbus, tgkill, queue0, queueguard (execvp, setname):
//           the process sends itself a signal, as another process could,
//           and the call goes on if it survives: kill with SIGSEGV or with
//           SIGBUS, tgkill with SIGSEGV to the calling thread, or
//           rt_sigqueueinfo with a SIGSEGV whose address field the sender
//           set to 0 or inside the guard page (the launcher's first
//           mprotect to PROT_NONE); without a guard page the last one sends
//           nothing
//
// The detail of a call is the byte count for write, the size for malloc,
// the signal for sigaction, the descriptor for fcntl and dup, the error
// number for strerror_r, the type for getauxval, 1 for a sigaltstack call
// that installs and 0 for one that only asks, 1 for an mmap that asks for
// an address and 0 for one that lets the kernel choose, and 0 otherwise.
//
// Only a program whose executable's file name is velquin-daemon is affected
// (the companion it starts inherits the preload and the variables, and must
// run undisturbed).
//
// VELQUIN_FAULT_LOG names a file that gets one line per call seen:
// "CALL DETAIL ok" or "CALL DETAIL fault". Right before the real execvp it
// also gets "thread TID NAME" for each thread of the process, its name as
// the system shows it then. When the process runs its exit handlers (exit()
// does, _exit() and abort() do not) it gets "exit_handlers 0 ok".
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "overflow.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
unsigned long __getauxval(unsigned long);
extern char** environ;
}

namespace {

enum call_kind {
  call_write,
  call_malloc,
  call_fcntl,
  call_open,
  call_dup,
  call_mmap,
  call_munmap,
  call_mincore,
  call_mprotect,
  call_sigaltstack,
  call_sigaction,
  call_stat,
  call_execvp,
  call_getauxval,
  call_strerror_r,
  call_mutex_lock,
  call_rwlock_rdlock,
  call_setname,
  call_prlimit,
  call_free,
  call_gettid,
  call_kinds
};

constexpr const char* call_names[call_kinds] = {
    "write",  "malloc",    "fcntl",      "open",       "dup",           "mmap",    "munmap", "mincore", "mprotect",
    "sigaltstack", "sigaction", "stat", "execvp", "getauxval", "strerror_r", "mutex_lock",
    "rwlock_rdlock", "setname", "prlimit", "free", "gettid",
};

enum action_kind { act_none, act_errno, act_short, act_zero, act_fail, act_negative, act_ill_formed, act_elsewhere, act_mapped,
                   act_overflow, act_touch8, act_bus, act_untouched, act_sigsegv8, act_in_use, act_kill_segv,
                   act_kill_bus, act_tgkill, act_queue_0, act_queue_guard };

struct rule {
  call_kind call;
  long nth;  // 0: every call
  bool and_later;
  bool has_detail;
  long detail;
  bool has_anchor;  // counts only after the first call `anchor`
  bool right_after;  // only directly after a call `anchor`
  call_kind anchor;
  bool anchor_has_detail;
  long anchor_detail;
  bool anchor_seen;  // right after: the previous call was the anchor
  action_kind action;
  long value;  // the error number, or the short count
  long seen;   // matching calls so far
};

constexpr int max_rules = 16;
rule rules[max_rules];
int rule_count;
bool configured;
int log_fd = -1;

struct error_name {
  const char* name;
  int number;
};
constexpr error_name error_names[] = {
    {"EINTR", EINTR},   {"ENOSPC", ENOSPC}, {"EBADF", EBADF},     {"EPIPE", EPIPE},   {"ENOENT", ENOENT},
    {"EACCES", EACCES}, {"ENOEXEC", ENOEXEC}, {"E2BIG", E2BIG},   {"ETXTBSY", ETXTBSY}, {"ELOOP", ELOOP},
    {"ENOMEM", ENOMEM}, {"EINVAL", EINVAL}, {"EEXIST", EEXIST},   {"EMFILE", EMFILE}, {"EIO", EIO},
    {"EDEADLK", EDEADLK}, {"EAGAIN", EAGAIN}, {"ERANGE", ERANGE}, {"ENAMETOOLONG", ENAMETOOLONG},
    {"EPERM", EPERM},   {"EFAULT", EFAULT},   {"ENOSYS", ENOSYS},
};

// The environment is read directly: getenv is fine too, but this runs from
// inside malloc, possibly before the C library is fully set up.
const char* find_variable(const char* name) {
  size_t length = strlen(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
  return nullptr;
}

long parse_number(const char** text) {
  long value = 0;
  while (**text >= '0' && **text <= '9') value = value * 10 + (*(*text)++ - '0');
  return value;
}

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Parses one rule from `text` up to `end`; a rule it cannot read is skipped
// and said in the log, so that a typo cannot pass as "no fault".
void parse_rule(const char* text, const char* end);

// A system call straight to the kernel: the library's own calls must not go
// through its syscall() below. -1 and errno on failure, like syscall().
long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  long result;
#if defined(__x86_64__)
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
#elif defined(__aarch64__)
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  register long x5 asm("x5") = f;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
  result = x0;
#else
#error "the fault library knows how to trap on x86-64 and AArch64"
#endif
  if (result < 0 && result > -4096) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
}

long word(const void* pointer) { return reinterpret_cast<long>(pointer); }
long word(size_t size) { return static_cast<long>(size); }

void write_log(const char* text, size_t length) {
  if (log_fd >= 0) raw_syscall(SYS_write, log_fd, word(text), word(length));
}

bool is_launcher() {
  const char* path = reinterpret_cast<const char*>(__getauxval(AT_EXECFN));
  if (path == nullptr) return false;
  const char* name = strrchr(path, '/');
  return strcmp(name != nullptr ? name + 1 : path, "velquin-daemon") == 0;
}

void configure() {
  if (configured) return;
  configured = true;
  if (!is_launcher()) return;
  if (const char* path = find_variable("VELQUIN_FAULT_LOG")) {
    // Kept far above the standard descriptors, which may be closed on
    // purpose and must stay so.
    int fd = static_cast<int>(
        raw_syscall(SYS_openat, AT_FDCWD, word(path), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd >= 0) {
      log_fd = static_cast<int>(raw_syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 200));
      raw_syscall(SYS_close, fd);
    }
  }
  const char* rules_text = find_variable("VELQUIN_FAULT");
  while (rules_text != nullptr && *rules_text != '\0') {
    const char* end = strchr(rules_text, ';');
    if (end == nullptr) end = rules_text + strlen(rules_text);
    if (end > rules_text) parse_rule(rules_text, end);
    rules_text = *end == ';' ? end + 1 : end;
  }
}

// The call named at `*text`, followed by one of `next`; moves past the
// name. call_kinds when there is none.
call_kind parse_call(const char** text, const char* next) {
  for (int kind = 0; kind < call_kinds; ++kind) {
    size_t length = strlen(call_names[kind]);
    if (strncmp(*text, call_names[kind], length) == 0 && (*text)[length] != '\0' &&
        strchr(next, (*text)[length]) != nullptr) {
      *text += length;
      return static_cast<call_kind>(kind);
    }
  }
  return call_kinds;
}

void parse_rule(const char* text, const char* end) {
  rule r{};
  const char* p = text;
  r.call = parse_call(&p, "@# =");
  bool ok = r.call != call_kinds;
  if (ok && *p == '@') {
    ++p;
    r.nth = parse_number(&p);
    if (*p == '+') {
      r.and_later = true;
      ++p;
    }
  }
  if (ok && *p == '#') {
    ++p;
    r.has_detail = true;
    r.detail = parse_number(&p);
  }
  if (ok && starts_with(p, " right after ")) {
    p += 6;
    r.right_after = true;
  }
  if (ok && starts_with(p, " after ")) {
    p += 7;
    r.has_anchor = true;
    r.anchor = parse_call(&p, "#=");
    ok = r.anchor != call_kinds;
    if (ok && *p == '#') {
      ++p;
      r.anchor_has_detail = true;
      r.anchor_detail = parse_number(&p);
    }
  }
  ok = ok && (!r.right_after || r.has_anchor) && *p++ == '=';
  if (ok) {
    size_t length = static_cast<size_t>(end - p);
    auto is = [&](const char* word) { return length == strlen(word) && strncmp(p, word, length) == 0; };
    if (is("zero")) r.action = act_zero;
    else if (is("fail")) r.action = act_fail;
    else if (is("negative")) r.action = act_negative;
    else if (is("illformed")) r.action = act_ill_formed;
    else if (is("elsewhere")) r.action = act_elsewhere;
    else if (is("mapped")) r.action = act_mapped;
    else if (is("overflow")) r.action = act_overflow;
    else if (is("touch8")) r.action = act_touch8;
    else if (is("bus")) r.action = act_bus;
    else if (is("untouched")) r.action = act_untouched;
    else if (is("killsegv")) r.action = act_kill_segv;
    else if (is("killbus")) r.action = act_kill_bus;
    else if (is("tgkill")) r.action = act_tgkill;
    else if (is("queue0")) r.action = act_queue_0;
    else if (is("queueguard")) r.action = act_queue_guard;
    else if (is("sigsegv8")) r.action = act_sigsegv8;
    else if (is("inuse")) r.action = act_in_use;
    else if (starts_with(p, "short")) {
      const char* q = p + 5;
      r.action = act_short;
      r.value = parse_number(&q);
    } else {
      for (const error_name& e : error_names)
        if (is(e.name)) {
          r.action = act_errno;
          r.value = e.number;
        }
    }
    ok = r.action != act_none;
  }
  if (!ok || rule_count == max_rules) {
    write_log("unreadable rule\n", 16);
    return;
  }
  rules[rule_count++] = r;
}

void log_call(call_kind call, long detail, bool fault) {
  if (log_fd < 0) return;
  char line[96];
  size_t n = 0;
  for (const char* s = call_names[call]; *s != '\0'; ++s) line[n++] = *s;
  line[n++] = ' ';
  char digits[24];
  int count = 0;
  unsigned long magnitude = detail < 0 ? 0UL - static_cast<unsigned long>(detail) : static_cast<unsigned long>(detail);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (detail < 0) line[n++] = '-';
  while (count > 0) line[n++] = digits[--count];
  const char* outcome = fault ? " fault\n" : " ok\n";
  for (const char* s = outcome; *s != '\0'; ++s) line[n++] = *s;
  write_log(line, n);
}

// The rule that applies to this call, if any; logs the call either way.
const rule* check(call_kind call, long detail) {
  configure();
  const rule* chosen = nullptr;
  for (int i = 0; i < rule_count; ++i) {
    rule& r = rules[i];
    // Strictly after the anchor: the anchor's own call never counts.
    bool counted = !r.has_anchor || r.anchor_seen;
    bool is_anchor = r.has_anchor && r.anchor == call && (!r.anchor_has_detail || r.anchor_detail == detail);
    r.anchor_seen = r.right_after ? is_anchor : r.anchor_seen || is_anchor;
    if (!counted || r.call != call || (r.has_detail && r.detail != detail)) continue;
    long index = ++r.seen;
    bool applies = r.nth == 0 || index == r.nth || (r.and_later && index > r.nth);
    if (applies && chosen == nullptr) chosen = &r;
  }
  log_call(call, detail, chosen != nullptr);
  return chosen;
}

// "thread TID NAME" for each entry of /proc/self/task, NAME read from its
// comm file (which ends in a newline already).
void log_thread_names() {
  if (log_fd < 0) return;
  long directory = raw_syscall(SYS_openat, AT_FDCWD, word("/proc/self/task"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return;
  alignas(8) char entries[4096];
  long got;
  while ((got = raw_syscall(SYS_getdents64, directory, word(entries), word(sizeof entries))) > 0) {
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short length;
      memcpy(&length, entries + at + 16, sizeof length);
      const char* name = entries + at + 19;
      at += length;
      if (name[0] < '0' || name[0] > '9') continue;
      char path[64] = "/proc/self/task/";
      size_t n = strlen(path);
      for (const char* c = name; *c != '\0' && n < 40; ++c) path[n++] = *c;
      memcpy(path + n, "/comm", 6);
      char line[96] = "thread ";
      size_t used = strlen(line);
      for (const char* c = name; *c != '\0' && used < 40; ++c) line[used++] = *c;
      line[used++] = ' ';
      long comm = raw_syscall(SYS_openat, AT_FDCWD, word(path), O_RDONLY | O_CLOEXEC);
      if (comm < 0) continue;
      long read = raw_syscall(SYS_read, comm, word(line + used), word(sizeof line - used));
      raw_syscall(SYS_close, comm);
      if (read > 0) write_log(line, used + static_cast<size_t>(read));
    }
  }
  raw_syscall(SYS_close, directory);
}

// Delivers a SIGSEGV to the calling thread as if it had faulted at
// `address`; it arrives before this returns.
void send_sigsegv(uintptr_t address) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  info.si_signo = SIGSEGV;
  info.si_code = SEGV_MAPERR;
  info.si_addr = reinterpret_cast<void*>(address);
  raw_syscall(SYS_rt_tgsigqueueinfo, raw_syscall(SYS_getpid), raw_syscall(SYS_gettid), SIGSEGV, word(&info));
}

// The page the launcher made inaccessible first: its guard page.
uintptr_t guard_page;

// Sends the process a signal the way another process could; a signal it
// does not block arrives before this returns.
void send_as_a_process(action_kind action) {
  long pid = raw_syscall(SYS_getpid);
  if (action == act_kill_segv) raw_syscall(SYS_kill, pid, SIGSEGV);
  if (action == act_kill_bus) raw_syscall(SYS_kill, pid, SIGBUS);
  if (action == act_tgkill) raw_syscall(SYS_tgkill, pid, raw_syscall(SYS_gettid), SIGSEGV);
  if (action != act_queue_0 && action != act_queue_guard) return;
  if (action == act_queue_guard && guard_page == 0) {
    write_log("no guard page: nothing sent\n", 28);
    return;
  }
  siginfo_t info;
  memset(&info, 0, sizeof info);
  info.si_signo = SIGSEGV;
  info.si_code = SI_QUEUE;
  info.si_addr = reinterpret_cast<void*>(action == act_queue_0 ? 0 : guard_page + 16);
  raw_syscall(SYS_rt_sigqueueinfo, pid, SIGSEGV, word(&info));
}

bool is_sent_signal(action_kind action) {
  return action == act_kill_segv || action == act_kill_bus || action == act_tgkill || action == act_queue_0 ||
         action == act_queue_guard;
}

// Reads a page of a shared mapping whose file has been cut to nothing: the
// kernel answers with SIGBUS (BUS_ADRERR), at this instruction every time.
int read_truncated_mapping() {
  long page = static_cast<long>(__getauxval(AT_PAGESZ));
  long fd = raw_syscall(SYS_memfd_create, word("velquin-fault"), MFD_CLOEXEC);
  if (fd < 0 || raw_syscall(SYS_ftruncate, fd, page) != 0) return -1;
  long mapped = raw_syscall(SYS_mmap, 0, page, PROT_READ, MAP_SHARED, fd, 0);
  long cut = raw_syscall(SYS_ftruncate, fd, 0);
  raw_syscall(SYS_close, fd);
  if (mapped == -1 || cut != 0) {
    write_log("no truncated mapping\n", 21);
    return -1;
  }
  return *reinterpret_cast<volatile const char*>(mapped);
}

template <typename function>
function* real(const char* name) {
  return reinterpret_cast<function*>(dlsym(RTLD_NEXT, name));
}

int fail_with(const rule* r) {
  errno = static_cast<int>(r->value);
  return -1;
}

// A destructor of a loaded library runs among the process's exit handlers.
__attribute__((destructor)) void log_exit_handlers() {
  static constexpr char line[] = "exit_handlers 0 ok\n";
  write_log(line, sizeof line - 1);
}

}  // namespace

extern "C" {

long syscall(long number, ...) {
  va_list arguments;
  va_start(arguments, number);
  long a[6];
  for (long& argument : a) argument = va_arg(arguments, long);
  va_end(arguments);
  const rule* r = nullptr;
  switch (number) {
    case SYS_write:
      if (static_cast<int>(a[0]) != 2 || (r = check(call_write, a[2])) == nullptr) break;
      if (r->action == act_zero) return 0;
      if (r->action == act_short && a[2] > r->value) a[2] = r->value;
      break;
    case SYS_fcntl:
      r = check(call_fcntl, a[0]);
      break;
    case SYS_openat:
      r = check(call_open, 0);
      break;
    case SYS_dup:
      r = check(call_dup, a[0]);
      break;
    case SYS_mmap:
      r = check(call_mmap, a[0] != 0);
      if (r != nullptr && r->action == act_elsewhere) {
        a[0] = 0;
        a[3] &= ~static_cast<long>(MAP_FIXED | MAP_FIXED_NOREPLACE);
      }
      break;
    case SYS_munmap:
      r = check(call_munmap, 0);
      break;
    case SYS_mincore:
      r = check(call_mincore, 0);
      if (r != nullptr && r->action == act_mapped) return 0;
      break;
    case SYS_mprotect:
      r = check(call_mprotect, 0);
      if (guard_page == 0 && a[2] == PROT_NONE && (r == nullptr || r->action != act_errno))
        guard_page = static_cast<uintptr_t>(a[0]);
      break;
    case SYS_sigaltstack:
      r = check(call_sigaltstack, a[0] != 0);
      if (r != nullptr && r->action == act_in_use && a[0] == 0 && a[1] != 0) {
        static char someone_elses[65536];
        auto* old = reinterpret_cast<stack_t*>(a[1]);
        old->ss_sp = someone_elses;
        old->ss_size = sizeof someone_elses;
        old->ss_flags = 0;
        return 0;
      }
      break;
    case SYS_newfstatat:
      r = check(call_stat, 0);
      break;
    case SYS_prctl:
      if (a[0] == PR_SET_NAME) r = check(call_setname, 0);
      if (r != nullptr && is_sent_signal(r->action)) send_as_a_process(r->action);
      break;
    case SYS_prlimit64:
      r = check(call_prlimit, 0);
      break;
    case SYS_gettid:
      r = check(call_gettid, 0);
      break;
    default:
      break;
  }
  if (r != nullptr && r->action == act_errno) return fail_with(r);
  return raw_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

void* malloc(size_t size) {
  if (const rule* r = check(call_malloc, static_cast<long>(size)); r != nullptr && r->action == act_fail) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

void free(void* memory) {
  if (memory != nullptr) {
    if (const rule* r = check(call_free, 0); r != nullptr && r->action == act_sigsegv8) send_sigsegv(8);
  }
  __libc_free(memory);
}

void* calloc(size_t count, size_t size) {
  if (const rule* r = check(call_malloc, static_cast<long>(count * size)); r != nullptr && r->action == act_fail) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* memory, size_t size) {
  if (const rule* r = check(call_malloc, static_cast<long>(size)); r != nullptr && r->action == act_fail) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(memory, size);
}

int sigaction(int signal_number, const struct sigaction* action, struct sigaction* old) {
  if (const rule* r = check(call_sigaction, signal_number); r != nullptr && r->action == act_errno)
    return fail_with(r);
  return real<int(int, const struct sigaction*, struct sigaction*)>("sigaction")(signal_number, action, old);
}

int execvp(const char* file, char* const argv[]) {
  const rule* r = check(call_execvp, 0);
  log_thread_names();
  if (r != nullptr) {
    if (r->action == act_errno) return fail_with(r);
    if (r->action == act_overflow) return velquin_fault::overflow_stack();
    if (r->action == act_touch8) {
      volatile uintptr_t bad_address = 8;
      return *reinterpret_cast<volatile int*>(bad_address);
    }
    if (r->action == act_bus) return read_truncated_mapping();
    if (r->action == act_untouched) return -1;
    if (is_sent_signal(r->action)) send_as_a_process(r->action);
  }
  return real<int(const char*, char* const*)>("execvp")(file, argv);
}

unsigned long getauxval(unsigned long type) {
  if (const rule* r = check(call_getauxval, static_cast<long>(type)); r != nullptr && r->action == act_fail) {
    errno = ENOENT;
    return 0;
  }
  return __getauxval(type);
}

int __xpg_strerror_r(int number, char* buffer, size_t size) {
  const rule* last_rule = check(call_strerror_r, number);
  if (const rule* r = last_rule) {
    if (r->action == act_negative) return -1;
    // A text that is not UTF-8, as a C library's locale may give.
    if (r->action == act_ill_formed && size >= 4) {
      buffer[0] = 'b';
      buffer[1] = '\xFF';
      buffer[2] = 'd';
      buffer[3] = '\0';
      return 0;
    }
  }
  int result = real<int(int, char*, size_t)>("__xpg_strerror_r")(number, buffer, size);
  // An error result that still leaves the text in the buffer.
  if (const rule* r = last_rule; r != nullptr && r->action == act_errno) return static_cast<int>(r->value);
  return result;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (const rule* r = check(call_mutex_lock, 0); r != nullptr && r->action == act_errno)
    return static_cast<int>(r->value);
  return real<int(pthread_mutex_t*)>("pthread_mutex_lock")(mutex);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  if (const rule* r = check(call_rwlock_rdlock, 0); r != nullptr && r->action == act_errno)
    return static_cast<int>(r->value);
  return real<int(pthread_rwlock_t*)>("pthread_rwlock_rdlock")(lock);
}

}  // extern "C"

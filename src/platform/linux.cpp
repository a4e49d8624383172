// Linux side of the platform interface (glibc).
#if !defined(__linux__)
#error "linux.cpp is for Linux builds only"
#endif

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <limits.h>
#include <linux/futex.h>
#include <poll.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <type_traits>

#include "platform/platform.h"

// glibc's name for the XSI strerror_r; the plain name is the GNU variant,
// which returns a pointer, whenever _GNU_SOURCE is defined (as g++ does).
extern "C" int __xpg_strerror_r(int number, char* buffer, size_t size);

// Plain system calls go straight to the kernel through the C library's one
// generic entry, syscall(), which fails with -1 and errno exactly as the named
// wrappers do. The launcher is bound immediately at start (full RELRO), and
// every distinct C library function it imports costs a symbol lookup there,
// about as much as its own work before the replacement: one entry for all
// of these instead of a name each keeps the start-up close to the simplest
// launcher's. Calls that are more than the trap keep their library
// names: sigaction (the handler's return trampoline), execvp (the PATH
// search), the locks, malloc. Each function here is one trap, and so
// async-signal-safe: no allocation, no lock, no stdio.
namespace velquin::platform::kernel {
namespace {

// Every argument widened to a full word: syscall() reads them as longs.
template <typename T>
long word(T value) {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<long>(value);
  else
    return static_cast<long>(value);
}

template <typename... Arguments>
long call(long number, Arguments... arguments) {
  return syscall(number, word(arguments)...);
}

#if !defined(__x86_64__) && !defined(__aarch64__)
// stat below hands the C library's struct stat to the kernel, which is right
// where the two agree on its layout.
#error "velquin-daemon's Linux platform layer knows x86-64 and AArch64"
#endif
static_assert(sizeof(long) == 8 && sizeof(off_t) == 8, "syscall() arguments are passed as 64-bit longs (not x32)");

int fcntl(int fd, int command) { return static_cast<int>(call(SYS_fcntl, fd, command)); }
int open(const char* path, int flags) { return static_cast<int>(call(SYS_openat, AT_FDCWD, path, flags, 0)); }
int dup(int fd) { return static_cast<int>(call(SYS_dup, fd)); }
int close(int fd) { return static_cast<int>(call(SYS_close, fd)); }
ssize_t read(int fd, void* buffer, size_t size) { return call(SYS_read, fd, buffer, size); }
ssize_t write(int fd, const void* data, size_t size) { return call(SYS_write, fd, data, size); }
int stat(const char* path, struct stat* status) {
  return static_cast<int>(call(SYS_newfstatat, AT_FDCWD, path, status, 0));
}
int fstat(int fd, struct stat* status) { return static_cast<int>(call(SYS_fstat, fd, status)); }
void* mmap(void* address, size_t size, int protection, int flags, int fd, off_t offset) {
  return reinterpret_cast<void*>(call(SYS_mmap, address, size, protection, flags, fd, offset));
}
int mprotect(void* start, size_t size, int protection) {
  return static_cast<int>(call(SYS_mprotect, start, size, protection));
}
int munmap(void* start, size_t size) { return static_cast<int>(call(SYS_munmap, start, size)); }
int mincore(void* start, size_t size, unsigned char* pages) {
  return static_cast<int>(call(SYS_mincore, start, size, pages));
}
int sigaltstack(const stack_t* stack, stack_t* old) { return static_cast<int>(call(SYS_sigaltstack, stack, old)); }
int getrlimit_stack(struct rlimit* limit) {
  return static_cast<int>(call(SYS_prlimit64, 0, RLIMIT_STACK, static_cast<struct rlimit*>(nullptr), limit));
}
long gettid() { return call(SYS_gettid); }
int futex_wait(int* word, int expected) {
  return static_cast<int>(call(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, static_cast<void*>(nullptr)));
}
void futex_wake_all(int* word) { call(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX); }
int set_name(const char* name) { return static_cast<int>(call(SYS_prctl, PR_SET_NAME, name, 0, 0, 0)); }
void pause() {
#if defined(SYS_pause)
  call(SYS_pause);
#else
  call(SYS_ppoll, static_cast<struct pollfd*>(nullptr), 0, static_cast<void*>(nullptr), static_cast<void*>(nullptr), 0);
#endif
}

}  // namespace
}  // namespace velquin::platform::kernel

namespace velquin::platform {

bool stat_succeeds(const char* path) {
  struct stat status;
  return kernel::stat(path, &status) == 0;
}

// The C library's signal() is this very call: BSD semantics, the signal
// itself blocked in its handler, interrupted calls restarted.
static int set_broken_pipe(void (*disposition)(int)) {
  struct sigaction action{};
  action.sa_handler = disposition;
  // sigaddset on the empty mask, without its symbol lookup.
  constexpr unsigned bits = 8 * sizeof action.sa_mask.__val[0];
  action.sa_mask.__val[(SIGPIPE - 1) / bits] = 1UL << ((SIGPIPE - 1) % bits);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGPIPE, &action, nullptr) == 0 ? 0 : errno;
}

int set_broken_pipe_default() { return set_broken_pipe(SIG_DFL); }
int set_broken_pipe_ignored() { return set_broken_pipe(SIG_IGN); }

// pthread_once, on the futex it is built on: the first caller runs `work`;
// one that arrives meanwhile sleeps until it is done; later ones return.
void run_once(once_flag* flag, void (*work)()) {
  int state = 0;
  if (__atomic_compare_exchange_n(&flag->state, &state, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) {
    work();
    if (__atomic_exchange_n(&flag->state, 2, __ATOMIC_RELEASE) == 3) kernel::futex_wake_all(&flag->state);
    return;
  }
  while (state != 2) {
    if (state == 1 && !__atomic_compare_exchange_n(&flag->state, &state, 3, false, __ATOMIC_ACQUIRE,
                                                   __ATOMIC_ACQUIRE))
      continue;
    if (state != 2) kernel::futex_wait(&flag->state, 3);
    state = __atomic_load_n(&flag->state, __ATOMIC_ACQUIRE);
  }
}

int get_descriptor_flags(int fd, int* error) {
  int result = kernel::fcntl(fd, F_GETFD);
  *error = result == -1 ? errno : 0;
  return result;
}

int duplicate_descriptor(int fd) { return kernel::dup(fd); }

int open_read_write(const char* path) { return kernel::open(path, O_RDWR); }

long write_standard_error(const void* data, size_t size, int* error) {
  ssize_t written = kernel::write(2, data, size);
  if (written < 0) *error = errno;
  return written;
}

void* map_memory(size_t size, int* error) {
  void* start = kernel::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) {
    *error = errno;
    return nullptr;
  }
  return start;
}

int protect_none(void* start, size_t size) { return kernel::mprotect(start, size, PROT_NONE) == 0 ? 0 : errno; }
int unmap_memory(void* start, size_t size) { return kernel::munmap(start, size) == 0 ? 0 : errno; }

int query_alternate_stack(stack_t* stack) { return kernel::sigaltstack(nullptr, stack) == 0 ? 0 : errno; }
int set_alternate_stack(const stack_t* stack) { return kernel::sigaltstack(stack, nullptr) == 0 ? 0 : errno; }

void pause_thread() { kernel::pause(); }

namespace {

void copy_memory(void* to, const void* from, size_t size) {
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  for (size_t i = 0; i < size; ++i) out[i] = in[i];
}

// The length of the executable's path, measured once: the two-call query
// and the stack's end both need it, and the kernel's copy never moves or
// changes. Threads that race here measure the same string alike.
size_t measure_executable_path(const char* path) {
  static size_t known_length_plus_one;
  size_t known = __atomic_load_n(&known_length_plus_one, __ATOMIC_RELAXED);
  if (known != 0) return known - 1;
  size_t length = 0;
  while (path[length] != '\0') ++length;
  __atomic_store_n(&known_length_plus_one, length + 1, __ATOMIC_RELAXED);
  return length;
}

int captured_count;
char** captured_vector;

// glibc passes (argc, argv, envp) to every .init_array entry of the main
// program. Keeping the pointers (not copies) lets the launcher read the
// arguments exactly as the system handed them over, when it needs them.
void capture_arguments(int count, char** vector, char**) {
  captured_count = count;
  captured_vector = vector;
}

[[gnu::section(".init_array"), gnu::used]] void (*const capture_arguments_entry)(int, char**, char**) =
    capture_arguments;

}  // namespace

namespace {
size_t known_page_size;
}

size_t page_size() {
  // The kernel hands the page size to every process; no call needed.
  size_t size = __atomic_load_n(&known_page_size, __ATOMIC_RELAXED);
  if (size == 0) {
    size = static_cast<size_t>(getauxval(AT_PAGESZ));
    __atomic_store_n(&known_page_size, size, __ATOMIC_RELAXED);
  }
  return size;
}

int query_executable_path(char* buffer, uint32_t* size) {
  // AT_EXECFN is the path string handed to execve, exactly as given.
  const char* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (path == nullptr) {
    *size = 0;
    return -1;
  }
  size_t needed = measure_executable_path(path) + 1;
  if (needed > UINT32_MAX) {
    *size = 0;
    return -1;
  }
  if (buffer == nullptr || *size < needed) {
    *size = static_cast<uint32_t>(needed);
    return -1;
  }
  copy_memory(buffer, path, needed);
  *size = static_cast<uint32_t>(needed);
  return 0;
}

int* argument_count() { return &captured_count; }
char*** argument_vector() { return &captured_vector; }

int error_text(int number, char* buffer, size_t size) { return __xpg_strerror_r(number, buffer, size); }

int* error_location() { return &errno; }

bool current_system_thread_id(uint64_t* id) {
  long tid = kernel::gettid();
  if (tid <= 0) return false;
  *id = static_cast<uint64_t>(tid);
  return true;
}

// What pthread_setname_np does for the calling thread, without the lookup;
// it would refuse a name of 16 bytes or more, which the kernel cuts short.
void set_current_thread_name(const char* name) { kernel::set_name(name); }

namespace {

// Hex digit values, and 16 for anything else.
constexpr struct hex_table {
  unsigned char value[256];
  constexpr hex_table() : value() {
    for (int c = 0; c < 256; ++c)
      value[c] = c >= '0' && c <= '9' ? static_cast<unsigned char>(c - '0')
                 : c >= 'a' && c <= 'f' ? static_cast<unsigned char>(c - 'a' + 10)
                                        : 16;
  }
} hex_digits;

// The index of the first line feed in buffer[from, to), or `to`; eight bytes
// at a time, since most of the file is skipped.
size_t find_line_end(const char* buffer, size_t from, size_t to) {
  constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080, line_feeds = ones * '\n';
  size_t at = from;
  for (; at + 8 <= to; at += 8) {
    uint64_t word;
    __builtin_memcpy(&word, buffer + at, 8);
    uint64_t x = word ^ line_feeds;
    if (((x - ones) & ~x & highs) != 0) break;
  }
  while (at < to && buffer[at] != '\n') ++at;
  return at;
}

// read() that repeats an interrupted call: the count, 0 at the end, or -1.
ssize_t read_some(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t count = kernel::read(fd, buffer, size);
    if (count >= 0 || errno != EINTR) return count;
  }
}

// Finds the mapping that holds `address` in /proc/self/maps, and the end of
// the mapping below it. The file is read in small pieces; of each line only
// the leading "start-end " is parsed, the rest skipped eight bytes at a
// time. A constant, small amount of stack (under a small limit the stack
// may be nearly used up already), lines of any length, no allocation, no
// stdio.
int find_mapping(uintptr_t address, uintptr_t* mapping_start, uintptr_t* mapping_end, uintptr_t* previous_end) {
  // Longer than any "start-end " head: two 16-digit numbers and two bytes.
  constexpr size_t head_room = 40;
  int fd = kernel::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[1024];
  size_t filled = 0, at = 0;
  bool at_end = false;
  uintptr_t below = 0;
  int result = ENOENT;
  for (;;) {
    // Make sure a line's whole head is in the buffer before parsing it.
    if (!at_end && filled - at < head_room && find_line_end(buffer, at, filled) == filled) {
      for (size_t i = at; i < filled; ++i) buffer[i - at] = buffer[i];
      filled -= at;
      at = 0;
      ssize_t count = read_some(fd, buffer + filled, sizeof buffer - filled);
      if (count < 0) {
        result = errno;
        break;
      }
      at_end = count == 0;
      filled += static_cast<size_t>(count);
      continue;
    }
    if (at == filled) break;
    uintptr_t range[2] = {0, 0};
    size_t p = at;
    bool whole = true;
    for (int i = 0; i < 2; ++i) {
      for (unsigned digit; p < filled && (digit = hex_digits.value[static_cast<unsigned char>(buffer[p])]) < 16; ++p)
        range[i] = range[i] << 4 | digit;
      whole = whole && p < filled && buffer[p] == (i == 0 ? '-' : ' ');
      ++p;
    }
    if (whole && range[0] <= address && address < range[1]) {
      kernel::close(fd);
      *mapping_start = range[0];
      *mapping_end = range[1];
      *previous_end = below;
      return 0;
    }
    if (whole) below = range[1];
    // Skip the rest of the line, reading on as long as it goes.
    size_t line_end = find_line_end(buffer, p < filled ? p : filled, filled);
    while (line_end == filled && !at_end) {
      ssize_t count = read_some(fd, buffer, sizeof buffer);
      if (count < 0) {
        kernel::close(fd);
        return errno;
      }
      at_end = count == 0;
      filled = static_cast<size_t>(count);
      line_end = find_line_end(buffer, 0, filled);
    }
    if (line_end == filled) break;
    at = line_end + 1;
  }
  kernel::close(fd);
  return result;
}

// The main stack's mapping, and the end of the one below it. Only the main
// thread calls this, so a local variable lies in that mapping.
int find_main_stack_mapping(uintptr_t* start, uintptr_t* end, uintptr_t* previous_end) {
  volatile char on_stack = 0;
  return find_mapping(reinterpret_cast<uintptr_t>(&on_stack), start, end, previous_end);
}

// The end of the main stack's mapping, from where the program loader put the
// path of the executable: exec copies it first, to the very top of the new
// stack, so that only zero padding lies between its end and the mapping's
// page-aligned end (Linux leaves a null word; other loaders, valgrind's,
// put the platform string there first). Where the pointer was moved (a
// program started through the dynamic loader gets its own name there) other
// strings follow it, the check fails and the caller asks /proc.
bool stack_end_from_executable_path(uintptr_t* end) {
  const char* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  size_t page = page_size();
  if (path == nullptr || page == 0) return false;
  size_t length = measure_executable_path(path);
  uintptr_t after = reinterpret_cast<uintptr_t>(path) + length + 1;
  const char* platform = reinterpret_cast<const char*>(getauxval(AT_PLATFORM));
  if (platform != nullptr && reinterpret_cast<uintptr_t>(platform) == after) {
    length = 0;
    while (platform[length] != '\0') ++length;
    after += length + 1;
  }
  uintptr_t top = (after + page - 1) / page * page;
  if (top - after > 2 * sizeof(void*)) return false;
  for (uintptr_t at = after; at < top; ++at)
    if (*reinterpret_cast<const char*>(at) != '\0') return false;
  *end = top;
  return true;
}

// Below this the kernel keeps every other mapping at least the limit away
// from the stack's top, so the limit alone decides the low end.
constexpr rlim_t limit_needing_no_neighbour = rlim_t{1} << 40;

// The top of the main stack as main_stack_bounds found it.
uintptr_t main_stack_top;

}  // namespace

int main_stack_bounds(uintptr_t* top, size_t* size) {
  // The kernel lets the main stack grow down to RLIMIT_STACK below the end
  // of its mapping, and never into the mapping below it (which is where an
  // unlimited stack ends).
  struct rlimit limit;
  if (kernel::getrlimit_stack(&limit) != 0) return errno;
  uintptr_t end = 0;
  if (limit.rlim_cur < limit_needing_no_neighbour && stack_end_from_executable_path(&end) &&
      limit.rlim_cur < end) {
    main_stack_top = end;
    *top = end;
    *size = limit.rlim_cur;
    return 0;
  }
  // Otherwise ask /proc for the stack's mapping and the one below it.
  uintptr_t mapping_start = 0, previous_end = 0;
  if (int error = find_main_stack_mapping(&mapping_start, &end, &previous_end); error != 0) return error;
  uintptr_t low = previous_end;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < end - previous_end) low = end - limit.rlim_cur;
  main_stack_top = end;
  *top = end;
  *size = end - low;
  return 0;
}

namespace {

// Whether [start, start + size) belongs to the main stack's own mapping.
// /proc tells exactly; without it, the range up to the stack's top being
// mapped throughout is enough: the kernel keeps every other mapping at least
// the stack limit away from the top, and main_stack_bounds took the page from
// within that limit.
bool page_lies_in_main_stack(uintptr_t start, size_t size) {
  uintptr_t stack_start = 0, stack_end = 0, below = 0;
  if (find_main_stack_mapping(&stack_start, &stack_end, &below) == 0)
    return stack_start <= start && start + size <= stack_end;
  if (main_stack_top == 0 || start >= main_stack_top) return false;
  unsigned char resident[64];
  // mincore fails with ENOMEM when any page of the range is not mapped. The
  // range runs from the page up to the stack's top: at most 64 pages, which
  // the small limits that get here never exceed.
  size_t pages = (main_stack_top - start) / size;
  if (pages > sizeof resident) return false;
  return kernel::mincore(reinterpret_cast<void*>(start), main_stack_top - start, resident) == 0;
}

}  // namespace

void* map_guard_pages(uintptr_t start, size_t size, int* error) {
  // On Linux the page lies below the stack's own mapping, where another
  // mapping may live: never replace it. A kernel too old to know the flag
  // treats it as a hint, which the caller sees as the wrong address.
  void* mapped = kernel::mmap(reinterpret_cast<void*>(start), size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (mapped != MAP_FAILED) return mapped;
  *error = errno;
  // Under a stack limit no larger than what the kernel maps for the stack at
  // start (about 132 KiB), the page is the lowest page of the stack's own
  // mapping: it is already there, readable and writable, and only needs
  // protecting. Anything else there is not ours.
  if (*error != EEXIST) return nullptr;
  if (page_lies_in_main_stack(start, size)) return reinterpret_cast<void*>(start);
  *error = EEXIST;
  return nullptr;
}

int capture_stack(void** frames, int capacity) { return backtrace(frames, capacity); }

namespace {

// A symbol table read from an ELF file mapped whole, kept for the next frame:
// frames come from a few files, one after another.
struct mapped_file {
  const char* path;  // as looked up; compared by pointer only
  const unsigned char* data;
  size_t size;
};
mapped_file last_file;

const unsigned char* map_file(const char* path, size_t* size) {
  if (last_file.path == path) {
    *size = last_file.size;
    return last_file.data;
  }
  int fd = kernel::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  void* data = MAP_FAILED;
  if (kernel::fstat(fd, &status) == 0 && status.st_size > 0)
    data = kernel::mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  kernel::close(fd);
  if (data == MAP_FAILED) return nullptr;
  if (last_file.data != nullptr) kernel::munmap(const_cast<unsigned char*>(last_file.data), last_file.size);
  last_file = {path, static_cast<const unsigned char*>(data), static_cast<size_t>(status.st_size)};
  *size = last_file.size;
  return last_file.data;
}

bool within(size_t offset, size_t length, size_t size) { return offset <= size && length <= size - offset; }

// The function symbol of the file's own symbol table (.symtab, present unless
// the file was stripped) that covers `target`; null when there is none.
const char* find_function_symbol(const char* path, uintptr_t offset, uintptr_t address, uintptr_t* start) {
  size_t size = 0;
  const unsigned char* file = map_file(path, &size);
  if (file == nullptr || size < sizeof(Elf64_Ehdr)) return nullptr;
  Elf64_Ehdr header;
  copy_memory(&header, file, sizeof header);
  if (header.e_ident[EI_MAG0] != ELFMAG0 || header.e_ident[EI_MAG1] != ELFMAG1 ||
      header.e_ident[EI_MAG2] != ELFMAG2 || header.e_ident[EI_MAG3] != ELFMAG3 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      !within(header.e_shoff, size_t{header.e_shnum} * sizeof(Elf64_Shdr), size))
    return nullptr;
  // Executables that are not position-independent hold absolute addresses.
  uintptr_t target = header.e_type == ET_EXEC ? address : offset;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr symbols, names;
    copy_memory(&symbols, file + header.e_shoff + i * sizeof(Elf64_Shdr), sizeof symbols);
    if (symbols.sh_type != SHT_SYMTAB || symbols.sh_link >= header.e_shnum) continue;
    copy_memory(&names, file + header.e_shoff + symbols.sh_link * sizeof(Elf64_Shdr), sizeof names);
    if (!within(symbols.sh_offset, symbols.sh_size, size) || !within(names.sh_offset, names.sh_size, size)) continue;
    for (size_t at = 0; at + sizeof(Elf64_Sym) <= symbols.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      copy_memory(&symbol, file + symbols.sh_offset + at, sizeof symbol);
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF) continue;
      if (target < symbol.st_value || target - symbol.st_value >= symbol.st_size) continue;
      if (symbol.st_name >= names.sh_size) return nullptr;
      const char* name = reinterpret_cast<const char*>(file + names.sh_offset + symbol.st_name);
      // The name must end inside its section.
      size_t room = names.sh_size - symbol.st_name;
      size_t length = 0;
      while (length < room && name[length] != '\0') ++length;
      if (length == room) return nullptr;
      *start = address - (target - symbol.st_value);
      return name;
    }
  }
  return nullptr;
}

}  // namespace

bool describe_address(const void* address, frame_description* out) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return false;
  out->module = info.dli_fname;
  out->module_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  out->symbol = info.dli_sname;
  out->symbol_address = reinterpret_cast<uintptr_t>(info.dli_saddr);
  if (out->symbol == nullptr) {
    // The loader knows exported names only; the file's own symbol table
    // knows the rest. The main program is read through /proc/self/exe: the
    // loader names it by how it was started, which need not be a path.
    Dl_info main_program{};
    bool in_main = dladdr(reinterpret_cast<const void*>(&describe_address), &main_program) != 0 &&
                   main_program.dli_fbase == info.dli_fbase;
    const char* path = in_main ? "/proc/self/exe" : info.dli_fname;
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    if (path != nullptr)
      out->symbol = find_function_symbol(path, at - out->module_base, at, &out->symbol_address);
  }
  return true;
}

}  // namespace velquin::platform

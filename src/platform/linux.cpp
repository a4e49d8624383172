// Linux side of the platform interface (glibc).
#if !defined(__linux__)
#error "linux.cpp is for Linux builds only"
#endif

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/platform.h"

// glibc's name for the XSI strerror_r; the plain name is the GNU variant,
// which returns a pointer, whenever _GNU_SOURCE is defined (as g++ does).
extern "C" int __xpg_strerror_r(int number, char* buffer, size_t size);

namespace velquin::platform {

namespace {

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

int query_executable_path(char* buffer, uint32_t* size) {
  // AT_EXECFN is the path string handed to execve, exactly as given.
  const char* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (path == nullptr) {
    *size = 0;
    return -1;
  }
  size_t needed = strlen(path) + 1;
  if (needed > UINT32_MAX) {
    *size = 0;
    return -1;
  }
  if (buffer == nullptr || *size < needed) {
    *size = static_cast<uint32_t>(needed);
    return -1;
  }
  memcpy(buffer, path, needed);
  *size = static_cast<uint32_t>(needed);
  return 0;
}

int* argument_count() { return &captured_count; }
char*** argument_vector() { return &captured_vector; }

int error_text(int number, char* buffer, size_t size) { return __xpg_strerror_r(number, buffer, size); }

int* error_location() { return &errno; }

bool current_system_thread_id(uint64_t* id) {
  pid_t tid = gettid();
  if (tid <= 0) return false;
  *id = static_cast<uint64_t>(tid);
  return true;
}

void set_current_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

namespace {

// Finds the mapping that holds `address` in /proc/self/maps, and the end of
// the mapping below it. Reads with plain read() calls into a buffer on the
// stack and parses by hand: no allocation, no stdio, bounded by the file.
int find_mapping(uintptr_t address, uintptr_t* mapping_start, uintptr_t* mapping_end, uintptr_t* previous_end) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  enum { reading_start, reading_end, skipping } state = reading_start;
  uintptr_t start = 0, end = 0, below = 0;
  char buffer[4096];
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    for (ssize_t i = 0; i < count; ++i) {
      char c = buffer[i];
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (state == reading_start) {
        if (digit >= 0) start = start << 4 | static_cast<uintptr_t>(digit);
        else state = reading_end;
      } else if (state == reading_end) {
        if (digit >= 0) end = end << 4 | static_cast<uintptr_t>(digit);
        else state = skipping;
      }
      if (c != '\n') continue;
      if (start <= address && address < end) {
        close(fd);
        *mapping_start = start;
        *mapping_end = end;
        *previous_end = below;
        return 0;
      }
      below = end;
      start = end = 0;
      state = reading_start;
    }
  }
  int error = errno;
  close(fd);
  return error != 0 ? error : ENOENT;
}

// The main stack's mapping as main_stack_bounds found it.
uintptr_t stack_mapping_start, stack_mapping_end;

}  // namespace

int main_stack_bounds(uintptr_t* top, size_t* size) {
  // The kernel lets the main stack grow down to RLIMIT_STACK below the end
  // of its mapping, and never into the mapping below it (which is where an
  // unlimited stack ends). The caller runs on the main stack, so a local
  // variable lies in that mapping.
  struct rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return errno;
  volatile char on_stack = 0;
  uintptr_t mapping_start = 0, mapping_end = 0, previous_end = 0;
  errno = 0;
  if (int error = find_mapping(reinterpret_cast<uintptr_t>(&on_stack), &mapping_start, &mapping_end, &previous_end);
      error != 0)
    return error;
  uintptr_t low = previous_end;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < mapping_end - previous_end)
    low = mapping_end - static_cast<uintptr_t>(limit.rlim_cur);
  stack_mapping_start = mapping_start;
  stack_mapping_end = mapping_end;
  *top = mapping_end;
  *size = mapping_end - low;
  return 0;
}

void* map_guard_pages(uintptr_t start, size_t size, int* error) {
  // On Linux the page lies below the stack's own mapping, where another
  // mapping may live: never replace it. A kernel too old to know the flag
  // treats it as a hint, which the caller sees as the wrong address.
  void* mapped = mmap(reinterpret_cast<void*>(start), size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (mapped != MAP_FAILED) return mapped;
  *error = errno;
  // Under a stack limit no larger than what the kernel maps for the stack at
  // start (about 132 KiB), the page is the lowest page of the stack's own
  // mapping: it is already there, readable and writable, and only needs
  // protecting.
  if (*error == EEXIST && stack_mapping_start <= start && start + size <= stack_mapping_end)
    return reinterpret_cast<void*>(start);
  return nullptr;
}

int capture_stack(void** frames, int capacity) { return backtrace(frames, capacity); }

bool describe_address(const void* address, frame_description* out) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return false;
  out->module = info.dli_fname;
  out->module_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  out->symbol = info.dli_sname;
  out->symbol_address = reinterpret_cast<uintptr_t>(info.dli_saddr);
  return true;
}

}  // namespace velquin::platform

// Linux side of the platform interface (glibc).
#if !defined(__linux__)
#error "linux.cpp is for Linux builds only"
#endif

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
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

int main_stack_bounds(uintptr_t* top, size_t* size) {
  // For the main thread glibc reports the lowest address the kernel lets the
  // stack grow to: RLIMIT_STACK below the top of its mapping, or, without a
  // limit, the end of the mapping below it.
  pthread_attr_t attributes;
  if (int error = pthread_getattr_np(pthread_self(), &attributes); error != 0) return error;
  void* low = nullptr;
  size_t length = 0;
  int error = pthread_attr_getstack(&attributes, &low, &length);
  pthread_attr_destroy(&attributes);
  if (error != 0) return error;
  *top = reinterpret_cast<uintptr_t>(low) + length;
  *size = length;
  return 0;
}

void* map_guard_pages(uintptr_t start, size_t size, int* error) {
  // On Linux the page lies below the stack's own mapping, where another
  // mapping may live: never replace it. A kernel too old to know the flag
  // treats it as a hint, which the caller sees as the wrong address.
  void* mapped = mmap(reinterpret_cast<void*>(start), size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (mapped == MAP_FAILED) {
    *error = errno;
    return nullptr;
  }
  return mapped;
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

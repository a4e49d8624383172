// The part of the platform interface that POSIX defines alike on every
// supported system.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace velquin::platform {

bool stat_succeeds(const char* path) {
  struct stat status;
  return stat(path, &status) == 0;
}

static int set_broken_pipe(void (*disposition)(int)) {
  if (signal(SIGPIPE, disposition) == SIG_ERR) return errno;
  return 0;
}

int set_broken_pipe_default() { return set_broken_pipe(SIG_DFL); }
int set_broken_pipe_ignored() { return set_broken_pipe(SIG_IGN); }

int execute_searching_path(const char* file, char* const* argv) {
  execvp(file, argv);
  return errno;
}

int get_descriptor_flags(int fd, int* error) {
  int result = fcntl(fd, F_GETFD);
  *error = result == -1 ? errno : 0;
  return result;
}

int duplicate_descriptor(int fd) { return dup(fd); }

int open_read_write(const char* path) { return open(path, O_RDWR, 0); }

const char* get_environment(const char* name) { return getenv(name); }

void exit_with_status(int status) { exit(status); }

void abort_process() { abort(); }

long write_standard_error(const void* data, size_t size, int* error) {
  ssize_t written = write(2, data, size);
  if (written < 0) *error = errno;
  return written;
}

int lock_mutex(mutex* m) { return pthread_mutex_lock(&m->native); }
int unlock_mutex(mutex* m) { return pthread_mutex_unlock(&m->native); }
int lock_shared(rwlock* l) { return pthread_rwlock_rdlock(&l->native); }
int unlock_shared(rwlock* l) { return pthread_rwlock_unlock(&l->native); }

void* map_memory(size_t size, int* error) {
  void* start = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (start == MAP_FAILED) {
    *error = errno;
    return nullptr;
  }
  return start;
}

int protect_none(void* start, size_t size) { return mprotect(start, size, PROT_NONE) == 0 ? 0 : errno; }
int unmap_memory(void* start, size_t size) { return munmap(start, size) == 0 ? 0 : errno; }

int query_signal_action(int signal_number, struct sigaction* action) {
  return sigaction(signal_number, nullptr, action) == 0 ? 0 : errno;
}
int install_signal_action(int signal_number, const struct sigaction* action) {
  return sigaction(signal_number, action, nullptr) == 0 ? 0 : errno;
}
int query_alternate_stack(stack_t* stack) { return sigaltstack(nullptr, stack) == 0 ? 0 : errno; }
int set_alternate_stack(const stack_t* stack) { return sigaltstack(stack, nullptr) == 0 ? 0 : errno; }

void pause_thread() { pause(); }

void spin_wait_hint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void run_once(once_flag* flag, void (*work)()) { pthread_once(&flag->native, work); }

}  // namespace velquin::platform

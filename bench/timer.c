/* Starts a command `count` times, one after another, and prints the total
 * wall time in nanoseconds and the largest peak resident size (KiB) any
 * run reached. Its own cost is the same for every command compared. */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: timer COUNT COMMAND [ARG...]\n");
    return 2;
  }
  long count = atol(argv[1]);
  long peak = 0;
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long i = 0; i < count; ++i) {
    pid_t pid;
    if (posix_spawn(&pid, argv[2], NULL, NULL, argv + 2, environ) != 0) return 1;
    int status;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "run %ld of %s failed\n", i, argv[2]);
      return 1;
    }
    if (usage.ru_maxrss > peak) peak = usage.ru_maxrss;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  long long ns = (long long)(end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  printf("%lld %ld\n", ns, peak);
  return 0;
}

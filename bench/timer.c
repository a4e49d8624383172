/* SPDX-License-Identifier: MIT */
/* Starts each of several programs COUNT times with the same arguments,
 * taking turns launch by launch, so that a slow patch of the machine (a
 * virtual machine has many) falls on all of them alike. Prints one line per
 * program, in the order given: the total wall time of its launches in
 * nanoseconds, and the largest peak resident size (KiB) any of them reached.
 * Its own cost is the same for every program compared. */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
  int separator = 2;
  while (separator < argc && strcmp(argv[separator], "--") != 0) ++separator;
  int programs = separator - 2;
  if (argc < 4 || programs < 1 || separator == argc) {
    fprintf(stderr, "usage: timer COUNT PROGRAM... -- [ARG...]\n");
    return 2;
  }
  long count = atol(argv[1]);
  int arguments = argc - separator - 1;
  /* No heap: a child's peak resident size counts the process it was
   * spawned from, which must stay below the launcher's. */
  enum { most = 16 };
  char* command[most + 2] = {0};
  long long total[most] = {0};
  long peak[most] = {0};
  if (programs > most || arguments > most) {
    fprintf(stderr, "timer: at most %d programs and %d arguments\n", most, most);
    return 2;
  }
  for (int i = 0; i < arguments; ++i) command[i + 1] = argv[separator + 1 + i];
  int order[most];
  for (int p = 0; p < programs; ++p) order[p] = p;
  unsigned long long state = 0x9E3779B97F4A7C15ULL; /* fixed: runs are repeatable */
  for (long round = 0; round < count; ++round) {
    /* A fresh order for every round, so that each program follows each of
     * the others equally often (what ran just before measurably changes a
     * start). */
    for (int i = programs - 1; i > 0; --i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      int j = (int)(state % (unsigned long long)(i + 1));
      int t = order[i];
      order[i] = order[j];
      order[j] = t;
    }
    for (int turn = 0; turn < programs; ++turn) {
      int p = order[turn];
      command[0] = argv[2 + p];
      long long start = now_ns();
      pid_t pid;
      if (posix_spawn(&pid, command[0], NULL, NULL, command, environ) != 0) return 1;
      int status;
      struct rusage usage;
      if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "run %ld of %s failed\n", round, command[0]);
        return 1;
      }
      total[p] += now_ns() - start;
      if (usage.ru_maxrss > peak[p]) peak[p] = usage.ru_maxrss;
    }
  }
  for (int p = 0; p < programs; ++p) printf("%lld %ld\n", total[p], peak[p]);
  return 0;
}

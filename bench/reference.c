/* SPDX-License-Identifier: MIT */
/* The floor a launcher is measured against: find the sibling from the path
 * the kernel recorded, stat it, execvp. Nothing else. */
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* self = (const char*)getauxval(AT_EXECFN);
  const char* slash = self ? strrchr(self, '/') : NULL;
  char path[4096] = "velquin";
  if (slash && (size_t)(slash - self) + 9 < sizeof path) {
    memcpy(path, self, (size_t)(slash - self) + 1);
    strcpy(path + (slash - self) + 1, "velquin");
  }
  struct stat status;
  const char* program = stat(path, &status) == 0 ? path : "velquin";
  char** args = calloc((size_t)argc + 2, sizeof *args);
  if (!args) return 1;
  args[0] = (char*)program;
  args[1] = "daemon";
  for (int i = 1; i < argc; ++i) args[i + 1] = argv[i];
  execvp(program, args);
  perror("exec");
  return 1;
}

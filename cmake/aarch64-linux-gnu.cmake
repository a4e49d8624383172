# SPDX-License-Identifier: MIT
# Cross-compiles for Linux on AArch64 with glibc, with Debian's cross
# compiler (g++-aarch64-linux-gnu). The tests run under qemu-user: through
# binfmt_misc when it is registered, else through the emulator named here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
find_program(VELQUIN_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(VELQUIN_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELQUIN_QEMU_AARCH64})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

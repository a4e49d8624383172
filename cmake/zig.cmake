# SPDX-License-Identifier: MIT
# Cross-compiles with Zig's C and C++ compilers, which carry the headers and
# C libraries of their targets: macOS (linked against libSystem) and Linux
# with musl (linked statically). Used by tools/build-macos.sh and
# tools/build-musl.sh, which install Zig and write the wrappers named here for
# the target in VELQUIN_ZIG_TARGET (e.g. x86_64-macos.11.0,
# aarch64-linux-musl).
if(NOT DEFINED ENV{VELQUIN_ZIG_WRAPPERS} OR NOT DEFINED ENV{VELQUIN_ZIG_TARGET})
  message(FATAL_ERROR "VELQUIN_ZIG_WRAPPERS must name the folder of the zig-cc, zig-c++, zig-ar and zig-ranlib "
                      "wrappers, and VELQUIN_ZIG_TARGET their target")
endif()
string(REGEX MATCH "^[^-]+" processor $ENV{VELQUIN_ZIG_TARGET})
if(processor STREQUAL "aarch64" AND "$ENV{VELQUIN_ZIG_TARGET}" MATCHES "macos")
  set(processor arm64)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${processor})
if("$ENV{VELQUIN_ZIG_TARGET}" MATCHES "macos")
  set(CMAKE_SYSTEM_NAME Darwin)
else()
  set(CMAKE_SYSTEM_NAME Linux)
  # Without glibc's backtrace(), stacks are walked by the unwinder, which Zig
  # builds from its own sources and links statically.
  set(CMAKE_EXE_LINKER_FLAGS_INIT -lunwind)
endif()

set(wrappers $ENV{VELQUIN_ZIG_WRAPPERS})
set(CMAKE_C_COMPILER ${wrappers}/zig-cc)
set(CMAKE_CXX_COMPILER ${wrappers}/zig-c++)
set(CMAKE_AR ${wrappers}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${wrappers}/zig-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Cross-compiles for macOS on x86-64 with Zig's C and C++ compilers, which
# carry the macOS headers and link against libSystem. Used by
# tools/build-macos.sh, which installs Zig and writes the wrappers named here.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

if(NOT DEFINED ENV{VELQUIN_ZIG_WRAPPERS})
  message(FATAL_ERROR "VELQUIN_ZIG_WRAPPERS must name the folder of the zig-cc, zig-c++, zig-ar and zig-ranlib wrappers")
endif()
set(wrappers $ENV{VELQUIN_ZIG_WRAPPERS})
set(CMAKE_C_COMPILER ${wrappers}/zig-cc)
set(CMAKE_CXX_COMPILER ${wrappers}/zig-c++)
set(CMAKE_AR ${wrappers}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${wrappers}/zig-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

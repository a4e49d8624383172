# SPDX-License-Identifier: MIT
# The two files Debian asks of every package in /usr/share/doc/<package>:
# the copyright in the machine-readable format, made from LICENSE so that the
# two never differ, and the changelog, without its SPDX line, compressed
# without a name or a time in the gzip header.
#
#   cmake -DLICENSE=... -DCHANGELOG=... -DGZIP=... -DOUT=<dir> -P debian-docs.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${LICENSE}" text)
if(NOT text MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n")
  message(FATAL_ERROR "LICENSE does not open with the MIT licence's title and a copyright line")
endif()
set(holders "${CMAKE_MATCH_1}")
# The licence text after the copyright line, continued the deb822 way: one
# leading space, an empty line as " .".
string(FIND "${text}" "Permission is hereby granted" start)
string(SUBSTRING "${text}" ${start} -1 text)
string(REGEX REPLACE "\n+$" "" text "${text}")
string(REPLACE "\n\n" "\n.\n" text "${text}")
string(REPLACE "\n" "\n " text "${text}")
file(WRITE "${OUT}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: velquin-daemon

Files: *
Copyright: ${holders}
License: MIT
 ${text}
")

file(READ "${CHANGELOG}" entries)
string(REGEX REPLACE "^# SPDX-License-Identifier: [^\n]*\n" "" entries "${entries}")
file(WRITE "${OUT}/changelog" "${entries}")
execute_process(COMMAND "${GZIP}" -9n -f "${OUT}/changelog" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip failed on ${OUT}/changelog")
endif()

# SPDX-License-Identifier: MIT
# velquin_installed_paths(PREFIX BINDIR DOCDIR UNIT_DIR): where an install to
# PREFIX puts what the manual page and the service files name, set in the
# caller's scope as VELQUIN_BINDIR, VELQUIN_UNIT_DIR, VELQUIN_SYSUSERS_DIR
# and VELQUIN_EXAMPLES_DIR. BINDIR and DOCDIR as GNUInstallDirs gives them
# (relative to PREFIX, or absolute); an empty UNIT_DIR means
# PREFIX/lib/systemd/system. Used when configuring (the build folder's copy
# of the page, which the tarballs carry) and again by `cmake --install`,
# whose --prefix may be another.
function(velquin_installed_paths prefix bindir docdir unitdir)
  string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
  if(NOT IS_ABSOLUTE "${bindir}")
    set(bindir "${prefix}/${bindir}")
  endif()
  if(NOT IS_ABSOLUTE "${docdir}")
    set(docdir "${prefix}/${docdir}")
  endif()
  if(unitdir STREQUAL "")
    set(unitdir "${prefix}/lib/systemd/system")
  endif()
  set(VELQUIN_BINDIR "${bindir}" PARENT_SCOPE)
  set(VELQUIN_UNIT_DIR "${unitdir}" PARENT_SCOPE)
  set(VELQUIN_SYSUSERS_DIR "${prefix}/lib/sysusers.d" PARENT_SCOPE)
  set(VELQUIN_EXAMPLES_DIR "${docdir}/examples" PARENT_SCOPE)
endfunction()

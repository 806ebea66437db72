# SPDX-License-Identifier: MIT
# Refreshes the loader's cache after an install into (or an uninstall from)
# the system's own prefix, /usr or /usr/local, when nothing is staged under
# DESTDIR. Quiet where ldconfig is missing or may not write the cache (not
# root): the library is then found as before, through its path.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
if(NOT kr_root)
  set(kr_root "${CMAKE_INSTALL_PREFIX}")
endif()
if(NOT kr_root MATCHES "^/usr(/local)?/?$")
  return()
endif()
find_program(KR_LDCONFIG ldconfig PATHS /sbin /usr/sbin NO_CACHE)
if(KR_LDCONFIG)
  execute_process(COMMAND "${KR_LDCONFIG}" RESULT_VARIABLE kr_rc OUTPUT_QUIET ERROR_QUIET)
  if(kr_rc EQUAL 0)
    message(STATUS "ldconfig: the loader's cache refreshed after the ${KR_LDCONFIG_WHY}")
  endif()
endif()

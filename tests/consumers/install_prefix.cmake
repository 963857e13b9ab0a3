# Installs the build into a fresh prefix and checks that exactly the
# expected files arrived, with the right shared-library names.
# Inputs: BUILD_DIR, CONFIG, PREFIX, LIBDIR, INCLUDEDIR, LIBRARY_FILE,
# SONAME_FILE, LINKER_FILE, CRASH_LIBRARY_FILE, READELF (may be empty).
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE ${PREFIX})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --config ${CONFIG})

string(TOLOWER "${CONFIG}" config)
set(expected
  ${INCLUDEDIR}/otrace.h
  ${INCLUDEDIR}/otrace.hpp
  ${INCLUDEDIR}/otrace_crash.h
  ${LIBDIR}/${CRASH_LIBRARY_FILE}
  ${LIBDIR}/${LIBRARY_FILE}
  ${LIBDIR}/${SONAME_FILE}
  ${LIBDIR}/${LINKER_FILE}
  ${LIBDIR}/cmake/otrace/otraceConfig.cmake
  ${LIBDIR}/cmake/otrace/otraceConfigVersion.cmake
  ${LIBDIR}/cmake/otrace/otraceTargets.cmake
  ${LIBDIR}/cmake/otrace/otraceTargets-${config}.cmake
  ${LIBDIR}/pkgconfig/otrace.pc
  ${LIBDIR}/pkgconfig/otrace-crash.pc)
list(REMOVE_DUPLICATES expected)
list(SORT expected)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
if(NOT installed STREQUAL expected)
  list(JOIN installed "\n  " got)
  list(JOIN expected "\n  " want)
  message(FATAL_ERROR "installed:\n  ${got}\nexpected:\n  ${want}")
endif()

if(NOT SONAME_FILE STREQUAL LIBRARY_FILE AND NOT IS_SYMLINK ${PREFIX}/${LIBDIR}/${SONAME_FILE})
  message(FATAL_ERROR "${SONAME_FILE} is not a link to ${LIBRARY_FILE}")
endif()
if(READELF)
  run(${READELF} -d ${PREFIX}/${LIBDIR}/${LIBRARY_FILE})
  if(NOT run_output MATCHES "soname: \\[${SONAME_FILE}\\]")
    message(FATAL_ERROR "the library's SONAME is not ${SONAME_FILE}:\n${run_output}")
  endif()
endif()

file(STRINGS ${PREFIX}/${LIBDIR}/pkgconfig/otrace.pc prefix_line REGEX "^prefix=")
if(NOT prefix_line STREQUAL "prefix=${PREFIX}")
  message(FATAL_ERROR "otrace.pc says \"${prefix_line}\", expected prefix=${PREFIX}")
endif()
message(STATUS "installed into ${PREFIX}")

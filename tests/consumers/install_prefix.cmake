# Installs the build into a fresh prefix and checks that exactly the
# expected files arrived, with the right shared-library names, and that the
# .pc file names no absolute path.
# Inputs: BUILD_DIR, CONFIG, PREFIX, LIBDIR, INCLUDEDIR, DOCDIR, LIBRARY_FILE,
# SONAME_FILE and LINKER_FILE (a shared build), the same three MT_ ones for
# libotrace_mt, CRASH_LIBRARY_FILE, READELF (may be empty), TOOL_FILE
# (otrace-symbolize below the prefix, when built).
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
  ${LIBDIR}/${MT_LIBRARY_FILE}
  ${DOCDIR}/LICENSE
  ${LIBDIR}/cmake/otrace/otraceConfig.cmake
  ${LIBDIR}/cmake/otrace/otraceConfigVersion.cmake
  ${LIBDIR}/cmake/otrace/otraceTargets.cmake
  ${LIBDIR}/cmake/otrace/otraceTargets-${config}.cmake
  ${LIBDIR}/pkgconfig/otrace.pc
  ${LIBDIR}/pkgconfig/otrace-mt.pc
  ${LIBDIR}/pkgconfig/otrace-crash.pc)
if(SONAME_FILE)
  list(APPEND expected ${LIBDIR}/${SONAME_FILE} ${LIBDIR}/${LINKER_FILE}
    ${LIBDIR}/${MT_SONAME_FILE} ${LIBDIR}/${MT_LINKER_FILE})
endif()
if(TOOL_FILE)
  list(APPEND expected ${TOOL_FILE} ${REPORT_FILE})
endif()
list(REMOVE_DUPLICATES expected)
list(SORT expected)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
if(NOT installed STREQUAL expected)
  list(JOIN installed "\n  " got)
  list(JOIN expected "\n  " want)
  message(FATAL_ERROR "installed:\n  ${got}\nexpected:\n  ${want}")
endif()

foreach(prefix_ IN ITEMS "" MT_)
  set(library ${${prefix_}LIBRARY_FILE})
  set(soname ${${prefix_}SONAME_FILE})
  if(soname AND NOT soname STREQUAL library AND NOT IS_SYMLINK ${PREFIX}/${LIBDIR}/${soname})
    message(FATAL_ERROR "${soname} is not a link to ${library}")
  endif()
  if(soname AND READELF)
    run(${READELF} -d ${PREFIX}/${LIBDIR}/${library})
    if(NOT run_output MATCHES "soname: \\[${soname}\\]")
      message(FATAL_ERROR "the library's SONAME is not ${soname}:\n${run_output}")
    endif()
  endif()
endforeach()

# Relocatable: the prefix is found from the file's own folder.
foreach(pc_name IN ITEMS otrace otrace-mt)
  file(READ ${PREFIX}/${LIBDIR}/pkgconfig/${pc_name}.pc pc)
  if(NOT pc MATCHES "(^|\n)prefix=\\\${pcfiledir}/" OR pc MATCHES "=/")
    message(FATAL_ERROR "${pc_name}.pc is not relocatable:\n${pc}")
  endif()
endforeach()
# The installed tools run from there.
foreach(tool IN ITEMS ${TOOL_FILE} ${REPORT_FILE})
  get_filename_component(name ${tool} NAME)
  run(${PREFIX}/${tool} --help)
  if(NOT run_output MATCHES "SYNOPSIS\n +${name} ")
    message(FATAL_ERROR "the installed ${tool} --help printed:\n${run_output}")
  endif()
endforeach()
message(STATUS "installed into ${PREFIX}")

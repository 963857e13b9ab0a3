# The packages that cpack makes. A fresh Release build of the library alone
# (for the prefix /usr, as Debian's packages have it) is packaged as .deb and
# .tar.gz files; no packaged file may name the source or build folders; the
# .deb files are unpacked with dpkg -x into a scratch root, and the CMake and
# pkg-config consumers are built and run against that root.
# Inputs: those of configure_project, OTRACE_SOURCE_DIR, SOURCE_DIR,
# WORK_DIR, SHARED, PKG_CONFIG (may be empty), EXPECTED_VERSION, READELF,
# SONAME_VERSION.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

find_program(DPKG_DEB dpkg-deb)
find_program(DPKG dpkg)
if(NOT DPKG_DEB OR NOT DPKG)
  message(FATAL_ERROR "dpkg-deb and dpkg are needed to build and unpack the .deb packages")
endif()

# A package is built as a user would build it, without the test build's
# sanitizers: its consumers are plain programs.
set(C_FLAGS "")
set(CXX_FLAGS "")
set(EXE_LINKER_FLAGS "")
set(SHARED_LINKER_FLAGS "")

set(build ${WORK_DIR}/package-build)
configure_project(${OTRACE_SOURCE_DIR} ${build}
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_SHARED_LIBS=${SHARED}
  -DOTRACE_BUILD_TESTS=OFF -DOTRACE_BUILD_EXAMPLES=OFF)
cache_value(${build} CMAKE_INSTALL_LIBDIR libdir)
run(${CMAKE_COMMAND} --build ${build})
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G "DEB;TGZ" WORKING_DIRECTORY ${build}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed (${rc}):\n${out}")
endif()

# One package of each kind per part: the runtime and the development files
# of a shared build, the development files alone of a static one.
file(GLOB debs RELATIVE ${build}/packages ${build}/packages/*.deb)
file(GLOB archives RELATIVE ${build}/packages ${build}/packages/*.tar.gz)
list(SORT debs)
run(${DPKG} --print-architecture)
string(STRIP "${run_output}" arch)
set(wanted_debs libotrace-dev_${EXPECTED_VERSION}_${arch}.deb)
set(wanted_archive_count 1)
if(SHARED)
  string(REGEX MATCH "^[0-9]+" major "${EXPECTED_VERSION}")
  list(APPEND wanted_debs libotrace${major}_${EXPECTED_VERSION}_${arch}.deb)
  set(wanted_archive_count 2)
endif()
list(SORT wanted_debs)
list(LENGTH archives archive_count)
if(NOT debs STREQUAL wanted_debs OR NOT archive_count EQUAL wanted_archive_count)
  message(FATAL_ERROR "cpack made \"${debs}\" and \"${archives}\", expected \"${wanted_debs}\" "
    "and ${wanted_archive_count} archives")
endif()

# Every packaged file, control files included, searched for the folders of
# this build.
set(contents ${WORK_DIR}/package-contents)
file(REMOVE_RECURSE ${contents})
foreach(deb IN LISTS debs)
  file(MAKE_DIRECTORY ${contents}/${deb})
  run(${DPKG_DEB} -x ${build}/packages/${deb} ${contents}/${deb})
  run(${DPKG_DEB} -e ${build}/packages/${deb} ${contents}/${deb}-control)
endforeach()
foreach(archive IN LISTS archives)
  file(MAKE_DIRECTORY ${contents}/${archive})
  file(ARCHIVE_EXTRACT INPUT ${build}/packages/${archive} DESTINATION ${contents}/${archive})
endforeach()
file(GLOB_RECURSE packaged LIST_DIRECTORIES false ${contents}/*)
list(LENGTH packaged packaged_count)
foreach(file IN LISTS packaged)
  if(IS_SYMLINK ${file})
    continue()
  endif()
  foreach(folder IN ITEMS ${OTRACE_SOURCE_DIR} ${WORK_DIR})
    string(REPLACE "." "\\." pattern "${folder}")
    string(REPLACE "+" "\\+" pattern "${pattern}")
    file(STRINGS ${file} hits REGEX "${pattern}")
    if(hits)
      message(FATAL_ERROR "${file} names the build machine's folder ${folder}:\n${hits}")
    endif()
  endforeach()
endforeach()
message(STATUS "${packaged_count} packaged files, none naming ${OTRACE_SOURCE_DIR} or ${WORK_DIR}")

# The .deb files unpacked into a scratch root, and consumers built against it.
set(root ${WORK_DIR}/package-root)
file(REMOVE_RECURSE ${root})
foreach(deb IN LISTS debs)
  run(${DPKG} -x ${build}/packages/${deb} ${root})
endforeach()
file(REMOVE_RECURSE ${build})

set(consumer_args
  -DSOURCE_DIR=${SOURCE_DIR}
  -DWORK_DIR=${WORK_DIR}/package-consumers
  -DPREFIX=${root}/usr
  -DLIBDIR=${libdir}
  -DCONFIG=Release
  -DEXPECTED_VERSION=${EXPECTED_VERSION})
run(${CMAKE_COMMAND} ${consumer_args}
  -DGENERATOR=${GENERATOR} -DMAKE_PROGRAM=${MAKE_PROGRAM} -DCXX_COMPILER=${CXX_COMPILER}
  -P ${CMAKE_CURRENT_LIST_DIR}/check_cmake_consumer.cmake)
message(STATUS "${run_output}")
if(PKG_CONFIG)
  if(SHARED)
    set(static OFF)
  else()
    set(static ON)
  endif()
  run(${CMAKE_COMMAND} ${consumer_args} -DSTATIC=${static}
    -DPKG_CONFIG=${PKG_CONFIG} -DC_COMPILER=${C_COMPILER}
    -DCRASH_SOURCE=${OTRACE_SOURCE_DIR}/examples/crash_host.c -DREADELF=${READELF}
    -DSONAME_VERSION=${SONAME_VERSION}
    -P ${CMAKE_CURRENT_LIST_DIR}/check_pkgconfig_consumer.cmake)
  message(STATUS "${run_output}")
endif()
message(STATUS "the packages unpacked with dpkg -x serve both consumers")

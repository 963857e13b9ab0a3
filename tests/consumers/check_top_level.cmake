# otrace as the top-level project: BUILD_TESTING=OFF turns its tests off and
# configures without GoogleTest; BUILD_SHARED_LIBS=OFF makes the library
# static; with no build type given, Release is picked. Configure only.
# Inputs: those of configure_project, OTRACE_SOURCE_DIR, WORK_DIR.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(build ${WORK_DIR}/top-level)
configure_project(${OTRACE_SOURCE_DIR} ${build}
  -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
foreach(entry IN ITEMS "CMAKE_BUILD_TYPE=Release" "OTRACE_BUILD_TESTS=OFF" "OTRACE_SHARED=OFF" "OTRACE_INSTALL=ON")
  string(REGEX REPLACE "=.*" "" name "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" wanted "${entry}")
  cache_value(${build} ${name} value)
  if(NOT value STREQUAL wanted)
    message(FATAL_ERROR "${name} is \"${value}\", expected \"${wanted}\"")
  endif()
endforeach()
if(EXISTS ${build}/tests)
  message(FATAL_ERROR "BUILD_TESTING=OFF still configured the tests")
endif()
file(REMOVE_RECURSE ${build})
message(STATUS "configured without tests and without GoogleTest")

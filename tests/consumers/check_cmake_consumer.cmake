# Builds and runs the CMake consumer against the installed prefix, then checks
# which versions find_package accepts.
# Inputs: SOURCE_DIR, WORK_DIR, PREFIX, CONFIG, GENERATOR, MAKE_PROGRAM,
# CXX_COMPILER, CXX_FLAGS, EXE_LINKER_FLAGS, EXPECTED_VERSION.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(build ${WORK_DIR}/cmake-consumer)
file(REMOVE_RECURSE ${build})
set(common_args
  -G ${GENERATOR}
  -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
  -DCMAKE_PREFIX_PATH=${PREFIX}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/cmake -B ${build} ${common_args}
  -DCMAKE_BUILD_TYPE=${CONFIG}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS} -Wall -Wextra -Werror"
  "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}")
file(STRINGS ${build}/CMakeCache.txt found REGEX "^otrace_DIR:")
if(NOT found MATCHES "=${PREFIX}/")
  message(FATAL_ERROR "the package was not taken from ${PREFIX}: ${found}")
endif()
run(${CMAKE_COMMAND} --build ${build} --config ${CONFIG})

foreach(name IN ITEMS consumer consumer_mt)
  find_program(host_${name} ${name} PATHS ${build} ${build}/${CONFIG} NO_DEFAULT_PATH REQUIRED)
  check_host(${host_${name}} ${WORK_DIR}/cmake-run-${name} "Error:consumer 1\n\nFunction trace:\nwork\nwork\n")
endforeach()

# SameMajorVersion: any 1.x up to the installed one is accepted, nothing else.
# The package found above is named directly: the version project enables no
# language, so CMake would not search the multiarch library folders.
string(REGEX REPLACE "^[^=]*=" "" package_dir "${found}")
foreach(wanted IN ITEMS 1 1.0 1.1 1.1.0 2 0.9 1.2)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/version -B ${WORK_DIR}/version-${wanted} ${common_args}
      -DWANTED=${wanted} -Dotrace_DIR=${package_dir}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(wanted MATCHES "^1(\\.0|\\.1|\\.1\\.0)?$")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "find_package(otrace ${wanted}) failed:\n${out}")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "find_package(otrace ${wanted}) accepted version ${EXPECTED_VERSION}")
  endif()
endforeach()
message(STATUS "the CMake consumer ran")

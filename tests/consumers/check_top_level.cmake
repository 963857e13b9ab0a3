# otrace as the top-level project, configured only:
# - BUILD_TESTING=OFF turns its tests off and configures without GoogleTest;
#   BUILD_SHARED_LIBS=OFF makes the library static; with no build type
#   given, Release is picked;
# - a plain configure without GoogleTest builds the libraries and says in
#   one line that the tests are left out, and why;
# - OTRACE_BUILD_TESTS=ON without GoogleTest stops, naming the package;
# - BUILD_TESTING=OFF wins over an OTRACE_BUILD_TESTS=ON cached before;
# - the tools' libraries found nowhere: under AUTO one line says so, and
#   nothing else of the searches is printed.
# Inputs: those of configure_project, OTRACE_SOURCE_DIR, WORK_DIR.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(build ${WORK_DIR}/top-level)
set(no_gtest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
# The tools have checks of their own (tests/tools).
set(no_tools -DOTRACE_BUILD_TOOLS=OFF)

function(expect_no_tests build why)
  if(EXISTS ${build}/tests)
    message(FATAL_ERROR "${why} still configured the tests")
  endif()
endfunction()

configure_project(${OTRACE_SOURCE_DIR} ${build} -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF ${no_gtest} ${no_tools})
expect_cache(${build} "at top level" "CMAKE_BUILD_TYPE=Release" "OTRACE_BUILD_TESTS=AUTO" "OTRACE_SHARED=OFF" "OTRACE_INSTALL=ON")
expect_no_tests(${build} "BUILD_TESTING=OFF")
if(run_output MATCHES "otrace: tests not built")
  message(FATAL_ERROR "tests turned off by BUILD_TESTING=OFF were reported as missing GoogleTest:\n${run_output}")
endif()

# Nothing asked for: the libraries, and one line for the tests.
configure_project(${OTRACE_SOURCE_DIR} ${build} ${no_gtest} ${no_tools})
expect_no_tests(${build} "a configure without GoogleTest")
string(REGEX MATCHALL "-- otrace: tests not built: GoogleTest not found \\(Debian: libgtest-dev\\)\n" lines "${run_output}")
list(LENGTH lines count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one line saying the tests are left out, got:\n${run_output}")
endif()

# Asked for, and missing: a clear stop.
file(REMOVE_RECURSE ${build})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${OTRACE_SOURCE_DIR} -B ${build} -G ${GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DOTRACE_BUILD_TESTS=ON ${no_gtest} ${no_tools}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX REPLACE "[ \n]+" " " flat "${out}")  # CMake wraps an error's lines
if(rc EQUAL 0 OR NOT flat MATCHES "OTRACE_BUILD_TESTS is ON, but GoogleTest is not found \\(Debian: libgtest-dev\\)")
  message(FATAL_ERROR "OTRACE_BUILD_TESTS=ON without GoogleTest configured (${rc}):\n${out}")
endif()

# ON cached by an earlier configure (GoogleTest there), then BUILD_TESTING=OFF
# in the same folder, GoogleTest gone: no tests, and no error.
configure_project(${OTRACE_SOURCE_DIR} ${build} -DOTRACE_BUILD_TESTS=ON ${no_tools})
run(${CMAKE_COMMAND} -S ${OTRACE_SOURCE_DIR} -B ${build} -DBUILD_TESTING=OFF ${no_gtest})
file(REMOVE_RECURSE ${build}/tests)
run(${CMAKE_COMMAND} --build ${build} --target help)
expect_cache(${build} "at top level" "OTRACE_BUILD_TESTS=ON")
if(run_output MATCHES "otrace_unit_tests")
  message(FATAL_ERROR "BUILD_TESTING=OFF kept the tests of a cached OTRACE_BUILD_TESTS=ON")
endif()

# Every search rooted in a folder that does not exist, so that no library
# is found, as on a system without the tools' packages.
configure_project(${OTRACE_SOURCE_DIR} ${build} -DOTRACE_BUILD_TOOLS=AUTO
  -DCMAKE_FIND_ROOT_PATH=${WORK_DIR}/nowhere -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY)
string(REPLACE ";" "," flat "${run_output}")  # the line's semicolons would split the list
string(REGEX MATCHALL "-- otrace: otrace-symbolize and otrace-report not built: [^\n]*\n" lines "${flat}")
list(LENGTH lines count)
if(NOT count EQUAL 1 OR run_output MATCHES "[Cc]ould (NOT|not) find")
  message(FATAL_ERROR "expected one line saying the tools are left out, and no other word of their search, got:\n${run_output}")
endif()

file(REMOVE_RECURSE ${build})
message(STATUS "configured without tests and without GoogleTest; ON without it stops; BUILD_TESTING=OFF wins; "
  "the tools left out in one line")

# otrace inside a parent project, as add_subdirectory and FetchContent use it.
#  1. A parent with tests of its own and no build type adds otrace and installs
#     its program with otrace's shared library beside it (RPATH $ORIGIN). The
#     parent keeps its build type and its tests, otrace's tests stay out (and
#     GoogleTest is not looked for), and the installed program runs once its
#     build folder is gone.
#  2. A parent exports a library that links otrace, with OTRACE_INSTALL on; a
#     third project uses the parent's installed package and runs.
# Inputs: those of configure_project, OTRACE_SOURCE_DIR, SOURCE_DIR, WORK_DIR,
# SHARED, READELF, EXPECTED_VERSION.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
set(shared_args -DBUILD_SHARED_LIBS=${SHARED} -DOTRACE_SOURCE_DIR=${OTRACE_SOURCE_DIR})

# 1. The program.
set(build ${WORK_DIR}/subproject-app)
set(prefix ${WORK_DIR}/subproject-app-prefix)
configure_project(${SOURCE_DIR}/subproject_app ${build} ${shared_args}
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
expect_cache(${build} "in the parent's build" "CMAKE_BUILD_TYPE=" "BUILD_TESTING=ON" "OTRACE_BUILD_TESTS=OFF"
  "OTRACE_INSTALL=OFF")
run(${CMAKE_COMMAND} --build ${build})
run(${CMAKE_CTEST_COMMAND} --test-dir ${build} -N)
if(NOT run_output MATCHES "Total Tests: 1\n")
  message(FATAL_ERROR "the parent's build has tests other than its own:\n${run_output}")
endif()
file(REMOVE_RECURSE ${prefix})
run(${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
file(REMOVE_RECURSE ${build})
if(SHARED AND READELF)
  run(${READELF} -d ${prefix}/bin/app)
  if(NOT run_output MATCHES "R(UN)?PATH\\)[^\n]*\\[\\$ORIGIN\\]")
    message(FATAL_ERROR "the installed program's RPATH is not $ORIGIN:\n${run_output}")
  endif()
endif()
check_host(${prefix}/bin/app ${WORK_DIR}/subproject-app-run
  "Error:consumer subproject\n\nFunction trace:\nmain\n")

# 2. The exported library and its user.
set(build ${WORK_DIR}/subproject-lib)
set(prefix ${WORK_DIR}/subproject-lib-prefix)
configure_project(${SOURCE_DIR}/subproject_lib ${build} ${shared_args}
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
run(${CMAKE_COMMAND} --build ${build})
file(REMOVE_RECURSE ${prefix})
run(${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
file(REMOVE_RECURSE ${build})
set(build ${WORK_DIR}/subproject-lib-user)
configure_project(${SOURCE_DIR}/subproject_lib_user ${build}
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${build})
check_host(${build}/user ${WORK_DIR}/subproject-lib-run
  "Error:consumer exported\n\nFunction trace:\nparent_report\n")
message(STATUS "both parents built, installed and ran")

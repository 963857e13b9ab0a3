# Builds the pkg-config consumer with the flags that pkg-config gives for the
# installed prefix, and runs it.
# Inputs: SOURCE_DIR, WORK_DIR, PREFIX, LIBDIR, PKG_CONFIG, C_COMPILER,
# C_FLAGS, EXE_LINKER_FLAGS, EXPECTED_VERSION.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
run(${PKG_CONFIG} --modversion otrace)
string(STRIP "${run_output}" version)
if(NOT version STREQUAL EXPECTED_VERSION)
  message(FATAL_ERROR "pkg-config says version ${version}, expected ${EXPECTED_VERSION}")
endif()
run(${PKG_CONFIG} --variable=libdir otrace)
string(STRIP "${run_output}" libdir)
run(${PKG_CONFIG} --cflags --libs otrace)
separate_arguments(package_flags UNIX_COMMAND "${run_output}")
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${EXE_LINKER_FLAGS}")

set(build ${WORK_DIR}/pkgconfig-consumer)
file(REMOVE_RECURSE ${build})
file(MAKE_DIRECTORY ${build})
run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${c_flags}
  ${SOURCE_DIR}/pkgconfig/main.c ${package_flags} ${link_flags} -Wl,-rpath,${libdir}
  -o ${build}/consumer)

check_host(${build}/consumer ${WORK_DIR}/pkgconfig-run
  "Error:consumer pkg-config\n\nFunction trace:\nmain\n")
message(STATUS "the pkg-config consumer ran")

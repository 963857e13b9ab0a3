# Builds the pkg-config consumer with the flags that pkg-config gives for the
# installed prefix, and runs it. The .pc file must point into the prefix it
# was found in, wherever that is. A static library is linked with
# "pkg-config --static" into a fully static program (-static), except under
# a sanitizer, which cannot run in one.
# Inputs: SOURCE_DIR, WORK_DIR, PREFIX, LIBDIR, PKG_CONFIG, C_COMPILER,
# C_FLAGS, EXE_LINKER_FLAGS, EXPECTED_VERSION, STATIC.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
run(${PKG_CONFIG} --modversion otrace)
string(STRIP "${run_output}" version)
if(NOT version STREQUAL EXPECTED_VERSION)
  message(FATAL_ERROR "pkg-config says version ${version}, expected ${EXPECTED_VERSION}")
endif()
run(${PKG_CONFIG} --variable=libdir otrace)
string(STRIP "${run_output}" libdir)
file(REAL_PATH "${libdir}" real_libdir)
file(REAL_PATH "${PREFIX}/${LIBDIR}" wanted_libdir)
if(NOT real_libdir STREQUAL wanted_libdir)
  message(FATAL_ERROR "otrace.pc gives libdir ${libdir}, not the one it lies in: ${PREFIX}/${LIBDIR}")
endif()
set(static_flags)
set(static_link)
if(STATIC)
  set(static_flags --static)
  if(NOT C_FLAGS MATCHES "-fsanitize")
    set(static_link -static)
  endif()
endif()
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${EXE_LINKER_FLAGS}")
set(build ${WORK_DIR}/pkgconfig-consumer)
file(REMOVE_RECURSE ${build})
file(MAKE_DIRECTORY ${build})
# The same host over either library.
foreach(module IN ITEMS otrace otrace-mt)
  run(${PKG_CONFIG} ${static_flags} --cflags --libs ${module})
  separate_arguments(package_flags UNIX_COMMAND "${run_output}")
  run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${c_flags}
    ${SOURCE_DIR}/pkgconfig/main.c ${package_flags} ${link_flags} ${static_link} -Wl,-rpath,${libdir}
    -o ${build}/consumer-${module})
  check_host(${build}/consumer-${module} ${WORK_DIR}/pkgconfig-run-${module}
    "Error:consumer pkg-config\n\nFunction trace:\nmain\n")
endforeach()
message(STATUS "the pkg-config consumer ran ${static_link}")

# Builds the pkg-config consumer with the flags that pkg-config gives for the
# installed prefix, and runs it. The .pc file must point into the prefix it
# was found in, wherever that is. A static library is linked with
# "pkg-config --static" into a fully static program (-static), except under
# a sanitizer, which cannot run in one.
# Inputs: SOURCE_DIR, WORK_DIR, PREFIX, LIBDIR, PKG_CONFIG, C_COMPILER,
# C_FLAGS, EXE_LINKER_FLAGS, EXPECTED_VERSION, STATIC, CRASH_SOURCE, READELF,
# SONAME_VERSION.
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

# The crash companion brings no otrace library: a host names otrace or
# otrace-mt beside it, in either order, and gets that one alone.
expect_crash_pc_alone()
crash_host_flags(crash_flags)
foreach(module IN ITEMS otrace otrace-mt)
  string(REPLACE "-" "_" library ${module})
  foreach(order IN ITEMS "otrace-crash;${module}" "${module};otrace-crash")
    list(JOIN order "+" label)
    run(${PKG_CONFIG} ${static_flags} --libs ${order})
    string(REGEX MATCHALL "-lotrace[a-z_]*" libraries "${run_output}")
    list(REMOVE_ITEM libraries -lotrace_crash)
    if(NOT libraries STREQUAL "-l${library}")
      message(FATAL_ERROR "pkg-config --libs ${order} names ${libraries}, expected -l${library} alone")
    endif()
    run(${PKG_CONFIG} ${static_flags} --cflags --libs ${order})
    separate_arguments(package_flags UNIX_COMMAND "${run_output}")
    set(host ${build}/crash-${label})
    run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${c_flags} ${CRASH_SOURCE} ${package_flags} ${link_flags}
      ${static_link} -Wl,-rpath,${libdir} ${crash_flags} -o ${host})
    if(NOT STATIC)
      expect_needs_only(${host} ${library} ${label})
    endif()
    check_crash_host(${host} ${WORK_DIR}/pkgconfig-run-${label} ${label})
  endforeach()
endforeach()
message(STATUS "the pkg-config consumer ran ${static_link}, alone and with the crash companion in either order")

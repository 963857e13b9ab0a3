# Builds the crashing example host against the installed prefix, once with
# pkg-config (otrace-crash, which brings no otrace library, beside otrace)
# and once with find_package (otrace::crash beside otrace::otrace), runs
# each and checks that it crashed with one log. Then, with find_package, a
# host whose worker crashes, over otrace::otrace and otrace::otrace_mt, each
# named before and after otrace::crash: each host loads the library it
# named alone, and its crash log reads as that library writes it (over
# libotrace_mt the worker's breadcrumbs alone under "Function trace:").
# Inputs: PREFIX, LIBDIR, WORK_DIR, SOURCE, WORKER_SOURCE, PKG_CONFIG (may
# be empty), C_COMPILER, C_FLAGS, EXE_LINKER_FLAGS, GENERATOR,
# MAKE_PROGRAM, CONSUMER_DIR, SHARED, READELF, SONAME_VERSION.
include(${CMAKE_CURRENT_LIST_DIR}/../consumers/common.cmake)

function(check_crash host name)
  check_crash_host(${host} ${WORK_DIR}/${name}-run ${name})
endfunction()

crash_host_flags(crash_flags)
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${EXE_LINKER_FLAGS}")

if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
  expect_crash_pc_alone()
  run(${PKG_CONFIG} --cflags --libs otrace-crash otrace)
  string(STRIP "${run_output}" flags)
  separate_arguments(package_flags UNIX_COMMAND "${flags}")
  file(MAKE_DIRECTORY ${WORK_DIR})
  run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${c_flags} ${SOURCE} ${package_flags} ${link_flags}
    -Wl,-rpath,${PREFIX}/${LIBDIR} ${crash_flags} -o ${WORK_DIR}/pkgconfig-crash-host)
  check_crash(${WORK_DIR}/pkgconfig-crash-host pkgconfig)
endif()

set(build ${WORK_DIR}/cmake-crash-consumer)
file(REMOVE_RECURSE ${build})
# Every library on the link line is loaded, as GNU ld does unless told
# --as-needed (which GCC passes on some systems, and not under a
# sanitizer): a library that otrace::crash brought would be loaded too.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
  -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS} ${crash_flags}"
  "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS} -Wl,--no-as-needed" -DCRASH_HOST_SOURCE=${SOURCE}
  -DWORKER_HOST_SOURCE=${WORKER_SOURCE})
run(${CMAKE_COMMAND} --build ${build})
check_crash(${build}/crash_host cmake)

# The trace the worker's crash log ends with, over each library.
set(trace_otrace "\n\nFunction trace:\nworker_second\nworker_first\nmain_waits\n$")
set(trace_otrace_mt "\n\nFunction trace:\nworker_second\nworker_first\n\nFunction trace of thread [0-9]+:\nmain_waits\n$")
foreach(library IN ITEMS otrace otrace_mt)
  foreach(host IN ITEMS worker_crash_then_${library} worker_${library}_then_crash)
    if(SHARED)
      expect_needs_only(${build}/${host} ${library} ${host})
    endif()
    check_crash(${build}/${host} ${host})
    file(READ ${WORK_DIR}/${host}-run/errorlogs/errorlog00001.txt log)
    if(NOT log MATCHES "${trace_${library}}")
      message(FATAL_ERROR "${host}: the crash log does not end as lib${library} writes it:\n${log}")
    endif()
  endforeach()
endforeach()
message(STATUS "the installed crash library works through pkg-config and find_package, "
  "beside either library in either order")

# Builds the crashing example host against the installed prefix, once with
# pkg-config (otrace-crash, which brings no otrace library, beside otrace)
# and once with find_package (otrace::crash), runs each and checks that it
# crashed with one log. Inputs: PREFIX, LIBDIR, WORK_DIR, SOURCE, PKG_CONFIG
# (may be empty), C_COMPILER, C_FLAGS, EXE_LINKER_FLAGS, GENERATOR,
# MAKE_PROGRAM, CONSUMER_DIR.
include(${CMAKE_CURRENT_LIST_DIR}/../consumers/common.cmake)

function(check_crash host name)
  check_crash_host(${host} ${WORK_DIR}/${name}-run ${name})
endfunction()

# In a sanitizer build: the null load must crash, and AddressSanitizer's
# own SIGSEGV handler stays out of the way.
# Last on the line, after the linker flags that name the sanitizers again.
set(crash_flags)
if(C_FLAGS MATCHES "-fsanitize=[^ ]*undefined")
  set(crash_flags -fno-sanitize=null)
endif()
set(ENV{ASAN_OPTIONS} "handle_segv=0")
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${EXE_LINKER_FLAGS}")

if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
  run(${PKG_CONFIG} --libs otrace-crash)
  string(STRIP "${run_output}" flags)
  if(NOT flags MATCHES "-lotrace_crash$" OR flags MATCHES "-lotrace ")
    message(FATAL_ERROR "pkg-config --libs otrace-crash gives \"${flags}\"")
  endif()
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
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
  -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS} ${crash_flags}"
  "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}" -DCRASH_HOST_SOURCE=${SOURCE})
run(${CMAKE_COMMAND} --build ${build})
check_crash(${build}/crash_host cmake)
message(STATUS "the installed crash library works through pkg-config and find_package")

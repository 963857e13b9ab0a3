# Helpers shared by the install and consumer checks (cmake -P scripts).

# Runs a command; on failure stops with its output. The output is left in
# run_output.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Runs a consumer host in a fresh scratch folder and checks that it printed
# the version and wrote exactly one error log, errorlog00001.txt, holding
# expected_log.
function(check_host host scratch expected_log)
  file(REMOVE_RECURSE ${scratch})
  file(MAKE_DIRECTORY ${scratch})
  execute_process(COMMAND ${host} WORKING_DIRECTORY ${scratch}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${host} failed (${rc}):\n${out}${err}")
  endif()
  if(NOT out STREQUAL "otrace ${EXPECTED_VERSION}\n")
    message(FATAL_ERROR "${host} printed \"${out}\", expected \"otrace ${EXPECTED_VERSION}\"")
  endif()
  file(GLOB logs RELATIVE ${scratch}/errorlogs ${scratch}/errorlogs/*)
  if(NOT logs STREQUAL "errorlog00001.txt")
    message(FATAL_ERROR "${host} left the logs \"${logs}\", expected errorlog00001.txt alone")
  endif()
  file(READ ${scratch}/errorlogs/errorlog00001.txt log)
  if(NOT log STREQUAL expected_log)
    message(FATAL_ERROR "${host} wrote:\n${log}\nexpected:\n${expected_log}")
  endif()
endfunction()

# Configures the CMake project in source into build with the compilers and
# flags of the build under test (GENERATOR, MAKE_PROGRAM, C_COMPILER,
# CXX_COMPILER, C_FLAGS, CXX_FLAGS, EXE_LINKER_FLAGS, SHARED_LINKER_FLAGS),
# plus the extra arguments, and stops on any CMake warning: a consumer must
# be able to take otrace without one. The output is left in run_output.
function(configure_project source build)
  file(REMOVE_RECURSE ${build})
  run(${CMAKE_COMMAND} --no-warn-unused-cli -S ${source} -B ${build} -G ${GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
    -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_C_FLAGS=${C_FLAGS}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
    "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    ${ARGN})
  if(run_output MATCHES "CMake (Warning|Deprecation Warning)")
    message(FATAL_ERROR "configuring ${source} gave a warning:\n${run_output}")
  endif()
  set(run_output "${run_output}" PARENT_SCOPE)
endfunction()

# The value of a cache entry of a configured build ("" when it has none).
function(cache_value build name out)
  file(STRINGS ${build}/CMakeCache.txt line REGEX "^${name}:[A-Z]+=")
  string(REGEX REPLACE "^[^=]*=" "" value "${line}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Stops unless each "NAME=VALUE" holds in the build's cache; where names the
# build in the message.
function(expect_cache build where)
  foreach(entry IN LISTS ARGN)
    string(REGEX REPLACE "=.*" "" name "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" wanted "${entry}")
    cache_value(${build} ${name} value)
    if(NOT value STREQUAL wanted)
      message(FATAL_ERROR "${where} ${name} is \"${value}\", expected \"${wanted}\"")
    endif()
  endforeach()
endfunction()

# Runs a host that must crash by SIGSEGV in a fresh scratch folder, leaving
# errorlog00001.txt alone there, which starts with the crash's line.
function(check_crash_host host scratch label)
  file(REMOVE_RECURSE ${scratch})
  file(MAKE_DIRECTORY ${scratch})
  execute_process(COMMAND ${host} WORKING_DIRECTORY ${scratch} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  file(GLOB logs RELATIVE ${scratch}/errorlogs ${scratch}/errorlogs/*)
  if(NOT rc STREQUAL "Segmentation fault" OR NOT logs STREQUAL "errorlog00001.txt")
    message(FATAL_ERROR "${label}: the crash host ended with \"${rc}\", leaving \"${logs}\"")
  endif()
  file(STRINGS ${scratch}/errorlogs/errorlog00001.txt first LIMIT_COUNT 1)
  if(NOT first STREQUAL "Error:Crash: SIGSEGV (address not mapped)")
    message(FATAL_ERROR "${label}: the log starts \"${first}\"")
  endif()
endfunction()

# Sets out to the compile flags a crash host needs in the build under test
# (C_FLAGS), to go last on its line, after the linker flags that name the
# sanitizers again: under UndefinedBehaviorSanitizer the null load must
# crash, not be reported. Also keeps AddressSanitizer's own SIGSEGV handler
# out of the way of the hosts this script runs.
function(crash_host_flags out)
  set(flags)
  if(C_FLAGS MATCHES "-fsanitize=[^ ]*undefined")
    set(flags -fno-sanitize=null)
  endif()
  set(ENV{ASAN_OPTIONS} "handle_segv=0")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

# Stops unless the shared host needs exactly one otrace library, library
# (otrace or otrace_mt), by its soname (READELF, SONAME_VERSION).
function(expect_needs_only host library label)
  run(${READELF} -d ${host})
  string(REGEX MATCHALL "\\[libotrace[a-z_]*\\.so[.0-9]*\\]" needed "${run_output}")
  if(NOT needed STREQUAL "[lib${library}.so.${SONAME_VERSION}]")
    message(FATAL_ERROR "${label}: the host needs ${needed}, expected lib${library}.so.${SONAME_VERSION} alone")
  endif()
endfunction()

# Stops unless "pkg-config --libs otrace-crash" (PKG_CONFIG, with
# PKG_CONFIG_PATH set) ends with the crash companion and names neither
# otrace library: a host names otrace or otrace-mt beside it and gets that
# one alone (a host given both would take its entry points from whichever
# comes first, and a worker's crash log would list main's breadcrumbs as
# its own).
function(expect_crash_pc_alone)
  run(${PKG_CONFIG} --libs otrace-crash)
  string(STRIP "${run_output}" flags)
  if(NOT flags MATCHES "-lotrace_crash$" OR flags MATCHES "-lotrace( |_mt|\n|$)")
    message(FATAL_ERROR "pkg-config --libs otrace-crash gives \"${flags}\": expected -lotrace_crash, last, and no otrace library")
  endif()
endfunction()

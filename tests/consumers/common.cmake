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

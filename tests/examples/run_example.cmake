# Runs an example host in a fresh scratch folder and checks that it exits
# with 0 and leaves exactly one error log, errorlog00001.txt, equal to the
# golden file.
# Inputs: HOST, ARGS (optional list), SCRATCH, GOLDEN, EMULATOR (optional),
# CRLF (true when the host writes CR LF line ends).
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(COMMAND ${EMULATOR} ${HOST} ${ARGS} WORKING_DIRECTORY ${SCRATCH}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${HOST} failed (${rc}):\n${out}")
endif()

file(GLOB logs RELATIVE ${SCRATCH}/errorlogs ${SCRATCH}/errorlogs/*)
if(NOT logs STREQUAL "errorlog00001.txt")
  message(FATAL_ERROR "${HOST} left the logs \"${logs}\", expected errorlog00001.txt alone")
endif()
file(READ ${SCRATCH}/errorlogs/errorlog00001.txt log)
file(READ ${GOLDEN} expected)
if(CRLF)
  string(REPLACE "\n" "\r\n" expected "${expected}")
endif()
if(NOT log STREQUAL expected)
  message(FATAL_ERROR "${HOST} wrote:\n${log}\nexpected (${GOLDEN}):\n${expected}")
endif()
message(STATUS "${HOST}: log as expected\n${log}")

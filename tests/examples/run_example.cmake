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
# Compared byte for byte: file(READ) as text would drop the CRs. The golden
# files are ASCII, so each "0a" in their hex is a whole LF byte.
file(READ ${SCRATCH}/errorlogs/errorlog00001.txt log HEX)
file(READ ${GOLDEN} expected HEX)
if(CRLF)
  string(REPLACE "0a" "0d0a" expected "${expected}")
endif()
file(READ ${SCRATCH}/errorlogs/errorlog00001.txt text)
if(NOT log STREQUAL expected)
  file(READ ${GOLDEN} golden)
  message(FATAL_ERROR "${HOST} wrote:\n${text}\nexpected (${GOLDEN}, CRLF=${CRLF}):\n${golden}"
    "\nin hex:\n${log}\n${expected}")
endif()
message(STATUS "${HOST}: log as expected\n${text}")

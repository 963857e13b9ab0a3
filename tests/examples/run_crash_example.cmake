# Runs the crashing example host in a fresh scratch folder and checks that it
# was ended by SIGSEGV and left exactly one error log, errorlog00001.txt,
# equal to the golden file once what changes from run to run is masked: the
# program counter, the thread id, and the frames (frame #0 keeps its
# module's file name; the frames after it become one line, "<more frames>").
# Inputs: HOST, SCRATCH, GOLDEN.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(COMMAND ${HOST} WORKING_DIRECTORY ${SCRATCH}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc STREQUAL "Segmentation fault")
  message(FATAL_ERROR "${HOST} ended with \"${rc}\", expected a segmentation fault:\n${out}")
endif()

file(GLOB logs RELATIVE ${SCRATCH}/errorlogs ${SCRATCH}/errorlogs/*)
if(NOT logs STREQUAL "errorlog00001.txt")
  message(FATAL_ERROR "${HOST} left the logs \"${logs}\", expected errorlog00001.txt alone")
endif()
file(READ ${SCRATCH}/errorlogs/errorlog00001.txt text)

set(masked "${text}")
string(REGEX REPLACE "\nProgram counter: 0x[0-9a-f]+\n" "\nProgram counter: <address>\n" masked "${masked}")
string(REGEX REPLACE "\nThread: [0-9]+\n" "\nThread: <id>\n" masked "${masked}")
string(REGEX REPLACE "\n#0 0x[0-9a-f]+ ([^\n]*/)?([^/\n]+)\\+0x[0-9a-f]+\n" "\n#0 <address> \\2+<offset>\n"
  masked "${masked}")
string(REGEX REPLACE "(\n#[1-9][0-9]* 0x[0-9a-f]+ [^\n]+)+\n" "\n<more frames>\n" masked "${masked}")

file(READ ${GOLDEN} expected)
if(NOT masked STREQUAL expected)
  message(FATAL_ERROR "${HOST} wrote:\n${text}\nmasked:\n${masked}\nexpected (${GOLDEN}):\n${expected}")
endif()
message(STATUS "${HOST}: log as expected\n${text}")

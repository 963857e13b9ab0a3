# Runs the crashing example host in a fresh scratch folder and checks that it
# was ended by SIGSEGV and left exactly one error log, errorlog00001.txt,
# equal to the golden file once what changes from run to run is masked: the
# program counter, the thread id, the frames (frame #0 keeps its module's
# file name; its function and the frames after it become "<function>" and
# one line, "<more frames>"), and the module lines (the first keeps its
# file name; the build ids and the lines after it are masked). It also
# checks the line on standard error that names the log.
# The README's sample crash log must match the golden file the same way.
# Inputs: HOST, SCRATCH, GOLDEN, README.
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
if(NOT out MATCHES "otrace: crash log written to /[^\n]*/errorlogs/errorlog00001.txt\n")
  message(FATAL_ERROR "${HOST} did not say where its log went:\n${out}")
endif()

function(mask text out)
  string(REGEX REPLACE "\nProgram counter: 0x[0-9a-f]+\n" "\nProgram counter: <address>\n" text "${text}")
  string(REGEX REPLACE "\nThread: [0-9]+\n" "\nThread: <id>\n" text "${text}")
  string(REGEX REPLACE "\n#0 0x[0-9a-f]+ ([^\n]*/)?([^/\n ]+)\\+0x[0-9a-f]+ [^\n]+\\+0x[0-9a-f]+\n"
    "\n#0 <address> \\2+<offset> <function>+<offset>\n" text "${text}")
  string(REGEX REPLACE "(\n#[1-9][0-9.#]* 0x[0-9a-f]+ [^\n]+)+\n" "\n<more frames>\n" text "${text}")
  string(REGEX REPLACE "\nModule: ([^\n]*/)?([^/\n ]+) build-id [0-9a-f?]+(\nModule: [^\n]+)*\n"
    "\nModule: \\2 build-id <hex>\n<more modules>\n" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(READ ${GOLDEN} expected)
mask("${text}" masked)
if(NOT masked STREQUAL expected)
  message(FATAL_ERROR "${HOST} wrote:\n${text}\nmasked:\n${masked}\nexpected (${GOLDEN}):\n${expected}")
endif()
message(STATUS "${HOST}: log as expected\n${text}")

file(READ ${README} readme)
string(FIND "${readme}" "```text\nError:Crash:" start)
if(start EQUAL -1)
  message(FATAL_ERROR "README.md shows no crash log (a ```text block starting with Error:Crash:)")
endif()
math(EXPR start "${start} + 8")
string(SUBSTRING "${readme}" ${start} -1 sample)
string(FIND "${sample}" "```" end)
string(SUBSTRING "${sample}" 0 ${end} sample)
mask("${sample}" sample)
string(REPLACE "otrace_crash_host+" "crash_host+" expected "${expected}")
string(REPLACE "Module: otrace_crash_host " "Module: crash_host " expected "${expected}")
if(NOT sample STREQUAL expected)
  message(FATAL_ERROR "the README's crash log, masked:\n${sample}\ndiffers from ${GOLDEN}")
endif()

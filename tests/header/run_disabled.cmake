# Runs a host built with OTRACE_DISABLE in a fresh scratch folder: it must
# exit with 0 and leave the folder empty. Inputs: HOST, SCRATCH.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(COMMAND ${HOST} WORKING_DIRECTORY ${SCRATCH}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${HOST} failed (${rc}):\n${out}")
endif()
file(GLOB left ${SCRATCH}/*)
if(left)
  message(FATAL_ERROR "${HOST} wrote \"${left}\" with otrace disabled")
endif()
message(STATUS "${HOST} ran and wrote nothing")

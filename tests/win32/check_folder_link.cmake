# Runs folder_link_host in a folder where "errorlogs" is a symbolic link to
# another folder holding a log and a note, which Windows sees as a reparse
# point: the host must neither write nor delete anything there. Then, with
# the link gone, the same host writes its log into a real folder.
# Usage: cmake -DHOST=... -DEMULATOR=... -DWORK=... -P check_folder_link.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/elsewhere")
file(WRITE "${WORK}/elsewhere/errorlog00001.txt" "old 1")
file(WRITE "${WORK}/elsewhere/notes.txt" "keep")
file(CREATE_LINK elsewhere "${WORK}/errorlogs" SYMBOLIC)

function(run_host)
  execute_process(COMMAND ${EMULATOR} ${HOST} ${ARGN} WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the host failed: ${rc}")
  endif()
endfunction()

run_host()
file(GLOB listed RELATIVE "${WORK}/elsewhere" "${WORK}/elsewhere/*")
list(SORT listed)
file(READ "${WORK}/elsewhere/errorlog00001.txt" old)
if(NOT listed STREQUAL "errorlog00001.txt;notes.txt" OR NOT old STREQUAL "old 1")
  message(FATAL_ERROR "something was written or deleted through the link: ${listed} / ${old}")
endif()

file(REMOVE "${WORK}/errorlogs")
run_host(keep)
# Compared as hex: file(READ) gives text with its CR LF line ends turned to LF.
file(READ "${WORK}/errorlogs/errorlog00001.txt" log HEX)
string(HEX "Error:through the link\r\n\r\nFunction trace:\r\npending\r\n" expected)
if(NOT log STREQUAL expected)
  message(FATAL_ERROR "the log in a real folder is wrong: ${log}")
endif()
message(STATUS "nothing went through the link; a real folder works")

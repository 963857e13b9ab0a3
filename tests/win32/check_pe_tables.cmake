# Reads the DLL's export table and import list with objdump -p: exactly the
# five entry points, by their plain names, with ordinals 1 to 5 in
# alphabetical order, and imports from KERNEL32.dll and msvcrt.dll only.
# Usage: cmake -DOBJDUMP=... -DLIBRARY=otrace.dll -P check_pe_tables.cmake
set(expected_exports
  "OClearErrorLog=1"
  "OErrr=2"
  "OLogFunctionTrace=3"
  "OLogFunctionTraceMaxTime=4"
  "OStartFunctionTimer=5")
set(expected_imports "KERNEL32.dll" "msvcrt.dll")

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
  OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]*\n" lines "${dump}")

set(base "")
set(in_names OFF)
set(exports)
set(imports)
set(address_count "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Ordinal Base[ \t]+([0-9]+)")
    set(base ${CMAKE_MATCH_1})
  elseif(address_count STREQUAL "" AND line MATCHES "^[ \t]+Export Address Table[ \t]+([0-9a-fA-F]+)")
    # The first such line is the count under "Number in:"; a later one
    # gives the table's address.
    math(EXPR address_count "0x${CMAKE_MATCH_1}")
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names ON)
  elseif(in_names AND line MATCHES "^[ \t]+\\[ *([0-9]+)\\] (\\+base\\[ *([0-9]+)\\] )?([^ \t\n]+)")
    # Older objdump prints the unbiased ordinal, newer ones add it biased.
    if(CMAKE_MATCH_3)
      set(ordinal ${CMAKE_MATCH_3})
    else()
      math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
    endif()
    list(APPEND exports "${CMAKE_MATCH_4}=${ordinal}")
  elseif(in_names AND NOT line MATCHES "^[ \t]*\\[")
    set(in_names OFF)
  endif()
  if(line MATCHES "^[ \t]+DLL Name: ([^\n]+)\n")
    string(STRIP "${CMAKE_MATCH_1}" dll)
    list(APPEND imports "${dll}")
  endif()
endforeach()

set(problems "")
if(NOT base STREQUAL "1")
  string(APPEND problems "\n  ordinal base is '${base}', not 1")
endif()
if(NOT address_count STREQUAL "5")
  string(APPEND problems "\n  export address table holds '${address_count}' entries, not 5")
endif()
list(SORT exports)
if(NOT exports STREQUAL expected_exports)
  string(APPEND problems "\n  exports: ${exports}\n  wanted:  ${expected_exports}")
endif()
list(SORT imports)
if(NOT imports STREQUAL expected_imports)
  string(APPEND problems "\n  imports: ${imports}\n  wanted:  ${expected_imports}")
endif()
if(problems)
  message(FATAL_ERROR "${LIBRARY}:${problems}")
endif()
message(STATUS "${LIBRARY}: exports ${exports}; imports ${imports}")

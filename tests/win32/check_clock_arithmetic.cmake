# Disassembles the clock's Advance in the DLL and checks that its double
# arithmetic runs in SSE2 registers: a product or sum kept in an 80-bit x87
# register would be compared before rounding and tick differently from the
# 64-bit build. Two x87 uses remain and are fine: the 32-bit calling
# convention returns a double in st(0), and a 64-bit integer is converted
# through x87, since SSE2 on 32-bit x86 cannot: fild loads it exactly, and
# the fstp that ends the conversion rounds it to double once. Only that
# conversion may do x87 arithmetic (the fix-up for an unsigned value).
# Usage: cmake -DOBJDUMP=... -DLIBRARY=otrace.dll -P check_clock_arithmetic.cmake
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${LIBRARY}
  OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -d failed on ${LIBRARY}")
endif()

string(REGEX MATCH "<[^>\n]*FunctionTimer7Advance[^>\n]*>:\n([^\n]+\n)+" body "${dump}")
if(body STREQUAL "")
  message(FATAL_ERROR "FunctionTimer::Advance not found in the disassembly of ${LIBRARY}")
endif()
foreach(instruction mulsd addsd ucomisd)
  if(NOT body MATCHES "[ \t]${instruction}[ \t]")
    message(FATAL_ERROR "Advance has no ${instruction}: its double arithmetic is not SSE2:\n${body}")
  endif()
endforeach()

string(REGEX MATCHALL "[^\n]+" lines "${body}")
set(converting OFF)
foreach(line IN LISTS lines)
  if(line MATCHES "[ \t]fild")
    set(converting ON)
  elseif(line MATCHES "[ \t]fstp")
    set(converting OFF)
  elseif(NOT converting AND line MATCHES "[ \t](f(add|sub|mul|div|com|ucom)[a-z]*)[ \t]")
    message(FATAL_ERROR "Advance does x87 arithmetic (${CMAKE_MATCH_1}):\n${line}\n\n${body}")
  endif()
endforeach()
message(STATUS "Advance: SSE2 double arithmetic; x87 only to convert a 64-bit integer")

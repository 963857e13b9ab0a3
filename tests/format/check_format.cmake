# Compiles report.c against the public header and checks the outcome.
#   MODE=accept: the right arguments compile under strict warnings as errors.
#   MODE=reject: the wrong argument fails under -Werror=format, on OErrr's line.
#   MODE=symbols: compiled unoptimised, the object names no symbol at all
#                 (with DISABLED: the calls must vanish even at -O0).
# Inputs: COMPILER, LANGUAGE (c or c++), STANDARD, INCLUDE_DIR, SOURCE, MODE,
# DISABLED (1 to compile with OTRACE_DISABLE), NM and WORK_DIR (symbols).
set(lang_flags -x ${LANGUAGE} -std=${STANDARD})
if(STANDARD STREQUAL "c++98")
  set(lang_flags ${lang_flags} -Wno-long-long)
endif()

if(MODE STREQUAL "accept")
  set(mode_flags -Wall -Wextra -Wpedantic -Werror -Werror=format)
elseif(MODE STREQUAL "reject")
  set(mode_flags -Werror=format -DOTRACE_WRONG_ARGUMENT)
else()
  set(mode_flags -O0 -Wall -Wextra -Wpedantic -Werror)
endif()

if(DISABLED)
  list(APPEND mode_flags -DOTRACE_DISABLE)
endif()

if(MODE STREQUAL "symbols")
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  set(output -c -o ${WORK_DIR}/report.o)
else()
  set(output -fsyntax-only)
endif()

execute_process(
  COMMAND ${COMPILER} ${lang_flags} ${mode_flags} -I${INCLUDE_DIR} ${output} ${SOURCE}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)

if(MODE STREQUAL "symbols")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "report.c did not compile:\n${out}")
  endif()
  execute_process(COMMAND ${NM} -u ${WORK_DIR}/report.o
    RESULT_VARIABLE rc OUTPUT_VARIABLE undefined ERROR_VARIABLE undefined)
  if(NOT rc EQUAL 0 OR undefined MATCHES "[A-Za-z_]")
    message(FATAL_ERROR "the disabled calls name symbols (${NM} -u):\n${undefined}")
  endif()
  message(STATUS "no symbol named")
elseif(MODE STREQUAL "accept")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the right arguments did not compile:\n${out}")
  endif()
  message(STATUS "compiled cleanly")
elseif(rc EQUAL 0)
  message(FATAL_ERROR "a mismatched OErrr argument compiled without error")
elseif(NOT out MATCHES "W(error=)?format" OR NOT out MATCHES "report.c:10")
  message(FATAL_ERROR "the compile failed, but not on the format check:\n${out}")
else()
  message(STATUS "rejected as expected:\n${out}")
endif()

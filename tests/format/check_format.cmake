# Compiles report.c against the public header and checks the outcome.
#   MODE=accept: the right arguments compile under strict warnings as errors.
#   MODE=reject: the wrong argument fails under -Werror=format, on OErrr's line.
# Inputs: COMPILER, LANGUAGE (c or c++), INCLUDE_DIR, SOURCE, MODE, DISABLED
# (1 to compile with OTRACE_DISABLE).
if(LANGUAGE STREQUAL "c++")
  set(lang_flags -x c++ -std=c++17)
else()
  set(lang_flags -x c -std=c99)
endif()

if(MODE STREQUAL "accept")
  set(mode_flags -Wall -Wextra -Wpedantic -Werror -Werror=format)
else()
  set(mode_flags -Werror=format -DOTRACE_WRONG_ARGUMENT)
endif()

if(DISABLED)
  list(APPEND mode_flags -DOTRACE_DISABLE)
endif()

execute_process(
  COMMAND ${COMPILER} ${lang_flags} ${mode_flags} -I${INCLUDE_DIR} -fsyntax-only ${SOURCE}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)

if(MODE STREQUAL "accept")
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

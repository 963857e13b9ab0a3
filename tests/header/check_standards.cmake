# Compiles uses.c and uses_hpp.cpp with one compiler in every language mode
# it knows, with and without OTRACE_DISABLE, under -Wall -Wextra -Wpedantic
# -Werror. otrace.hpp before C++17 must fail with its own #error and nothing
# else. Inputs: COMPILER, LANGUAGE (c or c++), INCLUDE_DIR, SOURCE_DIR.
if(LANGUAGE STREQUAL "c")
  set(standards c89 c99 c11 c17)
  set(sources uses.c)
else()
  set(standards c++98 c++11 c++14 c++17 c++20)
  set(sources uses.c uses_hpp.cpp)
endif()
set(flags -Wall -Wextra -Wpedantic -Werror -Wshadow -Wundef -Wstrict-prototypes
  -Wmissing-prototypes -Wold-style-definition -Wconversion -Wsign-conversion)
if(LANGUAGE STREQUAL "c++")
  # -Wstrict-prototypes, -Wmissing-prototypes and -Wold-style-definition are C's.
  set(flags -Wall -Wextra -Wpedantic -Werror -Wshadow -Wundef -Wconversion -Wsign-conversion
    -Wold-style-cast -Wzero-as-null-pointer-constant -Wmissing-declarations)
endif()

set(checked 0)
foreach(standard IN LISTS standards)
  foreach(source IN LISTS sources)
    foreach(disable IN ITEMS "" "-DOTRACE_DISABLE")
      set(hpp_too_old OFF)
      set(only_include "")
      if(source STREQUAL "uses_hpp.cpp" AND standard MATCHES "^c\\+\\+(98|11|14)$")
        set(hpp_too_old ON)
        set(only_include -DOTRACE_TEST_INCLUDE_ONLY)
      endif()
      # C++98 without variadic macros: the header must not use them there.
      set(mode_flags ${flags})
      if(standard STREQUAL "c++98")
        list(REMOVE_ITEM mode_flags -Wzero-as-null-pointer-constant)
        list(APPEND mode_flags -Wno-long-long)
      endif()
      execute_process(
        COMMAND ${COMPILER} -x ${LANGUAGE} -std=${standard} ${mode_flags} ${disable} ${only_include}
          -I${INCLUDE_DIR} -fsyntax-only ${SOURCE_DIR}/${source}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
      set(label "${source} as ${standard} ${disable}")
      if(hpp_too_old)
        string(REGEX MATCHALL "error:" errors "${out}")
        list(LENGTH errors error_count)
        if(rc EQUAL 0 OR NOT error_count EQUAL 1 OR NOT out MATCHES "otrace.hpp needs C\\+\\+17")
          message(FATAL_ERROR "${label}: expected the header's one #error, got (${rc}):\n${out}")
        endif()
      elseif(NOT rc EQUAL 0)
        message(FATAL_ERROR "${label} does not compile cleanly:\n${out}")
      endif()
      math(EXPR checked "${checked} + 1")
    endforeach()
  endforeach()
endforeach()
message(STATUS "${COMPILER}: ${checked} compiles as expected")

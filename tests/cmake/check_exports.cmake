# Compares the library's defined dynamic symbols with the golden list, and
# checks that nothing keeps it loaded after dlclose (NODELETE, unique symbols).
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${nm_out}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)

file(STRINGS ${GOLDEN} golden)
list(SORT golden)
if(NOT names STREQUAL golden)
  message(FATAL_ERROR "exports differ from the golden list\n  built:  ${names}\n  golden: ${golden}")
endif()

execute_process(COMMAND ${READELF} --dynamic --dyn-syms -W ${LIBRARY} OUTPUT_VARIABLE elf_out)
if(elf_out MATCHES "NODELETE")
  message(FATAL_ERROR "the library is marked NODELETE")
endif()
if(elf_out MATCHES " UNIQUE ")
  message(FATAL_ERROR "the library has GNU unique symbols")
endif()
message(STATUS "exports match: ${names}")

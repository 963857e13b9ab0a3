# The README's first C block must appear verbatim in the demo host, and its
# first text block must be the log the demo host writes, so that neither can
# drift from the code. Inputs: README, SOURCE, GOLDEN.
file(READ ${README} readme)
file(READ ${SOURCE} source)
file(READ ${GOLDEN} golden)

# The body of the first fenced block opened by ```<language>.
function(first_block language out)
  string(FIND "${readme}" "\n```${language}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README.md has no ```${language} block")
  endif()
  string(LENGTH "\n```${language}\n" fence)
  math(EXPR start "${start} + ${fence}")
  string(SUBSTRING "${readme}" ${start} -1 rest)
  string(FIND "${rest}" "```" end)
  string(SUBSTRING "${rest}" 0 ${end} block)
  set(${out} "${block}" PARENT_SCOPE)
endfunction()

first_block(c usage)
string(FIND "${source}" "${usage}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the README's usage example is not in ${SOURCE}:\n${usage}")
endif()
first_block(text sample)
if(NOT sample STREQUAL golden)
  message(FATAL_ERROR "the README's sample log differs from ${GOLDEN}:\n${sample}")
endif()
message(STATUS "README example and sample log match the demo host")

# ELF link settings for the shared library: the version script keeps the
# export list to the five entry points, -z defs catches a missing symbol at
# build time, and --as-needed keeps the C++ runtime out of the library's
# dependencies, since it uses none of it.
target_link_options(otrace PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/exports.map
  -Wl,-z,defs
  -Wl,--as-needed)
set_property(TARGET otrace APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/exports.map)

# ELF link settings for a shared library of the project: the version script
# keeps the export list to the five entry points, -z defs catches a missing
# symbol at build time, and --as-needed keeps the C++ runtime out of the
# library's dependencies, since it uses none of it.
function(otrace_link_shared target)
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/platform/posix/exports.map
    -Wl,-z,defs
    -Wl,--as-needed)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/posix/exports.map)
endfunction()

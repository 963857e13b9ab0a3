# Windows link settings for a DLL of the project: "<target>.dll", its export
# table from the definition file (names and ordinals fixed; otrace_mt.dll
# gets the same table under its own name), and with MinGW the GCC and C++
# runtimes are linked in, so that the DLL needs nothing beyond KERNEL32 and
# the system C runtime.
function(otrace_link_shared target)
  set(def ${PROJECT_SOURCE_DIR}/src/platform/win32/otrace.def)
  if(NOT target STREQUAL "otrace")
    file(READ ${def} table)
    string(REPLACE "LIBRARY otrace.dll" "LIBRARY ${target}.dll" table "${table}")
    set(def ${PROJECT_BINARY_DIR}/${target}.def)
    file(CONFIGURE OUTPUT ${def} CONTENT "${table}" @ONLY)
  endif()
  target_sources(${target} PRIVATE ${def})
  set_target_properties(${target} PROPERTIES PREFIX "")
  if(MINGW)
    target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++)
  endif()
endfunction()

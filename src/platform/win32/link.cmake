# Windows link settings: the DLL is "otrace.dll", its export table comes from
# the definition file (names and ordinals fixed), and with MinGW the GCC and
# C++ runtimes are linked in, so that the DLL needs nothing beyond KERNEL32
# and the system C runtime.
target_sources(otrace PRIVATE ${CMAKE_CURRENT_LIST_DIR}/otrace.def)
set_target_properties(otrace PROPERTIES PREFIX "")
if(MINGW)
  target_link_options(otrace PRIVATE -static-libgcc -static-libstdc++)
endif()

# Cross-compiling for i686 Windows with Debian's MinGW-w64 compilers.
set(OTRACE_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Cross-compiling for x86_64 Windows with Debian's MinGW-w64 compilers.
set(OTRACE_MINGW_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Shared part of the MinGW-w64 toolchain files. The "-posix" compilers are
# used because GoogleTest needs std::mutex, which the "-win32" ones lack; the
# DLL itself links its GCC and C++ runtimes statically and so imports nothing
# from either variant.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${OTRACE_MINGW_PROCESSOR})

set(_otrace_triple ${OTRACE_MINGW_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER ${_otrace_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_otrace_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_otrace_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_otrace_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

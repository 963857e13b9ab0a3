set(OTRACE_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/counter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format.cpp)
# The fiber-local slot and its thread-exit callback, for otrace_mt.dll.
set(OTRACE_PLATFORM_THREAD_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/threads.cpp)

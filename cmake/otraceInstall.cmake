# Versioning, install rules and package files: the library and its headers,
# the exported target otrace::otrace with otraceConfig.cmake and
# otraceConfigVersion.cmake, and otrace.pc for pkg-config.
include(CMakePackageConfigHelpers)

# The header is the contract, version included: the build must agree with it.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/otrace.h otrace_version_lines
  REGEX "^#define OTRACE_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
string(REGEX MATCH "MAJOR ([0-9]+)" _ "${otrace_version_lines}")
set(otrace_header_version ${CMAKE_MATCH_1})
foreach(part MINOR PATCH)
  string(REGEX MATCH "${part} ([0-9]+)" _ "${otrace_version_lines}")
  string(APPEND otrace_header_version ".${CMAKE_MATCH_1}")
endforeach()
string(REGEX MATCH "STRING \"([^\"]*)\"" _ "${otrace_version_lines}")
if(NOT otrace_header_version STREQUAL PROJECT_VERSION OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/otrace.h gives version ${otrace_header_version} (\"${CMAKE_MATCH_1}\"), "
    "the project ${PROJECT_VERSION}: change both together")
endif()

set_target_properties(otrace PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})

option(OTRACE_INSTALL "Generate the install rules" ${PROJECT_IS_TOP_LEVEL})
if(NOT OTRACE_INSTALL)
  return()
endif()

set(OTRACE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/otrace
  CACHE STRING "Where otraceConfig.cmake is installed, below the prefix")

install(TARGETS otrace EXPORT otraceTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT otrace_runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT otrace_runtime
    NAMELINK_COMPONENT otrace_development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT otrace_development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/otrace.h ${PROJECT_SOURCE_DIR}/include/otrace.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT otrace_development)

install(EXPORT otraceTargets NAMESPACE otrace::
  DESTINATION ${OTRACE_INSTALL_CMAKEDIR} COMPONENT otrace_development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/otraceConfig.cmake.in
  ${PROJECT_BINARY_DIR}/otraceConfig.cmake
  INSTALL_DESTINATION ${OTRACE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/otraceConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/otraceConfig.cmake ${PROJECT_BINARY_DIR}/otraceConfigVersion.cmake
  DESTINATION ${OTRACE_INSTALL_CMAKEDIR} COMPONENT otrace_development)

# otrace.pc names absolute paths, so it is written at install time, for the
# prefix actually installed to (cmake --install --prefix included).
set(OTRACE_PC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/otrace.pc.in)
set(OTRACE_PC_GENERATED ${PROJECT_BINARY_DIR}/pkgconfig/otrace.pc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/otraceInstallPkgConfig.cmake.in
  ${PROJECT_BINARY_DIR}/otraceInstallPkgConfig.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/otraceInstallPkgConfig.cmake COMPONENT otrace_development)

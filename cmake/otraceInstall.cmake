# Versioning, install rules and package files.
#
# Every library of the project is installed through otrace_install_library():
# its files go into the components otrace_runtime (what a program needs to
# run) and otrace_development (headers, link names, archives, package files),
# its target into the one export set otraceTargets (so find_package(otrace)
# brings every installed library, as otrace::<export name>), and it gets a
# relocatable .pc file of its own.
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

set_target_properties(otrace otrace_mt PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})

# Off inside a parent project unless the parent asks for it, which it must
# when it exports a library that links otrace.
option(OTRACE_INSTALL "Generate otrace's install rules" ${PROJECT_IS_TOP_LEVEL})
set(OTRACE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/otrace
  CACHE STRING "Where otraceConfig.cmake is installed, below the prefix")

# A path for a .pc file: relative install folders are written below ${prefix},
# which the file finds from its own place, so the tree can be moved (a .deb
# unpacked elsewhere, a tarball). An absolute folder is kept as it is.
function(otrace_pc_path out variable dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${${variable}}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# ${prefix} as seen from the folder that holds the .pc files.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(otrace_pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH otrace_pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  set(otrace_pc_prefix "\${pcfiledir}/${otrace_pc_up}")
  string(REGEX REPLACE "/$" "" otrace_pc_prefix "${otrace_pc_prefix}")
endif()
otrace_pc_path(otrace_pc_libdir exec_prefix "${CMAKE_INSTALL_LIBDIR}")
otrace_pc_path(otrace_pc_includedir prefix "${CMAKE_INSTALL_INCLUDEDIR}")

# otrace_install_library(<target> PC_NAME <name> DESCRIPTION <text>
#                        HEADERS <file>... [PC_REQUIRES <module>...])
# Installs a library of the project with its headers and writes its .pc;
# does nothing when OTRACE_INSTALL is off.
# The target's own interface defines (OTRACE_STATIC for a static libotrace)
# go into the .pc too, so that pkg-config users get what CMake users get
# from the target; a library that requires another gets that one's through
# Requires.
function(otrace_install_library target)
  if(NOT OTRACE_INSTALL)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PC_NAME;DESCRIPTION" "HEADERS;PC_REQUIRES")
  install(TARGETS ${target} EXPORT otraceTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT otrace_runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT otrace_runtime
      NAMELINK_COMPONENT otrace_development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT otrace_development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${arg_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT otrace_development)

  get_target_property(defines ${target} INTERFACE_COMPILE_DEFINITIONS)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(pc_cflags "-I\${includedir}")
  if("OTRACE_STATIC" IN_LIST defines)
    string(APPEND pc_cflags " -DOTRACE_STATIC")
  endif()
  list(JOIN arg_PC_REQUIRES ", " pc_requires)
  set(pc_file ${PROJECT_BINARY_DIR}/pkgconfig/${arg_PC_NAME}.pc)
  set(content
    "prefix=${otrace_pc_prefix}\n"
    "exec_prefix=\${prefix}\n"
    "libdir=${otrace_pc_libdir}\n"
    "includedir=${otrace_pc_includedir}\n"
    "\n"
    "Name: ${arg_PC_NAME}\n"
    "Description: ${arg_DESCRIPTION}\n"
    "Version: ${PROJECT_VERSION}\n")
  if(pc_requires)
    list(APPEND content "Requires: ${pc_requires}\n")
  endif()
  list(APPEND content
    "Libs: -L\${libdir} -l${output_name}\n"
    "Cflags: ${pc_cflags}\n")
  string(CONCAT content ${content})
  file(GENERATE OUTPUT ${pc_file} CONTENT "${content}")
  install(FILES ${pc_file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT otrace_development)
endfunction()

otrace_install_library(otrace
  PC_NAME otrace
  DESCRIPTION "${PROJECT_DESCRIPTION}"
  HEADERS ${PROJECT_SOURCE_DIR}/include/otrace.h ${PROJECT_SOURCE_DIR}/include/otrace.hpp)
# The same five functions and header, safe from any number of threads.
otrace_install_library(otrace_mt
  PC_NAME otrace-mt
  DESCRIPTION "${PROJECT_DESCRIPTION}, safe from any thread, each thread's breadcrumbs its own"
  HEADERS ${PROJECT_SOURCE_DIR}/include/otrace.h ${PROJECT_SOURCE_DIR}/include/otrace.hpp)

if(NOT OTRACE_INSTALL)
  return()
endif()

# The license goes with the package that every install has.
if(OTRACE_SHARED)
  set(otrace_license_component otrace_runtime)
else()
  set(otrace_license_component otrace_development)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT ${otrace_license_component})

# The CMake package: written once the libraries above are in the export set.
install(EXPORT otraceTargets NAMESPACE otrace::
  DESTINATION ${OTRACE_INSTALL_CMAKEDIR} COMPONENT otrace_development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/otraceConfig.cmake.in
  ${PROJECT_BINARY_DIR}/otraceConfig.cmake
  INSTALL_DESTINATION ${OTRACE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/otraceConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/otraceConfig.cmake ${PROJECT_BINARY_DIR}/otraceConfigVersion.cmake
  DESTINATION ${OTRACE_INSTALL_CMAKEDIR} COMPONENT otrace_development)

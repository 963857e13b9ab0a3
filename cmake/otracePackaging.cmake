# Packages made by cpack from a top-level build: a .deb and a .tar.gz for
# each install component, so the runtime and the development files come
# apart (libotrace1 and libotrace-dev on Debian). A static build has only
# the development part.
#
#   cmake --preset release -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build --preset release
#   cd build/release && cpack
if(NOT OTRACE_INSTALL)
  return()
endif()

set(CPACK_PACKAGE_NAME otrace)
set(CPACK_PACKAGE_VENDOR "otrace")
set(CPACK_PACKAGE_CONTACT "otrace maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_SOURCE_GENERATOR "")
# Packages land in the build folder's packages/, away from the build itself.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)

if(OTRACE_SHARED)
  set(CPACK_COMPONENTS_ALL otrace_runtime otrace_development)
else()
  set(CPACK_COMPONENTS_ALL otrace_development)
endif()

set(CPACK_COMPONENT_OTRACE_RUNTIME_DISPLAY_NAME "otrace library")
set(CPACK_COMPONENT_OTRACE_DEVELOPMENT_DISPLAY_NAME "otrace development files")
set(CPACK_COMPONENT_OTRACE_DEVELOPMENT_DESCRIPTION
  "otrace development files: headers, library, CMake package and pkg-config file")
if(TARGET otrace-symbolize)
  string(APPEND CPACK_COMPONENT_OTRACE_DEVELOPMENT_DESCRIPTION ", and otrace-symbolize, which reads crash logs, and otrace-report, which sends logs to an error tracker")
endif()
set(CPACK_ARCHIVE_OTRACE_RUNTIME_FILE_NAME
  ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}-runtime)
set(CPACK_ARCHIVE_OTRACE_DEVELOPMENT_FILE_NAME
  ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}-development)
if(OTRACE_SHARED)
  set(CPACK_COMPONENT_OTRACE_DEVELOPMENT_DEPENDS otrace_runtime)
endif()

# Debian: the library package is named after its SONAME, the development
# package after the library; the runtime dependencies come from
# dpkg-shlibdeps, and the development package needs its library at exactly
# this version.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_OTRACE_RUNTIME_PACKAGE_NAME libotrace${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_OTRACE_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_OTRACE_DEVELOPMENT_PACKAGE_NAME libotrace-dev)
set(CPACK_DEBIAN_OTRACE_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The tools need LLVM's, libdebuginfod's and libcurl's libraries where they run.
if(TARGET otrace-symbolize)
  set(CPACK_DEBIAN_OTRACE_DEVELOPMENT_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)

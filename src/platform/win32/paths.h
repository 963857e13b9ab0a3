// Paths below the log folder, for the calls that take a path.
#ifndef OTRACE_WIN32_PATHS_H
#define OTRACE_WIN32_PATHS_H

#include <cstddef>
#include <cstring>

#include "platform.h"

namespace otrace::platform {

// Deleting builds "errorlogs\name" in a buffer of this size. A name that
// does not fit is skipped rather than cut, so it can never turn into another
// name.
inline constexpr std::size_t kFolderPathSize = 512;

// "errorlogs\" followed by name; false when it does not fit.
inline bool BuildFolderPath(char (&path)[kFolderPathSize], const char* name) noexcept {
  const std::size_t folderLength = sizeof kLogFolder - 1;
  const std::size_t nameLength = std::strlen(name);
  if (folderLength + 1 + nameLength >= kFolderPathSize) return false;
  std::memcpy(path, kLogFolder, folderLength);
  path[folderLength] = kFolderSeparator;
  std::memcpy(path + folderLength + 1, name, nameLength + 1);
  return true;
}

}  // namespace otrace::platform

#endif  // OTRACE_WIN32_PATHS_H

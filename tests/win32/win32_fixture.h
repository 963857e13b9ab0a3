// Windows-only helpers beside the shared fixture.
#ifndef OTRACE_TESTS_WIN32_FIXTURE_H
#define OTRACE_TESTS_WIN32_FIXTURE_H

#include <string>

#include "fixture.h"

namespace otrace_test {

// The full path of the DLL the tests load.
std::string LibraryPath();
// A file's bytes as they are on the disk, line ends untranslated.
std::string ReadBytes(const std::string& path);

}  // namespace otrace_test

#endif  // OTRACE_TESTS_WIN32_FIXTURE_H

// Windows-only helpers beside the shared fixture.
#ifndef OTRACE_TESTS_WIN32_FIXTURE_H
#define OTRACE_TESTS_WIN32_FIXTURE_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "fixture.h"

namespace otrace_test {

// The full path of the DLL the tests load.
std::string LibraryPath();
// A file's bytes as they are on the disk, line ends untranslated.
std::string ReadBytes(const std::string& path);

// The full path of a program in the test program's own folder.
std::string ProgramBesideThis(const std::string& name);

// How a child program ended.
struct ChildEnd {
  bool started = false;
  bool hung = false;  // still running when the hang guard ran out, and ended then
  DWORD exitCode = 0;
  ULONGLONG ms = 0;  // from its start to its end
};

// Runs the program with the arguments (none when empty), its standard output
// and error going to a file made anew at output, and waits for it to end;
// one still running after hangGuardMs is ended.
ChildEnd RunProgram(const std::string& program, const std::string& arguments, const std::string& output,
                    DWORD hangGuardMs);

}  // namespace otrace_test

#endif  // OTRACE_TESTS_WIN32_FIXTURE_H

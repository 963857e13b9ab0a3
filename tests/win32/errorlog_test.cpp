// Error logs against what only Windows has: names compared without regard
// to case, 8.3 short names, read-only files and files held open by others.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <vector>

#include "win32_fixture.h"

namespace otrace_test {
namespace {

using ErrorLogTest = OtraceTest;

// Windows compares names without regard to case, so "UPPER.TXT" goes too;
// "notes.txt1" matches the wildcard only through its 8.3 short name and stays.
TEST_F(ErrorLogTest, ClearingMatchesTxtInAnyCaseButNotThroughShortNames) {
  MakeLogs({1});
  for (const char* name : {"UPPER.TXT", "Mixed.Txt", "notes.txt1", "keep.dat"}) {
    WriteFile(std::string("errorlogs/") + name, "");
  }
  lib_.ClearErrorLog();
  EXPECT_EQ(ListFolder("errorlogs"), (std::vector<std::string>{"keep.dat", "notes.txt1"}));
}

TEST_F(ErrorLogTest, ClearingSkipsAReadOnlyFile) {
  MakeLogs({1});
  ASSERT_TRUE(SetFileAttributesA(LogName(1).c_str(), FILE_ATTRIBUTE_READONLY));
  lib_.ClearErrorLog();
  EXPECT_EQ(ReadFile(LogName(1)), "old 1");
  lib_.Errr("next");
  EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("next", {}));
  SetFileAttributesA(LogName(1).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A log that another program holds open without sharing cannot be opened
// for reading, so the scan takes its number as free; the exclusive create
// then finds the name taken and moves on instead of overwriting it.
TEST_F(ErrorLogTest, LogHeldOpenByAnotherProgramIsNeverOverwritten) {
  MakeLogs({1});
  const HANDLE held = CreateFileA(LogName(1).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  lib_.Errr("a");
  CloseHandle(held);
  EXPECT_EQ(ReadFile(LogName(1)), "old 1");
  EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("a", {}));
}

// The last-error value is the caller's after every call, as errno is: the
// library's own failed calls (a scan's probes, a taken name) leave no trace.
TEST_F(ErrorLogTest, LastErrorIsLeftAsTheCallerSetIt) {
  MakeLogs({1, 2});
  constexpr DWORD kMarker = ERROR_INVALID_DATA;
  const auto calls = {
      +[](Library& lib) { lib.Errr("first"); },
      +[](Library& lib) { lib.Errr("second"); },
      +[](Library& lib) { lib.LogFunctionTraceMaxTime("slow", 0.0, -1.0); },
      +[](Library& lib) { lib.LogFunctionTrace("crumb", nullptr); },
      +[](Library& lib) { (void)lib.StartFunctionTimer(); },
      +[](Library& lib) { lib.ClearErrorLog(); },
  };
  int index = 0;
  for (const auto call : calls) {
    SetLastError(kMarker);
    call(lib_);
    EXPECT_EQ(GetLastError(), kMarker) << "call " << index;
    ++index;
  }
}

}  // namespace
}  // namespace otrace_test

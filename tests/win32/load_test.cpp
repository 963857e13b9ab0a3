// Loading touches nothing; FreeLibrary really unloads, so a reload starts from
// the values at load; every entry point is the same function by ordinal as by
// name.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <ostream>
#include <string>

#include "win32_fixture.h"

namespace otrace_test {
namespace {

using LoadTest = OtraceTest;

HMODULE LoadedModule() { return GetModuleHandleA(LibraryPath().c_str()); }

TEST_F(LoadTest, LoadingCreatesNothing) { EXPECT_TRUE(ListFolder(".").empty()); }

TEST_F(LoadTest, ReloadStartsFromTheValuesAtLoad) {
  EXPECT_EQ(lib_.StartFunctionTimer(), 0.0);
  lib_.LogFunctionTrace("before", nullptr);
  lib_.Errr("one");  // number 1, so the next would be 2 without a reload
  lib_.LogFunctionTrace("dropped at unload", nullptr);
  volatile double spin = 0;
  for (int i = 0; i < 100000; ++i) spin = spin + 1;
  EXPECT_GT(lib_.StartFunctionTimer(), 0.0);

  lib_.Unload();
  EXPECT_EQ(LoadedModule(), nullptr) << "library stayed loaded";
  ASSERT_TRUE(DeleteFileA(LogName(1).c_str()));
  lib_.Load();

  EXPECT_EQ(lib_.StartFunctionTimer(), 0.0);
  lib_.Errr("two");
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("two", {}));
}

struct ExportCase {
  WORD ordinal;
  const char* name;
};

void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.ordinal << " " << c.name; }

class ByOrdinal : public OtraceTest, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(ByOrdinal, IsTheSameFunctionAsByName) {
  const ExportCase& c = GetParam();
  const HMODULE module = LoadedModule();
  ASSERT_NE(module, nullptr);
  const FARPROC byName = GetProcAddress(module, c.name);
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(c.ordinal)), byName);
}

INSTANTIATE_TEST_SUITE_P(Exports, ByOrdinal,
                         ::testing::Values(ExportCase{1, "OClearErrorLog"}, ExportCase{2, "OErrr"},
                                           ExportCase{3, "OLogFunctionTrace"}, ExportCase{4, "OLogFunctionTraceMaxTime"},
                                           ExportCase{5, "OStartFunctionTimer"}),
                         [](const ::testing::TestParamInfo<ExportCase>& info) { return std::string(info.param.name); });

TEST_F(LoadTest, NoOrdinalPastTheFive) {
  EXPECT_EQ(GetProcAddress(LoadedModule(), MAKEINTRESOURCEA(6)), nullptr);
}

// A host that binds by ordinal gets working entry points.
TEST_F(LoadTest, CallsByOrdinalWork) {
  const HMODULE module = LoadedModule();
  ASSERT_NE(module, nullptr);
  const auto logTrace = reinterpret_cast<decltype(&::OLogFunctionTrace)>(
      reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(3))));
  const auto errr =
      reinterpret_cast<decltype(&::OErrr)>(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(2))));
  ASSERT_NE(logTrace, nullptr);
  ASSERT_NE(errr, nullptr);
  logTrace("by ", "ordinal");
  errr("%s %d", "code", 3);
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("code 3", {"by ordinal"}));
}

}  // namespace
}  // namespace otrace_test

// Every entry point is the same function by ordinal as by name.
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

// The lookup adds no reference to the DLL, so the handle must not be freed. It is null when the
// DLL is not loaded.
HMODULE LoadedModule() { return GetModuleHandleA(LibraryPath().c_str()); }

struct ExportCase {
  WORD ordinal;
  const char* name;
};

// GoogleTest finds this by its name and shows the parameter through it, as in "2 OErrr".
void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.ordinal << " " << c.name; }

class ByOrdinal : public OtraceTest, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(ByOrdinal, IsTheSameFunctionAsByName) {
  const ExportCase& c = GetParam();
  const HMODULE module = LoadedModule();
  ASSERT_NE(module, nullptr);
  const FARPROC byName = GetProcAddress(module, c.name);
  ASSERT_NE(byName, nullptr);
  // MAKEINTRESOURCEA puts the ordinal where the name pointer would go; GetProcAddress reads a
  // value that fits in 16 bits as an ordinal.
  EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(c.ordinal)), byName);
}

INSTANTIATE_TEST_SUITE_P(Exports, ByOrdinal,
                         ::testing::Values(ExportCase{1, "OClearErrorLog"}, ExportCase{2, "OErrr"},
                                           ExportCase{3, "OLogFunctionTrace"}, ExportCase{4, "OLogFunctionTraceMaxTime"},
                                           ExportCase{5, "OStartFunctionTimer"}),
                         [](const ::testing::TestParamInfo<ExportCase>& info) { return std::string(info.param.name); });

TEST_F(LoadTest, NoOrdinalPastTheFive) {
  // The table above ends at 5, so a sixth export needs a new row there and a higher number here.
  EXPECT_EQ(GetProcAddress(LoadedModule(), MAKEINTRESOURCEA(6)), nullptr);
}

// A host that binds by ordinal gets working entry points.
TEST_F(LoadTest, CallsByOrdinalWork) {
  const HMODULE module = LoadedModule();
  ASSERT_NE(module, nullptr);
  // The types come from the header's declarations, so arguments and calling convention follow
  // them. The step through void* avoids a warning about casting between function types.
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

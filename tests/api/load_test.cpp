// Loading touches nothing; unloading really unloads, so a reload starts
// from the values at load.
#include "fixture.h"

namespace otrace_test {
namespace {

using LoadTest = OtraceTest;

TEST_F(LoadTest, LoadingCreatesNothing) { EXPECT_TRUE(ListFolder(".").empty()); }

TEST_F(LoadTest, ReloadStartsFromTheValuesAtLoad) {
#if defined(OTRACE_TEST_SHARED) && !OTRACE_TEST_SHARED
  GTEST_SKIP() << "a static library is linked into its host and never unloaded; the fixture's module only "
                  "gives each test the values at load";
#endif
  EXPECT_EQ(lib_.StartFunctionTimer(), 0.0);
  lib_.LogFunctionTrace("before", nullptr);
  lib_.Errr("one");  // number 1, so the next would be 2 without a reload
  lib_.LogFunctionTrace("dropped at unload", nullptr);
  volatile double spin = 0;
  for (int i = 0; i < 100000; ++i) spin = spin + 1;
  EXPECT_GT(lib_.StartFunctionTimer(), 0.0);

  lib_.Unload();
  EXPECT_FALSE(LibraryIsMapped()) << "library stayed loaded";
  RemoveFile(LogName(1));
  lib_.Load();

  EXPECT_EQ(lib_.StartFunctionTimer(), 0.0);
  lib_.Errr("two");
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("two", {}));
}

}  // namespace
}  // namespace otrace_test

// The end-of-function time check and the real clock, through the exported
// entry points. Each test loads the library afresh, so the check's own read
// is the first read of the clock and returns 0.0: elapsed is exactly -start.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <set>
#include <string>

#include "fixture.h"

namespace otrace_test {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct LimitCase {
  const char* label;
  double start;
  double max;
  const char* message;  // nullptr: the name is recorded as a breadcrumb
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.label; }

class TimeLimit : public OtraceTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(TimeLimit, WritesALogWhenOverElseRecordsTheName) {
  const LimitCase& c = GetParam();
  lib_.LogFunctionTraceMaxTime("fn", c.start, c.max);
  if (c.message != nullptr) {
    EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog(c.message, {}));
  } else {
    EXPECT_FALSE(Exists("errorlogs"));
    lib_.Errr("probe");
    EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("probe", {"fn"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, TimeLimit,
    ::testing::Values(
        LimitCase{"EqualToLimit", -1.0, 1.0, nullptr},
        LimitCase{"JustOver", -0.3124, 0.25, "Function (fn) took too long, 0.312 (max 0.250)\n"},
        LimitCase{"FirstReadElapsedIsMinusStart", -2.5, 2.0, "Function (fn) took too long, 2.500 (max 2.000)\n"},
        LimitCase{"InfiniteLimit", -1e300, kInf, nullptr},
        LimitCase{"MinusInfiniteLimit", 0.0, -kInf, "Function (fn) took too long, 0.000 (max -inf)\n"},
        LimitCase{"NegativeLimitKeepsItsSign", 0.0, -0.25, "Function (fn) took too long, 0.000 (max -0.250)\n"},
        LimitCase{"StartInTheFuture", 1.0, 0.0, nullptr},
        LimitCase{"NaNStart", kNaN, 1.0, nullptr},
        LimitCase{"NaNLimit", -1.0, kNaN, nullptr}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.label); });

using TimeLimitTest = OtraceTest;

TEST_F(TimeLimitTest, OverLimitLeavesNoBreadcrumbAndDrainsEarlierOnes) {
  lib_.LogFunctionTrace("earlier", nullptr);
  lib_.LogFunctionTraceMaxTime("slow", -1.0, 0.5);
  lib_.Errr("next");
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("Function (slow) took too long, 1.000 (max 0.500)\n", {"earlier"}));
  EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("next", {}));
}

TEST_F(TimeLimitTest, LongNameIsWholeInTheMessageButCutInTheTrace) {
  const std::string name(300, 'n');
  lib_.LogFunctionTraceMaxTime(name.c_str(), -1.0, 0.0);
  lib_.LogFunctionTraceMaxTime(name.c_str(), 0.0, kInf);
  lib_.Errr("e");
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("Function (" + name + ") took too long, 1.000 (max 0.000)\n", {}));
  EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("e", {std::string(255, 'n')}));
}

TEST_F(TimeLimitTest, PercentInTheNameIsPrintedAsItIs) {
  lib_.LogFunctionTraceMaxTime("a%sb%d%n", -1.0, 0.0);
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("Function (a%sb%d%n) took too long, 1.000 (max 0.000)\n", {}));
}

// Loose on purpose: it checks that the clock counts real seconds, not speed.
TEST_F(TimeLimitTest, RealClockNeverDecreasesAndCountsSeconds) {
  EXPECT_EQ(lib_.StartFunctionTimer(), 0.0);
  double previous = 0.0;
  for (int i = 0; i < 100000; ++i) {
    const double now = lib_.StartFunctionTimer();
    ASSERT_GE(now, previous);
    previous = now;
  }
  const double start = lib_.StartFunctionTimer();
  const timespec pause{0, 200 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  const double elapsed = lib_.StartFunctionTimer() - start;
  EXPECT_GE(elapsed, 0.19);
  EXPECT_LE(elapsed, 0.6);
}

// A coarse clock (one that ticks every few milliseconds) would pass every
// other check here. Reading it for a millisecond of real time must give many
// distinct values; a run that lost the processor for the whole millisecond
// is tried again.
TEST_F(TimeLimitTest, RealClockTakesManyValuesWithinAMillisecond) {
  constexpr int kAttempts = 20;
  constexpr std::size_t kEnough = 50;
  std::size_t best = 0;
  for (int attempt = 0; attempt < kAttempts && best < kEnough; ++attempt) {
    std::set<double> values;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < end) values.insert(lib_.StartFunctionTimer());
    best = std::max(best, values.size());
  }
  EXPECT_GE(best, kEnough);
}

}  // namespace
}  // namespace otrace_test

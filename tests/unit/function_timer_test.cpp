// The seconds clock fed with chosen counter values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>

#include "function_timer.h"

namespace otrace::timing {
namespace {

// reduced is frequency shifted right by shift, with the fraction dropped, and shift is the
// smallest that brings it to 2,000,000 or less: 10,000,000 shifted by 2 is still 2,500,000, so it
// takes 3 and gives 1,250,000.
struct CalibrationCase {
  std::uint64_t frequency;
  std::int32_t shift;
  std::uint64_t reduced;
};

void PrintTo(const CalibrationCase& c, std::ostream* os) { *os << c.frequency; }

class Calibration : public ::testing::TestWithParam<CalibrationCase> {};

TEST_P(Calibration, ReducesTheFrequencyToAtMostTwoMillion) {
  const CalibrationCase c = GetParam();
  FunctionTimer timer;
  timer.Calibrate(c.frequency);
  EXPECT_EQ(timer.shift, c.shift);
  EXPECT_EQ(timer.secondsPerTick, 1.0 / static_cast<double>(c.reduced));
}

INSTANTIATE_TEST_SUITE_P(Frequencies, Calibration,
                         ::testing::Values(CalibrationCase{1193182, 0, 1193182},
                                           CalibrationCase{2000000, 0, 2000000},
                                           CalibrationCase{2000001, 1, 1000000},
                                           CalibrationCase{3579545, 1, 1789772},
                                           CalibrationCase{10000000, 3, 1250000},
                                           CalibrationCase{1000000000, 9, 1953125},
                                           CalibrationCase{4294967296, 12, 1048576},
                                           CalibrationCase{10000000000, 13, 1220703},
                                           CalibrationCase{UINT64_MAX, 44, UINT64_MAX >> 44}),
                         [](const ::testing::TestParamInfo<CalibrationCase>& info) {
                           return "Hz" + std::to_string(info.param.frequency);
                         });

// Nothing here calibrates the shared instance: it must be ready before the test runs, at
// 1,000,000,000 ticks per second, which shifted by 9 gives 1,953,125.
TEST(CalibrationTest, TheLoadedInstanceUsesTheMonotonicNanosecondClock) {
  EXPECT_EQ(functionTimer.shift, 9);
  EXPECT_EQ(functionTimer.secondsPerTick, 1.0 / 1953125.0);
}

// A timer at 2,000,000 ticks per second: shift 0, so raw values are ticks.
class ClockSteps : public ::testing::Test {
 protected:
  // These three are not members of the timer, so a new fixture alone would not reset them and an
  // earlier test's values would carry over.
  void SetUp() override {
    firstRead = 1;
    lastSample = 0;
    unchangedReads = 0;
    timer.Calibrate(kFrequency);
  }

  static constexpr std::uint64_t kFrequency = 2000000;
  FunctionTimer timer;
};

TEST_F(ClockSteps, FirstReadReturnsZeroWhateverTheCounterHolds) {
  for (std::uint64_t raw : {std::uint64_t{0}, std::uint64_t{123456789}, UINT64_MAX}) {
    // The read below clears firstRead, so each value needs a new start.
    SetUp();
    EXPECT_EQ(timer.Advance(raw), 0.0);
    EXPECT_EQ(lastSample, raw);
    EXPECT_EQ(firstRead, 0);
  }
}

TEST_F(ClockSteps, EqualSampleChangesNothing) {
  timer.Advance(1000);
  EXPECT_EQ(timer.Advance(3000), 0.001);
  unchangedReads = 7;
  EXPECT_EQ(timer.Advance(3000), 0.001);
  EXPECT_EQ(lastSample, 3000u);
  EXPECT_EQ(unchangedReads, 7);
}

TEST_F(ClockSteps, BackwardStepKeepsTheValueAndLowersTheBaseline) {
  timer.Advance(1000);
  timer.Advance(3000);
  // If 3000 stayed the baseline, 4999 would be only 1999 ticks on and fall short of the 0.002
  // expected below.
  EXPECT_EQ(timer.Advance(2999), 0.001);
  EXPECT_EQ(lastSample, 2999u);
  EXPECT_EQ(timer.Advance(4999), 0.002);  // counted from the lowered baseline
}

TEST_F(ClockSteps, LargeBackwardStepAddsNothing) {
  timer.Advance(0x30000000);
  // Subtracted as unsigned 64-bit numbers, a step back would wrap to a huge gap forward, so it has
  // to be told apart before anything is added.
  EXPECT_EQ(timer.Advance(0x20000000), 0.0);
  EXPECT_EQ(timer.Advance(0x20000000 - 0x0FFFFFFF), 0.0);
  EXPECT_EQ(lastSample, std::uint64_t{0x20000000 - 0x0FFFFFFF});
}

struct GapCase {
  const char* label;
  std::uint64_t frequency;
  std::uint64_t start;
  std::uint64_t gap;
  double seconds;
};

void PrintTo(const GapCase& c, std::ostream* os) { *os << c.label; }

// ClockSteps is already a Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class LongGaps : public ClockSteps, public ::testing::WithParamInterface<GapCase> {};

TEST_P(LongGaps, AreCountedInFull) {
  const GapCase& c = GetParam();
  timer.Calibrate(c.frequency);
  timer.Advance(c.start);
  EXPECT_NEAR(timer.Advance(c.start + c.gap), c.seconds, 1e-9 * c.seconds);
}

// Three gaps exceed 2^32 ticks even after the shift, and the other crosses that mark. A difference
// kept in 32 bits would turn 3 << 32 ticks into 0 instead of about 6442 seconds.
INSTANTIATE_TEST_SUITE_P(
    Gaps, LongGaps,
    ::testing::Values(
        GapCase{"FiveThousandSeconds", 1000000000, 7, 5000ull * 1000000000, 5000.0},
        GapCase{"ThreeFullWraps", 2000000, 0, 3ull << 32, 3.0 * 4294967296.0 / 2000000.0},
        GapCase{"JustUnderAWrapAcrossIt", 2000000, 0x10000000, 0xF0000001, 0xF0000001 / 2000000.0},
        GapCase{"FortyMinutesOfNanoseconds", 1000000000, 123, 2400ull * 1000000000, 2400.0}),
    [](const ::testing::TestParamInfo<GapCase>& info) { return std::string(info.param.label); });

TEST_F(ClockSteps, ManyUnchangedAdvancingReadsPushTheClockOn) {
  // Near 2^33 doubles lie about 1.9 microseconds apart and a tick is 0.5, less than half of that,
  // so adding one rounds back to the same value. After 100,000 such reads the next adds a whole
  // second and the count starts again.
  const double big = 8589934592.0;  // 2^33: one tick is lost in rounding
  timer.Advance(0);
  ASSERT_EQ(timer.Advance(static_cast<std::uint64_t>(big) * kFrequency), big);
  std::uint64_t raw = lastSample;
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(timer.Advance(++raw), big);
    timer.Advance(raw);  // a non-advancing read neither counts nor resets
  }
  EXPECT_EQ(unchangedReads, 100000);
  EXPECT_EQ(timer.Advance(++raw), big + 1.0);
  EXPECT_EQ(unchangedReads, 0);
  EXPECT_EQ(timer.Advance(++raw), big + 1.0);
  EXPECT_EQ(unchangedReads, 1);
}

TEST_F(ClockSteps, ChangedReadResetsTheUnchangedCount) {
  timer.Advance(0);
  timer.Advance(10);
  unchangedReads = 500;
  // Ten ticks are 5 microseconds, enough to change the value at this size.
  timer.Advance(20);
  EXPECT_EQ(unchangedReads, 0);
}

TEST_F(ClockSteps, ZeroFrequencyLeavesTheClockAtZeroForGood) {
  timer.Calibrate(0);
  EXPECT_EQ(timer.secondsPerTick, 0.0);
  std::uint64_t raw = 0;
  timer.Advance(raw);
  // A clock without a frequency must not be pushed on either: 250,000 reads go well past the
  // 100,000 unchanged ones after which a second is added at a working frequency.
  for (int i = 0; i < 250000; ++i) ASSERT_EQ(timer.Advance(raw += 1000000), 0.0);
}

}  // namespace
}  // namespace otrace::timing

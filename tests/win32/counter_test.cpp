// The loaded clock is calibrated against the performance counter.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "function_timer.h"

namespace otrace::timing {
namespace {

// Calibrates a fresh timer from the counter's frequency and expects functionTimer, which the test
// never calibrates itself, to hold exactly the same values already.
TEST(CalibrationTest, TheLoadedInstanceUsesThePerformanceCounter) {
  LARGE_INTEGER frequency;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  FunctionTimer expected;
  expected.Calibrate(static_cast<std::uint64_t>(frequency.QuadPart));
  EXPECT_EQ(functionTimer.shift, expected.shift);
  EXPECT_EQ(functionTimer.secondsPerTick, expected.secondsPerTick);
  // Equality alone would also hold if both timers had a zero scale.
  EXPECT_GT(functionTimer.secondsPerTick, 0.0);
}

}  // namespace
}  // namespace otrace::timing

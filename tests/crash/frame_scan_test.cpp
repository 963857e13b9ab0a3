// The steps that find a caller where unwinding fails, on chosen memory: the
// call instructions a return address must follow, and the leaf, frame
// pointer and scan steps over a stack and code laid out here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "allocation_counter.h"

extern "C" {
#include "frame_scan.h"
}

namespace {

using Bytes = std::vector<unsigned char>;

TEST(FrameScan, AReturnAddressFollowsACall) {
  struct Case {
    const char* what;
    Bytes before;  // the bytes that end where the return address points
    bool call;
  };
  const Case cases[] = {
      {"call rel32", {0x90, 0xe8, 0x10, 0x20, 0x30, 0x40}, true},
      {"call *%rax", {0x90, 0x90, 0xff, 0xd0}, true},
      {"call *%r11", {0x90, 0x41, 0xff, 0xd3}, true},
      {"call *(%rax)", {0x90, 0xff, 0x10}, true},
      {"call *8(%rax)", {0x90, 0xff, 0x50, 0x08}, true},
      {"call *0x100(%rbx)", {0x90, 0xff, 0x93, 0x00, 0x01, 0x00, 0x00}, true},
      {"call *disp(%rip)", {0x00, 0xff, 0x15, 0x10, 0x20, 0x30, 0x40}, true},
      {"call *(%rsp)", {0x90, 0xff, 0x14, 0x24}, true},
      {"call *8(%rsp)", {0x90, 0xff, 0x54, 0x24, 0x08}, true},
      {"call *0x100(%rsp)", {0xff, 0x94, 0x24, 0x00, 0x01, 0x00, 0x00}, true},
      {"call *table(,%rax,8)", {0xff, 0x14, 0xc5, 0x00, 0x10, 0x00, 0x00}, true},
      {"call *8(%r12)", {0x90, 0x41, 0xff, 0x54, 0x24, 0x08}, true},
      {"call *0x100(%r12)", {0x41, 0xff, 0x94, 0x24, 0x00, 0x01, 0x00, 0x00}, true},
      {"jmp *%rax", {0x90, 0x90, 0xff, 0xe0}, false},
      {"jmp rel32", {0x90, 0xe9, 0x10, 0x20, 0x30, 0x40}, false},
      {"push *(%rax)", {0x90, 0xff, 0x30}, false},
      {"a call, then a nop", {0xe8, 0x10, 0x20, 0x30, 0x40, 0x90}, false},
      {"a SIB form without its SIB byte", {0x90, 0x90, 0xff, 0x14}, false},
      {"nops", {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}, false},
      {"a call cut by the start of memory", {0xd0}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(otrace_crash_ends_in_call(c.before.data(), c.before.size()) != 0, c.call) << c.what;
  }
}

// Code in two mappings, one a module file and one anonymous, each with a
// call whose return address the stack can hold, and a stack.
class ScanStep : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&map_, 0, sizeof map_);
    const unsigned char call[] = {0xe8, 0x10, 0x20, 0x30, 0x40};
    std::memset(module_, 0x90, sizeof module_);
    std::memset(generated_, 0x90, sizeof generated_);
    std::memcpy(module_ + 16, call, sizeof call);
    std::memcpy(generated_ + 16, call, sizeof call);
    // Out of order: the map keeps its ranges sorted. Each leaves a gap
    // after it.
    ASSERT_TRUE(otrace_crash_code_map_add(&map_, Address(generated_), Address(generated_) + kCodeMapped, 0));
    ASSERT_TRUE(otrace_crash_code_map_add(&map_, Address(module_), Address(module_) + kCodeMapped, 1));
    std::memset(stack_, 0, sizeof stack_);
    map_.stack_low = Address(stack_);
    map_.stack_high = Address(stack_ + kStackWords);
  }

  static uintptr_t Address(const void* at) { return reinterpret_cast<uintptr_t>(at); }
  uintptr_t InModule() const { return Address(module_ + 21); }
  uintptr_t InGenerated() const { return Address(generated_ + 21); }
  uintptr_t Slot(int i) const { return Address(&stack_[i]); }

  crash_scan_step Step(const crash_registers& from, int interrupted, crash_registers* to,
                       unsigned long budget = CRASH_SCAN_BUDGET, unsigned long* left = nullptr) {
    otrace_test::StartCountingAllocations();
    const crash_scan_step step = otrace_crash_scan_step(&map_, &from, interrupted, to, &budget);
    EXPECT_EQ(otrace_test::StopCountingAllocations(), 0);
    if (left != nullptr) *left = budget;
    return step;
  }

  static constexpr int kStackWords = 32;
  static constexpr std::size_t kCodeMapped = 48;
  crash_code_map map_;
  unsigned char module_[64];
  unsigned char generated_[64];
  uintptr_t stack_[kStackWords];
};

TEST_F(ScanStep, TheMapFindsTheRangeOfAnAddress) {
  ASSERT_EQ(map_.count, 2);
  EXPECT_LT(map_.range[0].start, map_.range[1].start);
  const crash_code_range* module = otrace_crash_code_map_find(&map_, InModule());
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->file, 1);
  EXPECT_EQ(otrace_crash_code_map_find(&map_, Address(module_ + kCodeMapped)), nullptr);
  EXPECT_EQ(otrace_crash_code_map_find(&map_, Address(stack_)), nullptr);
  EXPECT_TRUE(otrace_crash_is_return_address(&map_, InModule(), 1));
  EXPECT_TRUE(otrace_crash_is_return_address(&map_, InGenerated(), 0));
  EXPECT_FALSE(otrace_crash_is_return_address(&map_, InGenerated(), 1)) << "no module file there";
  EXPECT_FALSE(otrace_crash_is_return_address(&map_, InModule() + 1, 0)) << "no call before it";
  EXPECT_FALSE(otrace_crash_is_return_address(&map_, Address(stack_), 0)) << "not code";
}

TEST_F(ScanStep, ALeafsReturnAddressIsAtTheStackPointer) {
  stack_[4] = InGenerated();
  stack_[9] = InModule();
  crash_registers to;
  EXPECT_EQ(Step({0x1, Slot(4), 0}, 1, &to), CRASH_STEP_LEAF);
  EXPECT_EQ(to.pc, InGenerated());
  EXPECT_EQ(to.sp, Slot(5));
  // A frame that is a return address itself made its frame: the word at its
  // stack pointer is not its return address, and generated code is not
  // taken by the scan.
  EXPECT_EQ(Step({0x1, Slot(4), 0}, 0, &to), CRASH_STEP_SCAN);
  EXPECT_EQ(to.pc, InModule());
  EXPECT_EQ(to.sp, Slot(10));
}

TEST_F(ScanStep, TheFramePointerChainComesBeforeTheScan) {
  stack_[2] = InModule();  // what a scan would find first
  stack_[6] = Slot(20);    // the caller's frame pointer ...
  stack_[7] = InGenerated();  // ... and the return address
  crash_registers to;
  EXPECT_EQ(Step({0x1, Slot(0), Slot(6)}, 0, &to), CRASH_STEP_FRAME_POINTER);
  EXPECT_EQ(to.pc, InGenerated());
  EXPECT_EQ(to.sp, Slot(8));
  EXPECT_EQ(to.bp, Slot(20));
  // A frame pointer below the stack pointer, or outside the stack, is no
  // frame: the scan runs instead.
  for (const uintptr_t bp : {Slot(6), Address(stack_) - 64, Address(stack_ + kStackWords), uintptr_t{0}}) {
    EXPECT_EQ(Step({0x1, Slot(8), bp}, 0, &to), CRASH_STEP_NONE) << bp;
  }
  EXPECT_EQ(Step({0x1, Slot(1), Slot(6) + 1}, 0, &to), CRASH_STEP_SCAN) << "misaligned";
  EXPECT_EQ(to.pc, InModule());
}

TEST_F(ScanStep, TheScanTakesTheFramePointerPushedBelowTheReturnAddress) {
  stack_[11] = Slot(25);
  stack_[12] = InModule();
  crash_registers to;
  EXPECT_EQ(Step({0x1, Slot(3), 0x77}, 0, &to), CRASH_STEP_SCAN);
  EXPECT_EQ(to.sp, Slot(13));
  EXPECT_EQ(to.bp, Slot(25));
  // A word there that does not point up the stack is something else.
  stack_[11] = Slot(2);
  EXPECT_EQ(Step({0x1, Slot(3), 0x77}, 0, &to), CRASH_STEP_SCAN);
  EXPECT_EQ(to.bp, 0x77u);
}

TEST_F(ScanStep, TheScanStopsAtTheStacksEndAndItsBudget) {
  stack_[20] = InModule();
  crash_registers to;
  unsigned long left = 0;
  EXPECT_EQ(Step({0x1, Slot(5), 0}, 0, &to, 100, &left), CRASH_STEP_SCAN);
  EXPECT_EQ(left, 100u - 16);
  EXPECT_EQ(Step({0x1, Slot(5), 0}, 0, &to, 15, &left), CRASH_STEP_NONE);
  EXPECT_EQ(left, 0u);
  map_.stack_high = Slot(20);
  EXPECT_EQ(Step({0x1, Slot(5), 0}, 0, &to), CRASH_STEP_NONE);
  // A stack pointer outside the stack reads nothing.
  EXPECT_EQ(Step({0x1, Slot(25), 0}, 1, &to), CRASH_STEP_NONE);
  map_.stack_low = map_.stack_high = 0;
  EXPECT_EQ(Step({0x1, Slot(5), 0}, 1, &to), CRASH_STEP_NONE);
}

TEST(FrameScan, TheMapOfThisProcess) {
  static crash_code_map map;
  int local = 0;
  otrace_test::StartCountingAllocations();
  ASSERT_TRUE(otrace_crash_code_map_read(&map, reinterpret_cast<uintptr_t>(&local)));
  EXPECT_EQ(otrace_test::StopCountingAllocations(), 0);
  EXPECT_LE(map.stack_low, reinterpret_cast<uintptr_t>(&local));
  EXPECT_GT(map.stack_high, reinterpret_cast<uintptr_t>(&local));
  const crash_code_range* here = otrace_crash_code_map_find(&map, reinterpret_cast<uintptr_t>(&otrace_crash_code_map_read));
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(here->file, 1);
  for (int i = 1; i < map.count; ++i) EXPECT_LE(map.range[i - 1].end, map.range[i].start);
}

}  // namespace

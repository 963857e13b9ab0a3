// Frames that the walk must go on through: the function a signal
// interrupted, under a host handler that aborts, and machine code made at
// run time with no unwind information. Each case crashes a forked child
// with the handler installed and reads its log. The code the children run
// is mapped by the test before the fork, so its addresses are known here.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "crash_harness.h"
#include "fixture.h"
#include "frame_walk_sites.h"
#include "otrace.h"
#include "otrace_crash.h"

namespace otrace_test {
namespace {

// ---- The log's frame lines ----------------------------------------------------

std::string Hex(uintptr_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%jx", static_cast<uintmax_t>(value));
  return text;
}

const Marks kNoMark;
const Marks kInterrupted{"interrupted"};
const Marks kScanned{"found by scanning"};

// ---- The children ----------------------------------------------------------------

std::atomic<long>* sharedCount;

// The crash in a child, its standard error in stderr.txt.
ChildEnd RunCrash(void (*crash)(void*), void* argument) {
  return RunChild(
      [crash, argument] {
        CountAllocationsInto(sharedCount);
        if (OInstallCrashHandler() != 0) _exit(90);
        OLogFunctionTrace("frame_walk", nullptr);
        crash(argument);
      },
      ChildStandardError::kToFile);
}

class FrameWalk : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the machine code of these cases is x86_64";
#endif
    void* shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    sharedCount = new (shared) std::atomic<long>(0);
  }
  void TearDown() override {
    if (sharedCount != nullptr) munmap(sharedCount, sizeof(std::atomic<long>));
    sharedCount = nullptr;
  }

  // Runs the child, which must end by `signal` with one crash log, and
  // returns the log's frames.
  std::vector<Frame> CrashLog(void (*crash)(void*), void* argument, int signal, std::string* text) {
    const ChildEnd end = RunCrash(crash, argument);
    EXPECT_FALSE(end.hung) << "the child was still running after " << kHangGuardSeconds << " s";
    ExpectEnd(end, signal, 0, false);
    EXPECT_EQ(ListFolder("errorlogs"), std::vector<std::string>{"errorlog00001.txt"});
    *text = ReadFile(LogName(1));
    if (AllocationCountingAvailable()) {
      EXPECT_EQ(sharedCount->load(), 0) << "allocations after the crash";
    }
    const std::vector<Frame> frames = FramesOf(*text);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].index, static_cast<int>(i)) << *text;
      EXPECT_EQ(frames[i].last, frames[i].index) << "no run of identical frames here:\n" << *text;
    }
    return frames;
  }

  ScratchFolder scratch_;
};

// ---- A host handler that aborts after the fault --------------------------------------

void AbortingHostHandler(int) { abort(); }

// The host's own handler, installed after ours, takes the SIGSEGV; its
// abort() is what the log is written for.
void FaultUnderAbortingHostHandler(void*) {
  if (!SetHandler(SIGSEGV, AbortingHostHandler)) _exit(kCannotSetUp);
  StartCountingAllocations();
  frame_walk_call_fault_at_entry();
}

TEST_F(FrameWalk, TheFunctionASignalInterruptedIsNamedAtItsOwnAddress) {
  std::string text;
  const std::vector<Frame> frames = CrashLog(FaultUnderAbortingHostHandler, nullptr, SIGABRT, &text);
  ASSERT_FALSE(frames.empty()) << text;
  EXPECT_EQ(text.rfind("Error:Crash: SIGABRT (", 0), 0u) << text;
  // abort() itself is the crash site, which is never marked.
  EXPECT_EQ(frames[0].marks, kNoMark) << text;
  std::size_t at = 0;
  while (at < frames.size() && frames[at].address != Hex(reinterpret_cast<uintptr_t>(&frame_walk_fault_at_entry))) {
    ++at;
  }
  ASSERT_LT(at, frames.size()) << "no frame at the faulting instruction:\n" << text;
  EXPECT_GT(at, 0u);
  EXPECT_EQ(frames[at].name, "frame_walk_fault_at_entry") << text;
  EXPECT_EQ(frames[at].nameOffset, "0x0") << text;
  EXPECT_EQ(frames[at].marks, kInterrupted) << text;
  // Every other frame is a return address: the host's handler, and the
  // callers of the faulting function.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (i != at) {
      EXPECT_EQ(frames[i].marks, kNoMark) << "frame #" << i << "\n" << text;
    }
  }
  ASSERT_LT(at + 1, frames.size()) << text;
  EXPECT_EQ(frames[at + 1].name, "frame_walk_call_fault_at_entry") << text;
}

// ---- Code made at run time ------------------------------------------------------------

// Pages of executable code without unwind information, and beside them the
// memory a case needs, mapped before the fork.
class Code {
 public:
  explicit Code(std::size_t pages) : size_(pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* at = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = at == MAP_FAILED ? nullptr : static_cast<unsigned char*>(at);
  }
  ~Code() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;

  unsigned char* At(std::size_t offset) const { return base_ + offset; }
  void* Put(std::size_t offset, const frame_walk_code& code) {
    std::memcpy(base_ + offset, code.bytes, code.size);
    return base_ + offset;
  }
  bool Protect(std::size_t offset, std::size_t size, int protection) {
    return mprotect(base_ + offset, size, protection) == 0;
  }
  std::size_t Page() const { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
  bool Mapped() const { return base_ != nullptr; }

 private:
  std::size_t size_;
  unsigned char* base_ = nullptr;
};

// What frame_walk_run is asked to call.
struct CodeCall {
  void* code;
  void* first;
  void* second;
};

void RunCode(void* argument) {
  const CodeCall* run = static_cast<const CodeCall*>(argument);
  StartCountingAllocations();
  frame_walk_run(run->code, run->first, run->second);
}

// The frames from `from` on: frame_walk_run, found by scanning, and after
// it frames found by unwinding again, up to main, none marked, and no frame
// in the decoy.
void ExpectBackInTheProgram(const std::vector<Frame>& frames, std::size_t from, const std::string& text) {
  ASSERT_LT(from, frames.size()) << text;
  EXPECT_EQ(frames[from].name, "frame_walk_run") << text;
  EXPECT_EQ(frames[from].marks, kScanned) << text;
  bool reachedMain = false;
  for (std::size_t i = from + 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].marks, kNoMark) << "frame #" << i << "\n" << text;
    reachedMain = reachedMain || frames[i].name == "main";
  }
  EXPECT_TRUE(reachedMain) << text;
  for (const Frame& frame : frames) EXPECT_NE(frame.name, "frame_walk_decoy") << text;
}

TEST_F(FrameWalk, CodeWithoutUnwindInformationIsWalkedThrough) {
  struct Case {
    const char* what;
    const frame_walk_code* outer;  // called by frame_walk_run, at the page's start
    const frame_walk_code* inner;  // called by outer, at 64 bytes in; or frame_walk_crash when null
    // The frames the log must start with: the address (as an offset into
    // the page, or -1 for frame_walk_crash), and the marks.
    std::vector<std::pair<long, Marks>> start;
  };
  const long kAfterCall = 5;  // the call's end in call_without_frame
  const long kAfterCallWithFrame = 19;
  const Case cases[] = {
      // The return address into the program lies somewhere above, past a
      // saved frame pointer: found by the scan.
      {"a call into the program, no frame pointer", &frame_walk_call_without_frame, nullptr,
       {{-1, kNoMark}, {kAfterCall, kNoMark}}},
      // A frame-pointer chain leads past a decoy that a scan would take.
      {"a call into the program, with a frame pointer", &frame_walk_call_with_frame, nullptr,
       {{-1, kNoMark}, {kAfterCallWithFrame, kNoMark}}},
      // A leaf of generated code faults: its return address, into other
      // generated code, is at the stack pointer; the scan goes on from there.
      {"a leaf called by generated code", &frame_walk_call_without_frame, &frame_walk_leaf_fault,
       {{64, kNoMark}, {kAfterCall, kScanned}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Code code(1);
    ASSERT_TRUE(code.Mapped());
    void* outer = code.Put(0, *c.outer);
    void* inner = c.inner != nullptr ? code.Put(64, *c.inner) : reinterpret_cast<void*>(&frame_walk_crash);
    ASSERT_TRUE(code.Protect(0, code.Page(), PROT_READ | PROT_EXEC));
    CodeCall run{outer, inner, frame_walk_decoy()};

    std::string text;
    const std::vector<Frame> frames = CrashLog(RunCode, &run, SIGSEGV, &text);
    RemoveFile(LogName(1));
    if (frames.size() <= c.start.size()) {
      ADD_FAILURE() << "the walk ended early:\n" << text;
      continue;
    }
    for (std::size_t i = 0; i < c.start.size(); ++i) {
      if (c.start[i].first < 0) {
        EXPECT_EQ(frames[i].name, "frame_walk_crash") << text;
      } else {
        EXPECT_EQ(frames[i].address, Hex(reinterpret_cast<uintptr_t>(code.At(c.start[i].first)))) << text;
        EXPECT_EQ(frames[i].module, "") << text;
      }
      EXPECT_EQ(frames[i].marks, c.start[i].second) << "frame #" << i << "\n" << text;
    }
    ExpectBackInTheProgram(frames, c.start.size(), text);
  }
}

// Generated code moves the stack pointer near the end of a stack of its own,
// then faults. Nothing on that stack is a return address; the read-only
// page right after it holds one, which the scan must not reach.
TEST_F(FrameWalk, TheScanEndsWithTheStack) {
  Code code(3);
  ASSERT_TRUE(code.Mapped());
  void* faulting = code.Put(0, frame_walk_fault_on_stack);
  const std::size_t page = code.Page();
  std::memset(code.At(page), 0, page);
  void* decoy = frame_walk_decoy();
  for (std::size_t at = 0; at < page; at += sizeof decoy) std::memcpy(code.At(2 * page + at), &decoy, sizeof decoy);
  ASSERT_TRUE(code.Protect(0, page, PROT_READ | PROT_EXEC));
  ASSERT_TRUE(code.Protect(2 * page, page, PROT_READ));
  CodeCall run{faulting, code.At(2 * page - 64), nullptr};

  std::string text;
  const std::vector<Frame> frames = CrashLog(RunCode, &run, SIGSEGV, &text);
  ASSERT_EQ(frames.size(), 1u) << text;
  EXPECT_EQ(frames[0].address, Hex(reinterpret_cast<uintptr_t>(faulting) + 5)) << text;
  EXPECT_EQ(frames[0].module, "") << text;
  EXPECT_EQ(frames[0].marks, kNoMark) << text;
}

}  // namespace
}  // namespace otrace_test

// Frames past the system's exception dispatcher: a host whose vectored
// handler aborts after a fault. The log of the abort names the function
// that faulted at the faulting instruction, marks it interrupted, and the
// walk goes on from there to main.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "win32_fixture.h"

namespace otrace_test {
namespace {

constexpr DWORD kHangGuardMs = 60000;
// What abort() leaves as the exit code.
constexpr DWORD kAbortExitCode = 3;

// Runs the child, its output going to a file; its exit code, or -1.
long RunChild() {
  const ChildEnd end =
      RunProgram(ProgramBesideThis(OTRACE_FRAME_WALK_CHILD), "", "child-output.txt", kHangGuardMs);
  return end.started ? static_cast<long>(end.exitCode) : -1;
}

struct LogFrame {
  std::string name;
  std::string nameOffset;
  std::vector<std::string> marks;
};

std::vector<LogFrame> FramesOf(const std::string& text) {
  static const std::regex kLine(
      R"(^#\d+(?:\.\.#\d+)? 0x[0-9a-f]+ (?:\?|.+?\+0x[0-9a-f]+(?: ([^ ()]+)\+(0x[0-9a-f]+))?)((?: \([^()]*\))*)$)");
  static const std::regex kMark(R"( \(([^()]*)\))");
  std::vector<LogFrame> frames;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "Function trace:") break;
    std::smatch match;
    if (!std::regex_match(line, match, kLine)) continue;
    LogFrame frame{match[1], match[2], {}};
    const std::string marks = match[3];
    for (std::sregex_iterator it(marks.begin(), marks.end(), kMark), end; it != end; ++it) {
      frame.marks.push_back((*it)[1]);
    }
    frames.push_back(frame);
  }
  return frames;
}

TEST(FrameWalkTest, TheInstructionAnExceptionInterruptedIsNamedAtItsAddress) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the 32-bit walk cannot tell which frame an exception interrupted";
#endif
  ScratchFolder scratch;
  EXPECT_EQ(RunChild(), static_cast<long>(kAbortExitCode)) << ReadBytes("child-output.txt");
  const std::string text = ReadFile(LogName(1));
  EXPECT_EQ(text.rfind("Error:Crash: SIGABRT", 0), 0u) << text;
  const std::vector<LogFrame> frames = FramesOf(text);
  std::size_t at = 0;
  while (at < frames.size() && frames[at].name != "frame_walk_fault_at_entry") ++at;
  ASSERT_LT(at + 1, frames.size()) << text;
  EXPECT_GT(at, 0u) << text;
  EXPECT_EQ(frames[at].nameOffset, "0x0") << text;
  EXPECT_EQ(frames[at].marks, std::vector<std::string>{"interrupted"}) << text;
  // The walk goes on from the faulting instruction, each frame a return
  // address again.
  EXPECT_EQ(frames[at + 1].name, "frame_walk_call_fault_at_entry") << text;
  bool reachedMain = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i != at) {
      EXPECT_TRUE(frames[i].marks.empty()) << "frame #" << i << "\n" << text;
    }
    reachedMain = reachedMain || (i > at && frames[i].name == "main");
  }
  EXPECT_TRUE(reachedMain) << text;
}

}  // namespace
}  // namespace otrace_test

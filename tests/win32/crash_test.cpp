// Crash capture on Windows: each case runs a child that crashes with the
// handler installed, and checks what it left behind: its exit code, exactly
// one log (or none), the log's first line, the frame lines, and the
// breadcrumbs newest first.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "win32_fixture.h"

namespace otrace_test {
namespace {

// Hang guard only: a case normally ends well within a second.
constexpr DWORD kHangGuardMs = 60000;
// What every case must end within: the handler's 10 s bound is never waited
// out.
constexpr ULONGLONG kQuickMs = 8000;

std::string ChildPath() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string folder(path, length);
  return folder.substr(0, folder.find_last_of("\\/") + 1) + OTRACE_CRASH_CHILD;
}

struct ChildEnd {
  bool started = false;
  bool hung = false;
  DWORD exitCode = 0;
  ULONGLONG ms = 0;
};

ChildEnd RunChild(const std::string& kind) {
  ChildEnd end;
  std::string command = "\"" + ChildPath() + "\" " + kind;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return end;
  }
  end.started = true;
  const ULONGLONG start = GetTickCount64();
  if (WaitForSingleObject(process.hProcess, kHangGuardMs) == WAIT_TIMEOUT) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    end.hung = true;
  }
  end.ms = GetTickCount64() - start;
  GetExitCodeProcess(process.hProcess, &end.exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return end;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "#<n> 0x<address> <module>+0x<offset>" or "#<n> 0x<address> ?".
bool IsFrameLine(const std::string& line, int index) {
  const std::string start = "#" + std::to_string(index) + " 0x";
  if (line.rfind(start, 0) != 0) return false;
  return line.size() > start.size() + 2 && (line.back() == '?' || line.find("+0x") != std::string::npos);
}

struct CrashCase {
  const char* name;
  DWORD exitCode;
  const char* firstLine;  // the crash log's first line starts with it; nullptr: no log
  bool frames = true;
  int logs = 1;  // logs written: the breadcrumbs are in the first, the crash in the last
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class CrashTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  ScratchFolder scratch_;
};

TEST_P(CrashTest, LeavesOneLogAndEndsAsItWould) {
  const CrashCase& c = GetParam();
  const ChildEnd end = RunChild(c.name);
  ASSERT_TRUE(end.started) << ChildPath();
  ASSERT_FALSE(end.hung) << "the child was still running after " << kHangGuardMs << " ms";
  EXPECT_EQ(end.exitCode, c.exitCode) << std::hex << "0x" << end.exitCode;
  EXPECT_LT(end.ms, kQuickMs) << "took " << end.ms << " ms";

  const std::vector<std::string> logs = ListFolder("errorlogs");
  if (c.firstLine == nullptr) {
    EXPECT_TRUE(logs.empty()) << ::testing::PrintToString(logs);
    return;
  }
  std::vector<std::string> expectedLogs;
  for (int n = 1; n <= c.logs; ++n) expectedLogs.push_back(LogName(n).substr(std::string("errorlogs/").size()));
  ASSERT_EQ(logs, expectedLogs);
  const std::string text = ReadFile(LogName(c.logs));
  const std::vector<std::string> lines = Lines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind(c.firstLine, 0), 0u) << text;
  int frames = 0;
  std::vector<std::string> trace;
  bool inTrace = false;
  for (const std::string& line : lines) {
    if (line == "Function trace:") break;
    if (IsFrameLine(line, frames)) ++frames;
  }
  for (const std::string& line : Lines(ReadFile(LogName(1)))) {
    if (inTrace) trace.push_back(line);
    if (line == "Function trace:") inTrace = true;
  }
  if (c.frames) {
    EXPECT_GE(frames, 1) << text;
    EXPECT_LE(frames, 32) << text;
  }
  EXPECT_EQ(trace, (std::vector<std::string>{c.name, "step_one", "main"})) << text;
  if (std::string(c.name) == "host_filter_before") {
    EXPECT_EQ(ReadBytes("host.txt"), "host saw an access violation");
  }
}

const CrashCase kCases[] = {
    {"access_violation", 0xC0000005, "Error:Crash: EXCEPTION_ACCESS_VIOLATION (writing address 0x0)"},
    {"divide_by_zero", 0xC0000094, "Error:Crash: EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {"illegal_instruction", 0xC000001D, "Error:Crash: EXCEPTION_ILLEGAL_INSTRUCTION"},
    {"stack_overflow", 0xC00000FD, "Error:Crash: EXCEPTION_STACK_OVERFLOW"},
    {"abort", 3, "Error:Crash: SIGABRT"},
    {"second_thread", 0xC0000005, "Error:Crash: EXCEPTION_ACCESS_VIOLATION (writing address 0x0)"},
    {"host_filter_before", 42, "Error:Crash: EXCEPTION_ACCESS_VIOLATION (writing address 0x0)"},
    {"uncaught_exception", 3, "Error:Uncaught exception: disk full", false},
    {"removed_handler", 0xC0000005, nullptr},
    // A host's SIGABRT handler from before ours recovers with longjmp; the
    // next crash is logged at once.
    {"abort_recovered_then_access_violation", 0xC0000005,
     "Error:Crash: EXCEPTION_ACCESS_VIOLATION (writing address 0x0)", true, 2},
    {"abort_recovered_then_access_violation_in_thread", 0xC0000005,
     "Error:Crash: EXCEPTION_ACCESS_VIOLATION (writing address 0x0)", true, 2},
    // A DLL that linked the crash archive is freed: it leaves nothing behind
    // (the child exits with 7 when it checked so).
    {"unloaded_dll", 7, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Kinds, CrashTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

}  // namespace
}  // namespace otrace_test

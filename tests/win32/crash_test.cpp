// Crash capture on Windows: each case runs a child that crashes with the
// handler installed, and checks what it left behind: its exit code, exactly
// one log (or none), the log's first line, the frame lines with their names
// and the module lines, the breadcrumbs newest first, and the line on
// standard error that names the log.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "log_sections.h"
#include "win32_fixture.h"

namespace otrace_test {
namespace {

// Hang guard only: a case normally ends well within a second.
constexpr DWORD kHangGuardMs = 60000;
// What every case must end within: the handler's 10 s bound is never waited
// out.
constexpr ULONGLONG kQuickMs = 8000;

std::string ChildPath(const char* name = OTRACE_CRASH_CHILD) { return ProgramBesideThis(name); }

std::string WorkingDirectory() {
  char cwd[MAX_PATH];
  const DWORD length = GetCurrentDirectoryA(sizeof cwd, cwd);
  return std::string(cwd, length < sizeof cwd ? length : 0);
}

// Where the child's standard error goes: beside the scratch folder's logs.
std::string StderrPath() { return WorkingDirectory() + "\\child-stderr.txt"; }

ChildEnd RunChild(const std::string& arguments, const std::string& program = ChildPath()) {
  return RunProgram(program, arguments, StderrPath(), kHangGuardMs);
}

// The lines of the child's standard error that the handler wrote.
std::vector<std::string> OtraceLines() {
  std::vector<std::string> found;
  for (std::string line : Lines(ReadBytes(StderrPath()))) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("otrace: ", 0) == 0) found.push_back(line);
  }
  return found;
}

std::string Backslashed(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// The frame and module lines of a crash log's message, read back.
struct FrameLine {
  unsigned long first = 0;
  unsigned long count = 1;
  std::string module;  // "" for "?"
  std::string name;    // "" when the line names no function
};

struct CrashLines {
  std::vector<FrameLine> frames;
  bool leftOutLine = false;
  unsigned long leftOut = 0;
  std::map<std::string, std::string> modules;  // path -> identity
  std::vector<std::string> problems;           // lines out of place or of no known form
};

CrashLines ReadCrashLines(const std::vector<std::string>& lines) {
  static const std::regex frame(
      R"(#(\d+)(?:\.\.#(\d+))? 0x[0-9a-f]+ (?:\?|(.+?)\+0x[0-9a-f]+(?: (\S+)\+0x[0-9a-f]+)?)(?: \((\d+) times\))?)");
  static const std::regex leftOut(R"(\.\.\. (\d+) frames? left out \.\.\.)");
  static const std::regex module(R"(Module: (.+) (pdb [0-9A-F]{32}[0-9a-f]+|image [0-9A-F]{8}[0-9a-f]+))");
  CrashLines read;
  size_t at = 0;
  while (at < lines.size() && lines[at].rfind("Thread: ", 0) != 0) ++at;
  unsigned long next = 0;
  for (++at; at < lines.size() && !lines[at].empty(); ++at) {
    const std::string& line = lines[at];
    std::smatch match;
    if (std::regex_match(line, match, frame)) {
      FrameLine f;
      f.first = std::stoul(match[1]);
      if (match[2].matched) f.count = std::stoul(match[2]) - f.first + 1;
      if (match[5].matched && std::stoul(match[5]) != f.count) read.problems.push_back("count: " + line);
      if (!match[2].matched && match[5].matched) read.problems.push_back("run of one: " + line);
      f.module = match[3];
      f.name = match[4];
      if (f.first != next || !read.modules.empty()) read.problems.push_back("out of place: " + line);
      next = f.first + f.count;
      read.frames.push_back(f);
    } else if (std::regex_match(line, match, leftOut)) {
      if (read.leftOutLine || !read.modules.empty()) read.problems.push_back("out of place: " + line);
      read.leftOutLine = true;
      read.leftOut = std::stoul(match[1]);
      next += read.leftOut;
    } else if (std::regex_match(line, match, module)) {
      if (read.modules.count(match[1]) != 0) read.problems.push_back("twice: " + line);
      read.modules[match[1]] = match[2];
    } else {
      read.problems.push_back("unknown: " + line);
    }
  }
  for (const FrameLine& f : read.frames) {
    if (!f.module.empty() && read.modules.count(f.module) == 0) read.problems.push_back("no module line: " + f.module);
  }
  return read;
}

// A name as the log spells it: the expected one, or a copy of it that the
// compiler specialised ("<name>.isra.0").
bool NameIs(const std::string& name, const std::string& expected) {
  return name == expected || name.rfind(expected + ".", 0) == 0;
}

uint32_t U32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  if (at + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// The identity that symbol servers file an image's debug information
// under, read from the file on disk: its CodeView record's GUID and age,
// else its link time and size.
std::string FileIdentity(const std::string& path) {
  const std::string bytes = ReadBytes(path);
  const uint32_t nt = U32(bytes, 0x3c);
  const uint32_t optional = nt + 24;
  const bool wide = bytes.size() > optional + 2 && static_cast<unsigned char>(bytes[optional + 1]) == 0x02;
  const uint32_t sections = nt + 24 + (static_cast<unsigned char>(bytes[nt + 20]) | bytes[nt + 21] << 8);
  const unsigned sectionCount = static_cast<unsigned char>(bytes[nt + 6]) | bytes[nt + 7] << 8;
  const uint32_t debugRva = U32(bytes, optional + (wide ? 112 : 96) + 6 * 8);
  const uint32_t debugSize = U32(bytes, optional + (wide ? 112 : 96) + 6 * 8 + 4);
  for (unsigned s = 0; s < sectionCount && debugRva != 0; ++s) {
    const uint32_t header = sections + s * 40;
    const uint32_t start = U32(bytes, header + 12);
    const uint32_t size = U32(bytes, header + 16);
    if (debugRva < start || debugRva >= start + size) continue;
    const uint32_t directory = U32(bytes, header + 20) + (debugRva - start);
    for (uint32_t entry = directory; entry + 28 <= directory + debugSize; entry += 28) {
      const uint32_t record = U32(bytes, entry + 24);
      if (U32(bytes, entry + 12) != 2 || bytes.compare(record, 4, "RSDS") != 0) continue;
      char text[64];
      const auto byte = [&](uint32_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[record + i])); };
      std::snprintf(text, sizeof text, "pdb %08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X%x",
                    static_cast<unsigned>(U32(bytes, record + 4)), byte(8) | byte(9) << 8, byte(10) | byte(11) << 8,
                    byte(12), byte(13), byte(14), byte(15), byte(16), byte(17), byte(18), byte(19),
                    static_cast<unsigned>(U32(bytes, record + 20)));
      return text;
    }
  }
  char text[32];
  std::snprintf(text, sizeof text, "image %08X%x", static_cast<unsigned>(U32(bytes, nt + 8)),
                static_cast<unsigned>(U32(bytes, optional + 56)));
  return text;
}

struct CrashCase {
  const char* name;
  DWORD exitCode;
  const char* firstLine;  // the crash log's first line starts with it; nullptr: no log
  bool frames = true;
  int logs = 1;  // logs written: the breadcrumbs are in the first, the crash in the last
  // The functions of the first frame lines, as the symbol tables spell them.
  const char* names[2] = {nullptr, nullptr};
  // A recursion deep enough for a run line; and one too deep to keep whole,
  // so that frames are left out between the crash site and main.
  bool run = false;
  bool leftOut = false;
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
  std::vector<std::string> trace;
  bool inTrace = false;
  for (const std::string& line : Lines(ReadFile(LogName(1)))) {
    if (inTrace) trace.push_back(line);
    if (line == "Function trace:") inTrace = true;
  }
  EXPECT_EQ(trace, (std::vector<std::string>{c.name, "step_one", "main"})) << text;
  if (c.frames) {
    const CrashLines read = ReadCrashLines(lines);
    EXPECT_TRUE(read.problems.empty()) << ::testing::PrintToString(read.problems) << "\n" << text;
    ASSERT_FALSE(read.frames.empty()) << text;
    EXPECT_LE(read.frames.size() + read.leftOutLine, 40u) << text;
    // The child's own module line, with the identity its file holds.
    EXPECT_EQ(read.modules.count(ChildPath()), 1u) << text;
    if (read.modules.count(ChildPath()) != 0) {
      EXPECT_EQ(read.modules.at(ChildPath()), FileIdentity(ChildPath()));
    }
    for (size_t i = 0; i < 2 && c.names[i] != nullptr; ++i) {
      ASSERT_LT(i, read.frames.size()) << text;
      EXPECT_TRUE(NameIs(read.frames[i].name, c.names[i])) << c.names[i] << "\n" << text;
    }
    // main, and the frames of the thread's start beyond it, close the log.
    bool main = false;
    for (size_t i = read.frames.size() >= 6 ? read.frames.size() - 6 : 0; i < read.frames.size(); ++i) {
      main = main || read.frames[i].name == "main";
    }
    if (std::string(c.name).find("thread") == std::string::npos) {
      EXPECT_TRUE(main) << text;
    }
    if (c.run) {
      bool longRun = false;
      for (const FrameLine& f : read.frames) longRun = longRun || f.count >= 100;
      EXPECT_TRUE(longRun) << text;
    }
    EXPECT_EQ(read.leftOutLine, c.leftOut) << text;

    // One line on standard error per crash logged, naming the file written.
    const std::vector<std::string> said = OtraceLines();
    ASSERT_EQ(said.size(), static_cast<size_t>(c.logs)) << ReadBytes(StderrPath());
    EXPECT_EQ(said.back(), "otrace: crash log written to " + WorkingDirectory() + "\\" + Backslashed(LogName(c.logs)));
  }
  if (std::string(c.name) == "host_filter_before") {
    EXPECT_EQ(ReadBytes("host.txt"), "0xC0000005 after the log, last error 0x20000042\n");
  }
}

const CrashCase kCases[] = {
    {"access_violation", 0xC0000005, "Error:Crash: EXCEPTION_ACCESS_VIOLATION (writing address 0x0)", true, 1,
     {"_ZN12_GLOBAL__N_19NullWriteEv", "main"}},
    {"divide_by_zero", 0xC0000094, "Error:Crash: EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {"illegal_instruction", 0xC000001D, "Error:Crash: EXCEPTION_ILLEGAL_INSTRUCTION"},
    {"stack_overflow", 0xC00000FD, "Error:Crash: EXCEPTION_STACK_OVERFLOW", true, 1,
     {"_ZN12_GLOBAL__N_17RecurseEi", "_ZN12_GLOBAL__N_17RecurseEi"}, true},
    {"deep_recursion", 0xC0000005, "Error:Crash: EXCEPTION_ACCESS_VIOLATION (writing address 0x0)", true, 1,
     {"_ZN12_GLOBAL__N_19NullWriteEv", "_ZN12_GLOBAL__N_111DeepRecurseEi"}, true, true},
    {"abort", 3, "Error:Crash: SIGABRT"},
    {"second_thread", 0xC0000005, "Error:Crash: EXCEPTION_ACCESS_VIOLATION (writing address 0x0)", true, 1,
     {"_ZN12_GLOBAL__N_19NullWriteEv", "_ZN12_GLOBAL__N_114CrashingThreadEPv"}},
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

// A stack overflow is logged on the thread that overflowed, as every other
// crash is: over otrace_mt.dll its breadcrumbs are the log's own trace, and
// the other threads' follow in sections of their own; over otrace.dll the
// one trace holds them all. Raised by the host (RaiseException) or real,
// on the main thread or another.
struct OverflowCase {
  const char* kind;
  bool mt;
};

void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.kind << (c.mt ? " over otrace_mt.dll" : ""); }

class CrashOverflowTest : public ::testing::TestWithParam<OverflowCase> {
 protected:
  ScratchFolder scratch_;
};

TEST_P(CrashOverflowTest, IsLoggedOnTheThreadThatOverflowed) {
  const OverflowCase& c = GetParam();
  const std::string kind = c.kind;
  const bool inThread = kind.find("_in_thread") != std::string::npos;
  const bool raised = kind.rfind("raised_", 0) == 0;
  const ChildEnd end = RunChild(kind, ChildPath(c.mt ? OTRACE_CRASH_CHILD_MT : OTRACE_CRASH_CHILD));
  ASSERT_TRUE(end.started);
  ASSERT_FALSE(end.hung) << "the child was still running after " << kHangGuardMs << " ms";
  EXPECT_EQ(end.exitCode, 0xC00000FDu) << std::hex << "0x" << end.exitCode;
  EXPECT_LT(end.ms, kQuickMs) << "took " << end.ms << " ms";
  ASSERT_EQ(ListFolder("errorlogs"), (std::vector<std::string>{"errorlog00001.txt"}));
  const std::string text = ReadFile(LogName(1));
  const std::vector<std::string> lines = Lines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Error:Crash: EXCEPTION_STACK_OVERFLOW") << text;

  // The thread named in the message is the one that overflowed.
  std::string thread;
  for (const std::string& line : lines) {
    if (line.rfind("Thread: ", 0) == 0) thread = line.substr(8);
  }
  const ParsedLog trace = Parse(text);
  EXPECT_TRUE(trace.whole) << text;
  const std::vector<std::string> mainTrace{kind, "step_one", "main"};
  if (!inThread) {
    EXPECT_EQ(trace.own, mainTrace) << text;
    EXPECT_TRUE(trace.others.empty()) << text;
  } else if (c.mt) {
    EXPECT_EQ(trace.own, (std::vector<std::string>{"thread_id " + thread, "thread_start"})) << text;
    ASSERT_EQ(trace.order.size(), 1u) << text;
    EXPECT_NE(std::to_string(trace.order[0]), thread) << text;
    EXPECT_EQ(trace.others.at(trace.order[0]), mainTrace) << text;
  } else {
    EXPECT_EQ(trace.own, (std::vector<std::string>{"thread_id " + thread, "thread_start", kind, "step_one", "main"}))
        << text;
    EXPECT_TRUE(trace.others.empty()) << text;
  }

  const CrashLines read = ReadCrashLines(lines);
  EXPECT_TRUE(read.problems.empty()) << ::testing::PrintToString(read.problems) << "\n" << text;
  ASSERT_FALSE(read.frames.empty()) << text;
  EXPECT_LE(read.frames.size() + read.leftOutLine, 40u) << text;
  if (!raised) {
    EXPECT_TRUE(NameIs(read.frames[0].name, "_ZN12_GLOBAL__N_17RecurseEi")) << text;
  }
  bool caller = false;
  for (const FrameLine& f : read.frames) {
    caller = caller || f.name == (inThread ? (raised ? "_ZN12_GLOBAL__N_113RaisingThreadEPv"
                                                      : "_ZN12_GLOBAL__N_117OverflowingThreadEPv")
                                           : "main");
  }
  EXPECT_TRUE(caller) << text;
  EXPECT_EQ(OtraceLines(),
            (std::vector<std::string>{"otrace: crash log written to " + WorkingDirectory() + "\\" +
                                      Backslashed(LogName(1))}));
}

const OverflowCase kOverflowCases[] = {
    {"stack_overflow", false},
    {"stack_overflow", true},
    {"raised_stack_overflow", false},
    {"raised_stack_overflow", true},
    {"stack_overflow_in_thread", false},
    {"stack_overflow_in_thread", true},
    {"raised_stack_overflow_in_thread", false},
    {"raised_stack_overflow_in_thread", true},
};

INSTANTIATE_TEST_SUITE_P(Kinds, CrashOverflowTest, ::testing::ValuesIn(kOverflowCases),
                         [](const ::testing::TestParamInfo<OverflowCase>& info) {
                           return std::string(info.param.kind) + (info.param.mt ? "_mt" : "");
                         });

// The host's filter (or SIGABRT handler) from before ours runs after the
// log, once, with the last-error value that the crashing code set just
// before its fault: a stack overflow as every other exception, on the
// main thread or another, real or raised by the host. An overflowed
// thread cannot go on, so whatever that filter returns the process ends
// with the overflow's code, unless the filter ended it itself. The turn
// is given back while the filter runs, so a crash of another thread
// meanwhile is logged at once, and calls the filter in its turn; but the
// handler's one stack, which that filter runs on, is not: an overflow of
// another thread meanwhile waits for it.
struct HostCase {
  const char* kind;  // "filter_<end>_<crash>", or "abort_noted"
  DWORD exitCode;
  const char* crash;  // the first log's first line, after "Error:Crash: "
  // What the host's filter or handler saw, call by call.
  std::vector<std::string> seen;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.kind; }

class CrashEarlierHandlerTest : public ::testing::TestWithParam<HostCase> {
 protected:
  ScratchFolder scratch_;
};

TEST_P(CrashEarlierHandlerTest, RunsOnceAfterTheLogWithTheLastErrorOfTheCrash) {
  const HostCase& c = GetParam();
  const ChildEnd end = RunChild(c.kind);
  ASSERT_TRUE(end.started);
  ASSERT_FALSE(end.hung) << "the child was still running after " << kHangGuardMs << " ms";
  EXPECT_EQ(end.exitCode, c.exitCode) << std::hex << "0x" << end.exitCode;
  EXPECT_LT(end.ms, kQuickMs) << "took " << end.ms << " ms";
  std::vector<std::string> logs;
  std::vector<std::string> said;
  std::string notes;
  for (size_t n = 1; n <= c.seen.size(); ++n) {
    logs.push_back(LogName(static_cast<int>(n)).substr(std::string("errorlogs/").size()));
    said.push_back("otrace: crash log written to " + WorkingDirectory() + "\\" +
                   Backslashed(LogName(static_cast<int>(n))));
    notes += c.seen[n - 1] + " after the log, last error 0x20000042\n";
  }
  ASSERT_EQ(ListFolder("errorlogs"), logs);
  const std::string text = ReadFile(LogName(1));
  EXPECT_EQ(text.rfind(std::string("Error:Crash: ") + c.crash + "\n", 0), 0u) << text;
  EXPECT_EQ(ReadBytes("host.txt"), notes);
  EXPECT_EQ(OtraceLines(), said);
}

const HostCase kHostCases[] = {
    {"filter_search_access_violation", 0xC0000005, "EXCEPTION_ACCESS_VIOLATION (writing address 0x0)", {"0xC0000005"}},
    {"filter_search_stack_overflow", 0xC00000FD, "EXCEPTION_STACK_OVERFLOW", {"0xC00000FD"}},
    {"filter_execute_stack_overflow", 0xC00000FD, "EXCEPTION_STACK_OVERFLOW", {"0xC00000FD"}},
    {"filter_resume_stack_overflow", 0xC00000FD, "EXCEPTION_STACK_OVERFLOW", {"0xC00000FD"}},
    {"filter_exit_stack_overflow", 42, "EXCEPTION_STACK_OVERFLOW", {"0xC00000FD"}},
    {"filter_search_stack_overflow_in_thread", 0xC00000FD, "EXCEPTION_STACK_OVERFLOW", {"0xC00000FD"}},
    {"filter_search_raised_stack_overflow", 0xC00000FD, "EXCEPTION_STACK_OVERFLOW", {"0xC00000FD"}},
    {"filter_execute_raised_stack_overflow", 0xC00000FD, "EXCEPTION_STACK_OVERFLOW", {"0xC00000FD"}},
    {"filter_resume_raised_stack_overflow", 0xC00000FD, "EXCEPTION_STACK_OVERFLOW", {"0xC00000FD"}},
    {"filter_exit_raised_stack_overflow", 42, "EXCEPTION_STACK_OVERFLOW", {"0xC00000FD"}},
    {"filter_search_raised_stack_overflow_in_thread", 0xC00000FD, "EXCEPTION_STACK_OVERFLOW", {"0xC00000FD"}},
    {"filter_crash_thread_stack_overflow", 42, "EXCEPTION_STACK_OVERFLOW", {"0xC00000FD", "0xC0000005"}},
    {"filter_overflow_thread_stack_overflow", 42, "EXCEPTION_STACK_OVERFLOW", {"0xC00000FD"}},
    {"filter_crash_thread_access_violation", 42, "EXCEPTION_ACCESS_VIOLATION (writing address 0x0)",
     {"0xC0000005", "0xC0000005"}},
    {"abort_noted", 3, "SIGABRT", {"SIGABRT"}},
};

INSTANTIATE_TEST_SUITE_P(Kinds, CrashEarlierHandlerTest, ::testing::ValuesIn(kHostCases),
                         [](const ::testing::TestParamInfo<HostCase>& info) { return info.param.kind; });

// The log of a stack overflow that cannot finish (its line on standard
// error blocks on a full pipe) still ends the process within the handler's
// 10 s bound, with the overflow's code, its log written.
TEST(CrashBoundTest, AnOverflowWhoseLogBlocksEndsWithinTheBound) {
  ScratchFolder scratch;
  const ChildEnd end = RunChild("stack_overflow_stderr_blocked");
  ASSERT_TRUE(end.started);
  ASSERT_FALSE(end.hung) << "the child was still running after " << kHangGuardMs << " ms";
  EXPECT_EQ(end.exitCode, 0xC00000FDu) << std::hex << "0x" << end.exitCode;
  EXPECT_GE(end.ms, 9000u);
  EXPECT_LT(end.ms, 30000u);
  ASSERT_EQ(ListFolder("errorlogs"), (std::vector<std::string>{"errorlog00001.txt"}));
  EXPECT_EQ(ReadFile(LogName(1)).rfind("Error:Crash: EXCEPTION_STACK_OVERFLOW\n", 0), 0u);
}

// The host's filter that runs after an overflow's log is the host's own
// work, which the handler's bound does not cut short: the process ends as
// that filter ends it, after the bound.
TEST(CrashBoundTest, TheHostsFilterAfterAnOverflowsLogIsNotCutShort) {
  ScratchFolder scratch;
  const ChildEnd end = RunChild("filter_slow_exit_stack_overflow");
  ASSERT_TRUE(end.started);
  ASSERT_FALSE(end.hung) << "the child was still running after " << kHangGuardMs << " ms";
  EXPECT_EQ(end.exitCode, 42u) << std::hex << "0x" << end.exitCode;
  EXPECT_GE(end.ms, 11000u);
  ASSERT_EQ(ListFolder("errorlogs"), (std::vector<std::string>{"errorlog00001.txt"}));
  EXPECT_EQ(ReadBytes("host.txt"), "0xC00000FD after the log, last error 0x20000042\n");
}

// A program linked with a CodeView record is named by it: the key under
// which symbol servers keep its PDB.
TEST(CrashModuleTest, AProgramWithACodeViewRecordIsNamedByIt) {
  ScratchFolder scratch;
  const std::string program = ChildPath(OTRACE_CRASH_CHILD_PDB);
  const std::string identity = FileIdentity(program);
  ASSERT_EQ(identity.rfind("pdb ", 0), 0u) << identity;
  const ChildEnd end = RunChild("access_violation", program);
  EXPECT_EQ(end.exitCode, 0xC0000005u) << std::hex << end.exitCode;
  const std::string text = ReadFile(LogName(1));
  const CrashLines read = ReadCrashLines(Lines(text));
  EXPECT_TRUE(read.problems.empty()) << ::testing::PrintToString(read.problems) << "\n" << text;
  ASSERT_EQ(read.modules.count(program), 1u) << text;
  EXPECT_EQ(read.modules.at(program), identity) << text;
}

// OInstallCrashHandlerIn: the child installs in a folder named relative to
// the scratch folder, then crashes with the working directory moved to
// "elsewhere".
class CrashFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeFolder("elsewhere");
    scratch = WorkingDirectory();
  }

  ChildEnd Crash(const std::string& kind, const std::string& folder) {
    const ChildEnd end = RunChild(kind + " " + folder);
    EXPECT_TRUE(end.started && !end.hung);
    EXPECT_TRUE(ListFolder("errorlogs").empty());
    EXPECT_TRUE(ListFolder("elsewhere/errorlogs").empty());
    return end;
  }

  ScratchFolder scratch_;
  std::string scratch;
};

// The crash log takes the next number in the folder's own errorlogs, and
// the line on standard error names that file.
TEST_F(CrashFolderTest, LogGoesToTheFolderWhateverTheWorkingDirectory) {
  MakeFolder("crashes");
  MakeFolder("crashes/errorlogs");
  WriteFile("crashes/errorlogs/errorlog00001.txt", "old 1");
  WriteFile("crashes/errorlogs/errorlog00002.txt", "old 2");
  const ChildEnd end = Crash("folder", "crashes");
  EXPECT_EQ(end.exitCode, 0xC0000005u) << std::hex << end.exitCode;
  EXPECT_EQ(ListFolder("crashes/errorlogs"),
            (std::vector<std::string>{"errorlog00001.txt", "errorlog00002.txt", "errorlog00003.txt"}));
  EXPECT_EQ(ReadFile("crashes/errorlogs/errorlog00003.txt").rfind("Error:Crash: EXCEPTION_ACCESS_VIOLATION", 0), 0u);
  EXPECT_EQ(ReadBytes("crashes/errorlogs/errorlog00002.txt"), "old 2");
  EXPECT_EQ(OtraceLines(), (std::vector<std::string>{"otrace: crash log written to " + scratch +
                                                     "\\crashes\\errorlogs\\errorlog00003.txt"}));
}

// A folder that is missing is made at install; the working directory is
// back where the host left it before the host's filter from before runs.
TEST_F(CrashFolderTest, FolderIsMadeAndTheWorkingDirectoryPutBackBeforeTheHostsFilter) {
  const ChildEnd end = Crash("folder_host_filter", "made");
  EXPECT_EQ(end.exitCode, 42u);
  EXPECT_EQ(ListFolder("made/errorlogs"), (std::vector<std::string>{"errorlog00001.txt"}));
  EXPECT_EQ(ReadBytes("elsewhere/host.txt"), scratch + "\\elsewhere");
  EXPECT_EQ(OtraceLines(),
            (std::vector<std::string>{"otrace: crash log written to " + scratch + "\\made\\errorlogs\\errorlog00001.txt"}));
}

// A later install with another folder switches to it.
TEST_F(CrashFolderTest, ALaterFolderReplacesTheFirst) {
  const ChildEnd end = Crash("folder_switched", "second");
  EXPECT_EQ(end.exitCode, 0xC0000005u) << std::hex << end.exitCode;
  EXPECT_TRUE(Exists("first"));
  EXPECT_TRUE(ListFolder("first/errorlogs").empty());
  EXPECT_EQ(ListFolder("second/errorlogs"), (std::vector<std::string>{"errorlog00001.txt"}));
}

// Where no log can be written, the line says where it was tried.
TEST_F(CrashFolderTest, NoLogSaysWhereItWasTried) {
  MakeFolder("blocked");
  WriteFile("blocked/errorlogs", "a file where the folder would be");
  const ChildEnd end = Crash("folder", "blocked");
  EXPECT_EQ(end.exitCode, 0xC0000005u) << std::hex << end.exitCode;
  EXPECT_EQ(OtraceLines(), (std::vector<std::string>{"otrace: no crash log could be written in " + scratch +
                                                     "\\blocked\\errorlogs"}));
}

// NULL and "" are refused with -1, and nothing is installed.
TEST_F(CrashFolderTest, NoFolderIsRefused) {
  const ChildEnd end = RunChild("refused_folder");
  EXPECT_EQ(end.exitCode, 7u);
}

}  // namespace
}  // namespace otrace_test

// Error log numbering, clearing, failures and several writers at once.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"

namespace otrace_test {
namespace {

using ErrorLogTest = OtraceTest;

struct NumberingCase {
  const char* label;
  std::vector<int> existing;
  std::vector<std::string> otherFiles;  // non-log names placed in the folder
  int first;
  int second;
  std::vector<std::string> remaining;  // names left before the new logs
};

void PrintTo(const NumberingCase& c, std::ostream* os) { *os << c.label; }

class Numbering : public OtraceTest, public ::testing::WithParamInterface<NumberingCase> {};

std::vector<std::string> Names(const std::vector<int>& numbers) {
  std::vector<std::string> names;
  for (int number : numbers) names.push_back(LogName(number).substr(sizeof "errorlogs/" - 1));
  return names;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> numbers;
  for (int n = from; n <= to; ++n) numbers.push_back(n);
  return numbers;
}

TEST_P(Numbering, FirstLogScansLaterLogsCountOnAndNothingIsOverwritten) {
  const NumberingCase& c = GetParam();
  if (!c.existing.empty() || !c.otherFiles.empty()) MakeLogs(c.existing);
  for (const std::string& name : c.otherFiles) WriteFile("errorlogs/" + name, "keep");

  lib_.LogFunctionTrace("one", nullptr);
  lib_.Errr("first");
  lib_.LogFunctionTrace("two", nullptr);
  lib_.Errr("second");

  EXPECT_EQ(ReadFile(LogName(c.first)), ExpectedLog("first", {"one"}));
  EXPECT_EQ(ReadFile(LogName(c.second)), ExpectedLog("second", {"two"}));
  std::set<std::string> expected(c.remaining.begin(), c.remaining.end());
  for (const std::string& name : Names({c.first, c.second})) expected.insert(name);
  const std::vector<std::string> listed = ListFolder("errorlogs");
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  for (int number : c.existing) {
    if (number != c.first && number != c.second && Exists(LogName(number))) {
      EXPECT_EQ(ReadFile(LogName(number)), "old " + std::to_string(number)) << number;
    }
  }
}

const std::vector<std::string> kAll1To31 = Names(Range(1, 31));

INSTANTIATE_TEST_SUITE_P(
    Folders, Numbering,
    ::testing::Values(
        NumberingCase{"NoFolder", {}, {}, 1, 2, {}},
        NumberingCase{"Files1To3", {1, 2, 3}, {}, 4, 5, Names({1, 2, 3})},
        NumberingCase{"Files1And2And4", {1, 2, 4}, {}, 3, 5, Names({1, 2, 4})},
        NumberingCase{"Files1To31", Range(1, 31), {}, 32, 33, Names(Range(1, 31))},
        NumberingCase{"Files1To32Rotate", Range(1, 32), {"notes.txt", "keep.dat", "upper.TXT"}, 1, 2,
                      {"keep.dat", "upper.TXT"}},
        NumberingCase{"HigherNumbersIgnored", {1, 7}, {}, 2, 3, Names({1, 7})}),
    [](const ::testing::TestParamInfo<NumberingCase>& info) { return std::string(info.param.label); });

TEST_F(ErrorLogTest, ClearingWithoutFolderCreatesNothing) {
  lib_.ClearErrorLog();
  EXPECT_TRUE(ListFolder(".").empty());
}

TEST_F(ErrorLogTest, ClearingDeletesTxtEntriesSkipsFoldersAndRestartsNumbering) {
  MakeLogs({1, 2});
  lib_.Errr("x");  // number 3
  WriteFile("errorlogs/a.txt", "");
  WriteFile("errorlogs/.txt", "");
  WriteFile("errorlogs/z.txt", "");
  WriteFile("errorlogs/keep.log", "");
  WriteFile("errorlogs/txt", "");
  MakeFolder("errorlogs/x.txt");

  lib_.ClearErrorLog();
  EXPECT_EQ(ListFolder("errorlogs"), (std::vector<std::string>{"keep.log", "txt", "x.txt"}));

  lib_.Errr("after");
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("after", {}));
}

TEST_F(ErrorLogTest, ClearingLeavesTheTraceAlone) {
  lib_.LogFunctionTrace("kept", nullptr);
  lib_.ClearErrorLog();
  lib_.Errr("e");
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("e", {"kept"}));
}

TEST_F(ErrorLogTest, FolderThatIsAFileWritesNothingKeepsTraceAndUsesUpTheNumber) {
  WriteFile("errorlogs", "not a folder");
  lib_.LogFunctionTrace("pending", nullptr);
  lib_.Errr("lost");
  EXPECT_EQ(ReadFile("errorlogs"), "not a folder");

  ASSERT_EQ(unlink("errorlogs"), 0);
  lib_.Errr("kept");
  EXPECT_FALSE(Exists(LogName(1)));
  EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("kept", {"pending"}));
}

TEST_F(ErrorLogTest, SymbolicLinkAtALogNameIsNeverWrittenThrough) {
  MakeFolder("errorlogs");
  ASSERT_EQ(symlink("../target.txt", LogName(1).c_str()), 0);  // dangling
  WriteFile("existing.txt", "untouched");
  ASSERT_EQ(symlink("../existing.txt", LogName(2).c_str()), 0);

  lib_.Errr("a");
  EXPECT_FALSE(Exists("target.txt"));
  EXPECT_EQ(ReadFile("existing.txt"), "untouched");
  EXPECT_EQ(ReadFile(LogName(3)), ExpectedLog("a", {}));
}

TEST_F(ErrorLogTest, FifoAtALogNameDoesNotBlock) {
  MakeFolder("errorlogs");
  ASSERT_EQ(mkfifo(LogName(1).c_str(), 0666), 0);
  lib_.Errr("a");
  EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("a", {}));
}

// Processes sharing a folder: every log arrives once, whole, with its trace.
TEST_F(ErrorLogTest, SeveralProcessesNeverOverwriteEachOther) {
  constexpr int kProcesses = 4;
  constexpr int kLogsEach = 8;  // 32 in all, so no first scan can rotate
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      char byte;
      (void)!read(gate[0], &byte, 1);  // returns when the parent closes the pipe
      for (int i = 0; i < kLogsEach; ++i) {
        const std::string tag = "p" + std::to_string(p) + "l" + std::to_string(i);
        lib_.LogFunctionTrace("crumb-", tag.c_str());
        lib_.Errr("log %s", tag.c_str());
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::set<std::string> expected;
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kLogsEach; ++i) {
      const std::string tag = "p" + std::to_string(p) + "l" + std::to_string(i);
      expected.insert(ExpectedLog("log " + tag, {"crumb-" + tag}));
    }
  }
  std::multiset<std::string> found;
  for (const std::string& name : ListFolder("errorlogs")) found.insert(ReadFile("errorlogs/" + name));
  EXPECT_EQ(found.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
}

}  // namespace
}  // namespace otrace_test

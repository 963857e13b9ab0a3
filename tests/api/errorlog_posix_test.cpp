// Error logs against what only POSIX systems have: case-sensitive names,
// symbolic links, FIFOs, and processes forked to write at once.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "fixture.h"

namespace otrace_test {
namespace {

using ErrorLogTest = OtraceTest;

TEST_F(ErrorLogTest, ClearingMatchesTheSuffixCaseSensitively) {
  MakeLogs({1});
  WriteFile("errorlogs/upper.TXT", "");
  WriteFile("errorlogs/Mixed.Txt", "");
  lib_.ClearErrorLog();
  EXPECT_EQ(ListFolder("errorlogs"), (std::vector<std::string>{"Mixed.Txt", "upper.TXT"}));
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

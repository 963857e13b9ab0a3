// Error logs against what only POSIX systems have: case-sensitive names,
// symbolic links, FIFOs, and processes forked to write at once.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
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

// "%m" is formatted from the caller's errno, not from whatever the library's
// own calls (a scan's probes of free numbers) left in it.
TEST_F(ErrorLogTest, PercentMShowsTheCallersErrno) {
  errno = EACCES;
  lib_.Errr("open failed: %m");
  lib_.ClearErrorLog();
  errno = EROFS;
  lib_.Errr("then: %m");
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog(std::string("then: ") + strerror(EROFS), {}));
  EXPECT_EQ(errno, EROFS);
}

// A format that fails part way keeps what came before the failure, as a
// stream would, and the log goes on with the trace. Long prefixes take the
// stream path and keep theirs too.
struct FailedFormatCase {
  const char* label;
  std::size_t prefixLength;
  const char* tail;  // the part that fails
  const char* kept;  // what is left of it
};

void PrintTo(const FailedFormatCase& c, std::ostream* os) { *os << c.label; }

class FailedFormat : public OtraceTest, public ::testing::WithParamInterface<FailedFormatCase> {};

TEST_P(FailedFormat, KeepsThePrefix) {
  const FailedFormatCase& c = GetParam();
  const std::string prefix(c.prefixLength, 'p');
  const std::string format = prefix + c.tail;
  static const wchar_t kEuro[] = {L'a', 0x20AC, 0};  // not convertible in the "C" locale
  lib_.LogFunctionTrace("crumb", nullptr);
  lib_.Errr(format.c_str(), kEuro);
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog(prefix + c.kept, {"crumb"}));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FailedFormat,
    ::testing::Values(FailedFormatCase{"LonePercent", 3, "abc%", "abc"},
                      FailedFormatCase{"WideCharacter", 0, "pre %ls post", "pre "},
                      FailedFormatCase{"LongPrefixLonePercent", 30000, "abc%", "abc"},
                      FailedFormatCase{"PrefixFillsTheBuffer", 24570, "%ls", ""}),
    [](const ::testing::TestParamInfo<FailedFormatCase>& info) { return std::string(info.param.label); });

// A write cut short by a file size limit ends the log: what fitted stays,
// nothing more is tried, and the retry that would raise SIGXFSZ (and kill
// the host at its default action) is never made.
TEST_F(ErrorLogTest, FileSizeLimitCutsTheLogAndTheHostRunsOn) {
  const std::string message(300, 'm');
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit limit{100, 100};
    if (signal(SIGXFSZ, SIG_DFL) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    lib_.LogFunctionTrace("cut", nullptr);
    lib_.Errr("%s", message.c_str());
    lib_.Errr("small");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog(message, {"cut"}).substr(0, 100));
  EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("small", {}));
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

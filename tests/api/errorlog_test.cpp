// Error log numbering, clearing and failures, the same on every platform.
#include <cerrno>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"

namespace otrace_test {
namespace {

using ErrorLogTest = OtraceTest;

// One starting state of the log folder and the numbers that the next two logs must get.
// `remaining` leaves out those two logs' own names, which the test adds itself.
struct NumberingCase {
  const char* label;
  std::vector<int> existing;
  std::vector<std::string> otherFiles;  // non-log names placed in the folder
  int first;
  int second;
  std::vector<std::string> remaining;  // names left before the new logs
};

// GoogleTest finds this overload by argument type and prints the label in place of the struct's
// raw bytes.
void PrintTo(const NumberingCase& c, std::ostream* os) { *os << c.label; }

class Numbering : public OtraceTest, public ::testing::WithParamInterface<NumberingCase> {};

// ListFolder gives bare names, so the folder part is cut off: sizeof counts the NUL, hence the -
// 1, which leaves the 10 characters of "errorlogs/" to skip.
std::vector<std::string> Names(const std::vector<int>& numbers) {
  std::vector<std::string> names;
  for (int number : numbers) names.push_back(LogName(number).substr(sizeof "errorlogs/" - 1));
  return names;
}

// Both ends are included: Range(1, 31) holds 31 numbers.
std::vector<int> Range(int from, int to) {
  std::vector<int> numbers;
  for (int n = from; n <= to; ++n) numbers.push_back(n);
  return numbers;
}

TEST_P(Numbering, FirstLogScansLaterLogsCountOnAndNothingIsOverwritten) {
  const NumberingCase& c = GetParam();
  // With nothing to place, the folder is not made at all, so NoFolder also checks that the first
  // log creates it.
  if (!c.existing.empty() || !c.otherFiles.empty()) MakeLogs(c.existing);
  for (const std::string& name : c.otherFiles) WriteFile("errorlogs/" + name, "keep");

  lib_.LogFunctionTrace("one", nullptr);
  lib_.Errr("first");
  lib_.LogFunctionTrace("two", nullptr);
  lib_.Errr("second");

  EXPECT_EQ(ReadFile(LogName(c.first)), ExpectedLog("first", {"one"}));
  EXPECT_EQ(ReadFile(LogName(c.second)), ExpectedLog("second", {"two"}));
  // The whole listing is compared, as sets, so a stray file fails the test as much as a missing
  // one does.
  std::set<std::string> expected(c.remaining.begin(), c.remaining.end());
  for (const std::string& name : Names({c.first, c.second})) expected.insert(name);
  const std::vector<std::string> listed = ListFolder("errorlogs");
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  for (int number : c.existing) {
    // After a rotation, numbers 1 and 2 hold new logs and the rest are gone, so neither can show
    // the old text. A file deleted wrongly has already failed the listing check above.
    if (number != c.first && number != c.second && Exists(LogName(number))) {
      EXPECT_EQ(ReadFile(LogName(number)), "old " + std::to_string(number)) << number;
    }
  }
}

// The first log takes the lowest free number from 1 to 32, and the second counts on from it, past
// taken ones: with 1, 2 and 4 present, the first gets 3, the second finds 4 taken and gets 5. With
// all 32 present, the .txt files are cleared, notes.txt among them, and numbering restarts at 1.
INSTANTIATE_TEST_SUITE_P(
    Folders, Numbering,
    ::testing::Values(
        NumberingCase{"NoFolder", {}, {}, 1, 2, {}},
        NumberingCase{"Files1To3", {1, 2, 3}, {}, 4, 5, Names({1, 2, 3})},
        NumberingCase{"Files1And2And4", {1, 2, 4}, {}, 3, 5, Names({1, 2, 4})},
        NumberingCase{"Files1To31", Range(1, 31), {}, 32, 33, Names(Range(1, 31))},
        NumberingCase{"Files1To32Rotate", Range(1, 32), {"notes.txt", "keep.dat"}, 1, 2, {"keep.dat"}},
        NumberingCase{"HigherNumbersIgnored", {1, 7}, {}, 2, 3, Names({1, 7})}),
    [](const ::testing::TestParamInfo<NumberingCase>& info) { return std::string(info.param.label); });

TEST_F(ErrorLogTest, ClearingWithoutFolderCreatesNothing) {
  lib_.ClearErrorLog();
  EXPECT_TRUE(ListFolder(".").empty());
}

TEST_F(ErrorLogTest, ClearingDeletesTxtEntriesSkipsFoldersAndRestartsNumbering) {
  MakeLogs({1, 2});
  lib_.Errr("x");  // number 3
  // Only a name that ends in .txt goes, the bare ".txt" included; "txt" lacks the dot, and the
  // last two carry the suffix before their end.
  for (const char* name : {"a.txt", ".txt", "z.txt", "keep.log", "txt", "long.txtx", "a.txt.bak"}) {
    WriteFile(std::string("errorlogs/") + name, "");
  }
  // Its name matches, but a folder must survive the clearing.
  MakeFolder("errorlogs/x.txt");

  lib_.ClearErrorLog();
  EXPECT_EQ(ListFolder("errorlogs"), (std::vector<std::string>{"a.txt.bak", "keep.log", "long.txtx", "txt", "x.txt"}));

  // The count stood at 3 before the clearing; the next log is number 1 again.
  lib_.Errr("after");
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("after", {}));
}

TEST_F(ErrorLogTest, ClearingLeavesTheTraceAlone) {
  lib_.LogFunctionTrace("kept", nullptr);
  lib_.ClearErrorLog();
  lib_.Errr("e");
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("e", {"kept"}));
}

// The failed log takes number 1 without creating it, so the next one is number 2. Its breadcrumb
// stays in the ring and comes out with the first log that can be written.
TEST_F(ErrorLogTest, FolderThatIsAFileWritesNothingKeepsTraceAndUsesUpTheNumber) {
  WriteFile("errorlogs", "not a folder");
  lib_.LogFunctionTrace("pending", nullptr);
  lib_.Errr("lost");
  EXPECT_EQ(ReadFile("errorlogs"), "not a folder");

  RemoveFile("errorlogs");
  lib_.Errr("kept");
  EXPECT_FALSE(Exists(LogName(1)));
  EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("kept", {"pending"}));
}

TEST_F(ErrorLogTest, FolderAtALogNameIsSkipped) {
  MakeFolder("errorlogs");
  MakeFolder(LogName(1));
  lib_.Errr("a");
  EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("a", {}));
}

// A log gives up after 1000 taken numbers in a row; the numbers tried are
// used up, so the next log starts after them.
struct AttemptCase {
  const char* label;
  int taken;           // numbers 2 to taken + 1 are taken
  int landsAt;         // 0: nothing is created
  // Where the log after the crowded one goes, whether or not that one was created.
  int nextLandsAt;
};

void PrintTo(const AttemptCase& c, std::ostream* os) { *os << c.label; }

class CreateAttempts : public OtraceTest, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(CreateAttempts, GiveUpAfterAThousandTakenNumbers) {
  const AttemptCase& c = GetParam();
  lib_.Errr("first");  // number 1: later logs count on without scanning
  // With 999 taken, numbers 2 to 1000 fail and the thousandth try creates 1001. With 1000 taken,
  // the tries end at 1001 with nothing created, and the next log starts at 1002.
  for (int n = 2; n <= c.taken + 1; ++n) WriteFile(LogName(n), "taken");
  lib_.LogFunctionTrace("pending", nullptr);
  lib_.Errr("crowded");
  lib_.Errr("next");
  if (c.landsAt != 0) {
    EXPECT_EQ(ReadFile(LogName(c.landsAt)), ExpectedLog("crowded", {"pending"}));
    EXPECT_EQ(ReadFile(LogName(c.nextLandsAt)), ExpectedLog("next", {}));
  } else {
    EXPECT_EQ(ReadFile(LogName(c.nextLandsAt)), ExpectedLog("next", {"pending"}));
  }
  // Besides the taken files there are the first and the next log, and the crowded one if it was
  // created: 1002 files in both cases.
  EXPECT_EQ(ListFolder("errorlogs").size(), static_cast<std::size_t>(c.taken + (c.landsAt != 0 ? 3 : 2)));
}

INSTANTIATE_TEST_SUITE_P(Taken, CreateAttempts,
                         ::testing::Values(AttemptCase{"Taken999", 999, 1001, 1002},
                                           AttemptCase{"Taken1000", 1000, 0, 1002}),
                         [](const ::testing::TestParamInfo<AttemptCase>& info) { return std::string(info.param.label); });

// Every entry point leaves errno as the caller set it, whatever the library's
// own calls did to it: a scan's failed probes, a create, a clearing.
struct ErrnoCase {
  const char* label;
  // Plain function pointers suffice, as the lambdas below capture nothing.
  void (*call)(Library& lib);
};

void PrintTo(const ErrnoCase& c, std::ostream* os) { *os << c.label; }

class CallerErrno : public OtraceTest, public ::testing::WithParamInterface<ErrnoCase> {};

TEST_P(CallerErrno, IsLeftAsTheCallerSetIt) {
  MakeLogs({1, 2});
  // Set after MakeLogs, whose own file calls may change errno. EDOM is a math error that file
  // calls do not report, so a leaked value would differ from it.
  errno = EDOM;
  GetParam().call(lib_);
  EXPECT_EQ(errno, EDOM);
}

INSTANTIATE_TEST_SUITE_P(
    EntryPoints, CallerErrno,
    ::testing::Values(
        ErrnoCase{"FirstLogScans", [](Library& lib) { lib.Errr("x"); }},
        ErrnoCase{"LaterLog",
                  [](Library& lib) {
                    lib.Errr("x");
                    // Set afresh, so that the check covers the second log by itself.
                    errno = EDOM;
                    lib.Errr("y");
                  }},
        ErrnoCase{"LogThatCannotBeCreated",
                  [](Library& lib) {
                    // Clearing deletes the logs made by the test, which leaves the folder empty
                    // for its removal; the plain file put in its place then makes creating a log
                    // fail.
                    lib.ClearErrorLog();
                    RemoveFile("errorlogs");
                    WriteFile("errorlogs", "a file");
                    errno = EDOM;
                    lib.Errr("x");
                  }},
        ErrnoCase{"Clearing", [](Library& lib) { lib.ClearErrorLog(); }},
        ErrnoCase{"ClearingWithoutFolder",
                  [](Library& lib) {
                    lib.ClearErrorLog();
                    RemoveFile("errorlogs");
                    errno = EDOM;
                    lib.ClearErrorLog();
                  }},
        ErrnoCase{"TimeLimitLog", [](Library& lib) { lib.LogFunctionTraceMaxTime("f", 0.0, -1.0); }},
        ErrnoCase{"TimeLimitBreadcrumb", [](Library& lib) { lib.LogFunctionTraceMaxTime("f", 0.0, 1.0); }},
        ErrnoCase{"Breadcrumb", [](Library& lib) { lib.LogFunctionTrace("f", "t"); }},
        ErrnoCase{"Clock", [](Library& lib) { (void)lib.StartFunctionTimer(); }}),
    [](const ::testing::TestParamInfo<ErrnoCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace otrace_test

// Error log numbering, clearing and failures, the same on every platform.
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
  for (const char* name : {"a.txt", ".txt", "z.txt", "keep.log", "txt", "long.txtx", "a.txt.bak"}) {
    WriteFile(std::string("errorlogs/") + name, "");
  }
  MakeFolder("errorlogs/x.txt");

  lib_.ClearErrorLog();
  EXPECT_EQ(ListFolder("errorlogs"), (std::vector<std::string>{"a.txt.bak", "keep.log", "long.txtx", "txt", "x.txt"}));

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

}  // namespace
}  // namespace otrace_test

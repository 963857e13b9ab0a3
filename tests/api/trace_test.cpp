// Breadcrumbs as they come out in error logs: order, capacity, truncation
// and formatting.
#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"

namespace otrace_test {
namespace {

using TraceTest = OtraceTest;

TEST_F(TraceTest, FirstErrorCreatesFolderAndWritesNewestFirstThenDrains) {
  lib_.LogFunctionTrace("A", nullptr);
  lib_.LogFunctionTrace("B", "T");
  lib_.Errr("M");
  // Name and text are joined with nothing between them: "B" and "T" come out as "BT".
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("M", {"BT", "A"}));

  lib_.Errr("again");
  EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("again", {}));
  EXPECT_EQ(ListFolder("errorlogs"), (std::vector<std::string>{"errorlog00001.txt", "errorlog00002.txt"}));
}

TEST_F(TraceTest, ErrorAsFirstCallHasEmptyTrace) {
  lib_.Errr("first");
  EXPECT_EQ(ReadFile(LogName(1)), "Error:first\n\nFunction trace:\n");
}

// oldestKept is the index of the oldest entry that survives: 0 up to 64 recordings, then
// recordings - 64, so 65 gives 1 and 200 gives 136.
struct CapacityCase {
  int recordings;
  int oldestKept;
};

void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.recordings; }

class TraceCapacity : public OtraceTest, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(TraceCapacity, KeepsTheLast64NewestFirst) {
  const CapacityCase c = GetParam();
  for (int i = 0; i < c.recordings; ++i) lib_.LogFunctionTrace(("e" + std::to_string(i)).c_str(), nullptr);
  lib_.Errr("x");
  std::vector<std::string> expected;
  // For 200 recordings this runs from e199 down to e136, which is 64 entries.
  for (int i = c.recordings - 1; i >= c.oldestKept; --i) expected.push_back("e" + std::to_string(i));
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("x", expected));
}

INSTANTIATE_TEST_SUITE_P(Recordings, TraceCapacity,
                         ::testing::Values(CapacityCase{1, 0}, CapacityCase{63, 0}, CapacityCase{64, 0},
                                           CapacityCase{65, 1}, CapacityCase{200, 136}),
                         [](const ::testing::TestParamInfo<CapacityCase>& info) {
                           return "n" + std::to_string(info.param.recordings);
                         });

// After 60 recordings four places are left before the wrap, so n0 to n3 fill them and n4 is the
// first to go round. No "old" entry may follow n0 in the second log, as the first log took them.
TEST_F(TraceTest, RecordingContinuesAfterADrainAcrossTheWrap) {
  for (int i = 0; i < 60; ++i) lib_.LogFunctionTrace("old", nullptr);
  lib_.Errr("one");
  for (int i = 0; i < 10; ++i) lib_.LogFunctionTrace(("n" + std::to_string(i)).c_str(), nullptr);
  lib_.Errr("two");
  std::vector<std::string> expected;
  for (int i = 9; i >= 0; --i) expected.push_back("n" + std::to_string(i));
  EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("two", expected));
}

// The drain leaves the ring's position alone: recording goes on where it
// was, and an empty entry recorded at the wrap still ends the next log's run.
TEST_F(TraceTest, DrainKeepsTheRingPositionAcrossAnEmptyEntryAtTheWrap) {
  // These fill the ring. The empty entry then replaces old0 and "f" replaces old1, so the first
  // log stops after "f" although old63 is still in the ring. "g" replaces old2, and the second log
  // must stop where "f" was taken.
  for (int i = 0; i < 64; ++i) lib_.LogFunctionTrace(("old" + std::to_string(i)).c_str(), nullptr);
  lib_.LogFunctionTrace("", nullptr);
  lib_.LogFunctionTrace("f", nullptr);
  lib_.Errr("one");
  lib_.LogFunctionTrace("g", nullptr);
  lib_.Errr("two");
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("one", {"f"}));
  EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("two", {"g"}));
}

// Every entry length, block boundaries included, comes out whole, and never
// with a byte of the slot's earlier, longer text.
TEST_F(TraceTest, EveryEntryLengthComesOutWhole) {
  // Each round writes two logs, the "older" one and the one checked, so the checked numbers are 2,
  // 4, 6 and 8. The rounds start at lengths 1, 65, 129 and 193; the last has 63 entries, since it
  // stops at 255.
  int number = 0;
  for (int first = 1; first <= 255; first += 64) {
    // Puts 255 '#' characters in every slot, so a shorter entry that is ended wrongly shows some
    // of them.
    for (int i = 0; i < 64; ++i) lib_.LogFunctionTrace(std::string(255, '#').c_str(), nullptr);
    lib_.Errr("older");
    std::vector<std::string> newestFirst;
    for (int length = first; length < first + 64 && length <= 255; ++length) {
      std::string text;
      // The letters depend on both length and position, so neighbouring entries differ from their
      // first character: length 3 gives "def" and length 4 gives "efgh".
      for (int i = 0; i < length; ++i) text += static_cast<char>('a' + (length + i) % 26);
      lib_.LogFunctionTrace(text.c_str(), nullptr);
      newestFirst.insert(newestFirst.begin(), text);
    }
    lib_.Errr("lengths from %d", first);
    number += 2;
    EXPECT_EQ(ReadFile(LogName(number)), ExpectedLog("lengths from " + std::to_string(first), newestFirst));
  }
}

// One call and the entry it must leave. With nullText set, a null pointer is passed and text is
// ignored, which keeps null apart from an empty string.
struct TruncationCase {
  const char* label;
  std::string name;
  bool nullText;
  std::string text;
  std::string stored;
};

void PrintTo(const TruncationCase& c, std::ostream* os) { *os << c.label; }

class TraceTruncation : public OtraceTest, public ::testing::WithParamInterface<TruncationCase> {};

// The limit covers name and text together, and the name goes first: 250 characters of name leave
// room for "abcde", and 255 leave none for the text.
TEST_P(TraceTruncation, KeepsTheFirst255Characters) {
  const TruncationCase& c = GetParam();
  lib_.LogFunctionTrace(c.name.c_str(), c.nullText ? nullptr : c.text.c_str());
  lib_.Errr("m");
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("m", {c.stored}));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, TraceTruncation,
    ::testing::Values(
        TruncationCase{"NullText", "name", true, "", "name"},
        TruncationCase{"EmptyText", "name", false, "", "name"},
        TruncationCase{"NameAndText", "name", false, " text", "name text"},
        TruncationCase{"EmptyNameWithText", "", false, "text", "text"},
        TruncationCase{"Name300", std::string(300, 'n'), true, "", std::string(255, 'n')},
        TruncationCase{"Name255TextDropped", std::string(255, 'n'), false, "t", std::string(255, 'n')},
        TruncationCase{"Name250Text20", std::string(250, 'n'), false, "abcdefghijklmnopqrst",
                       std::string(250, 'n') + "abcde"},
        TruncationCase{"Text300", "n", false, std::string(300, 't'), "n" + std::string(254, 't')}),
    [](const ::testing::TestParamInfo<TruncationCase>& info) { return std::string(info.param.label); });

// "older" appears in neither log. The first stops at the empty entry, and the second does not
// resume behind it, because the newest entry has already been taken.
TEST_F(TraceTest, EmptyEntryEndsTheRunAndOlderEntriesWait) {
  lib_.LogFunctionTrace("older", nullptr);
  lib_.LogFunctionTrace("", nullptr);
  lib_.LogFunctionTrace("newer", nullptr);
  lib_.Errr("1");
  lib_.Errr("2");
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("1", {"newer"}));
  EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("2", {}));
}

TEST_F(TraceTest, MessageIsFormattedButEntriesAreWrittenAsTheyAre) {
  lib_.LogFunctionTrace("100%s%d", "%n%%");
  // Only the message goes through printf formatting, where "%%" becomes one "%". An entry used as
  // a format would make "%s" and "%n" look for arguments that were never passed.
  lib_.Errr("%d-%s-%.2f-%%-%c", 42, "str", 1.5, 'z');
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("42-str-1.50-%-z", {"100%s%d%n%%"}));
}

TEST_F(TraceTest, MessageLineEndsAreTheHostsOwn) {
  lib_.Errr("line\n");
  // Three line ends follow "line": the message's own and the two that the log adds after every
  // message.
  EXPECT_EQ(ReadFile(LogName(1)), "Error:line\n\n\nFunction trace:\n");
}

// Messages around and far past the size that is formatted in one piece come
// out whole, followed by the trace.
class LongMessage : public OtraceTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(LongMessage, IsWrittenWhole) {
  std::string message;
  // A repeating alphabet makes a lost, doubled or misplaced piece of the message easier to see
  // than one repeated letter would.
  for (size_t i = 0; i < GetParam(); ++i) message += static_cast<char>('a' + i % 26);
  lib_.LogFunctionTrace(std::string(255, 'x').c_str(), nullptr);
  lib_.LogFunctionTrace("last", nullptr);
  // Passed through "%s", so the length under test is that of the formatted result, not of the
  // format string.
  lib_.Errr("%s", message.c_str());
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog(message, {"last", std::string(255, 'x')}));
}

// The steps of one from 16376 to 16379 catch a mistake of a single character at the boundary; 0
// covers an empty message.
INSTANTIATE_TEST_SUITE_P(Lengths, LongMessage,
                         ::testing::Values(0, 1000, 16376, 16377, 16378, 16379, 16384, 40000, 1 << 20),
                         [](const ::testing::TestParamInfo<size_t>& info) { return "len" + std::to_string(info.param); });

}  // namespace
}  // namespace otrace_test

// Hostile inputs, one table: each case gives defined behaviour, writes
// nothing through a symbolic link and leaves the host running.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"

namespace otrace_test {
namespace {

constexpr std::size_t kMiB = 1u << 20;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string Pattern(std::size_t size) {
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// Both ends are included. The callers start at 0x01 because a zero byte would end the C string
// that c_str() hands to the library.
std::string Bytes(int from, int to) {
  std::string bytes;
  for (int b = from; b <= to; ++b) bytes += static_cast<char>(b);
  return bytes;
}

// The pattern repeats every 26 characters, so a large text that is cut or shifted by a few bytes
// no longer compares equal, which a run of one letter could miss.
const std::string kBigName = Pattern(kMiB);
const std::string kAllBytes = Bytes(0x01, 0xFF);

// rfind with position 0 can match only at the very start, so a long text is not searched to its
// end.
bool StartsWith(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// The size test comes first because the subtraction is unsigned: a shorter text would wrap around
// to a huge position and make compare throw.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Plain function pointers are enough because the lambdas in the table capture nothing. act gets
// the library and leaves files behind; check gets nothing and judges those files alone.
struct HostileCase {
  const char* label;
  void (*act)(Library& lib);
  void (*check)();
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case
// instead of the raw bytes of the struct.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }

// The limit check either records `name` (seen in the next log) or writes a
// log of its own: one log in both cases.
void TimeLimit(Library& lib, double start, double max) {
  lib.LogFunctionTraceMaxTime("f", start, max);
  // This log shows which way the check went: it lists "f" if the name was recorded, and has an
  // empty trace if the check wrote a log first.
  lib.Errr("end");
}

// For cases where the elapsed time does not exceed the limit. Infinity is not greater than
// infinity, and a comparison with NaN is false, so neither may report. The single file proves that
// the limit check wrote no log of its own.
void ExpectRecorded() {
  EXPECT_EQ(ListFolder("errorlogs"), std::vector<std::string>{"errorlog00001.txt"});
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("end", {"f"}));
}

// For an elapsed time known in advance: a start of minus infinity gives "inf" whatever the clock
// says. The empty trace in log 2 shows that a reported name is not recorded as well.
void ExpectTooLong(const std::string& elapsed, const std::string& max) {
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("Function (f) took too long, " + elapsed + " (max " + max + ")\n", {}));
  EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("end", {}));
}

// The elapsed time is not known beforehand; everything around it is.
void ExpectTooLongAnyElapsed(const std::string& name, const std::string& max) {
  const std::string log = ReadFile(LogName(1));
  EXPECT_TRUE(StartsWith(log, "Error:Function (" + name + ") took too long, "));
  // The text ends right after the trace heading, so this also checks that the trace is empty.
  EXPECT_TRUE(EndsWith(log, " (max " + max + ")\n\n\nFunction trace:\n"));
  // Exactly one file is expected, so this helper suits only a case that logs nothing after the
  // limit check.
  EXPECT_EQ(ListFolder("errorlogs"), std::vector<std::string>{"errorlog00001.txt"});
}

class Hostile : public OtraceTest, public ::testing::WithParamInterface<HostileCase> {};

// Both halves run in the test's own process, so reaching check at all already shows that the host
// survived the input.
TEST_P(Hostile, DefinedBehaviourAndNoCrash) {
  GetParam().act(lib_);
  GetParam().check();
}

// The last argument turns each label into part of a test name, so labels have to be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Hostile,
    ::testing::Values(
        HostileCase{"Message1MiB", [](Library& lib) { lib.Errr("<%s>", kBigName.c_str()); },
                    [] { EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("<" + kBigName + ">", {})); }},
        HostileCase{"ManyDirectives",
                    [](Library& lib) {
                      lib.Errr("%d|%i|%u|%ld|%lu|%lld|%x|%X|%o|%c|%s|%.2s|%-6s|%6s|%5.1f|%e|%g|%a|%%|%+d|% d|%05d|%#x",
                               -1, 2, 3u, -4L, 5ul, -6LL, 255, 255, 8, 'c', "str", "cut", "left", "right", 3.14159,
                               1e-10, 0.0001, 1.0, 7, 8, 9, 255);
                    },
                    [] {
                      // The C library formats the same directives and arguments, so its output is
                      // the reference: "%.2s" of "cut" gives "cu", "%05d" of 9 gives "00009". The
                      // format and arguments must stay the same in both calls.
                      char expected[512];
                      std::snprintf(
                          expected, sizeof expected,
                          "%d|%i|%u|%ld|%lu|%lld|%x|%X|%o|%c|%s|%.2s|%-6s|%6s|%5.1f|%e|%g|%a|%%|%+d|% d|%05d|%#x", -1,
                          2, 3u, -4L, 5ul, -6LL, 255, 255, 8, 'c', "str", "cut", "left", "right", 3.14159, 1e-10,
                          0.0001, 1.0, 7, 8, 9, 255);
                      EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog(expected, {}));
                    }},
        HostileCase{"HundredThousandPercents",
                    [](Library& lib) {
                      std::string format;
                      // Each pair prints one character, so a format of 200000 characters gives a
                      // message of 100000.
                      for (int i = 0; i < 100000; ++i) format += "%%";
                      lib.Errr(format.c_str());
                    },
                    [] { EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog(std::string(100000, '%'), {})); }},
        HostileCase{"WidthOfAMillion", [](Library& lib) { lib.Errr("%*d|%.100000d", 1000000, 5, 7); },
                    [] {
                      // Width 1000000 pads the 5 with 999999 spaces, and precision 100000 puts
                      // 99999 zeros before the 7.
                      EXPECT_EQ(ReadFile(LogName(1)),
                                ExpectedLog(std::string(999999, ' ') + "5|" + std::string(99999, '0') + "7", {}));
                    }},
        HostileCase{"EmptyFormatAndName",
                    [](Library& lib) {
                      // This name is missing from the expected trace because the empty entry
                      // recorded after it hides it.
                      lib.LogFunctionTrace("kept", nullptr);
                      lib.LogFunctionTrace("", "");  // an empty entry ends the run
                      const char* empty = "";  // a literal "" trips -Wformat-zero-length
                      lib.Errr(empty);
                    },
                    [] { EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("", {})); }},
        HostileCase{"Name1MiBOverTheLimit", [](Library& lib) { lib.LogFunctionTraceMaxTime(kBigName.c_str(), 0.0, -1.0); },
                    [] { ExpectTooLongAnyElapsed(kBigName, "-1.000"); }},
        HostileCase{"Name1MiBWithinTheLimit",
                    [](Library& lib) {
                      // No elapsed time exceeds an infinite limit, so the name is recorded, and
                      // the trace keeps only its first 255 bytes.
                      lib.LogFunctionTraceMaxTime(kBigName.c_str(), 0.0, kInf);
                      lib.Errr("end");
                    },
                    [] { EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("end", {kBigName.substr(0, 255)})); }},
        HostileCase{"AllBytesInNameAndText",
                    [](Library& lib) {
                      // Name and text join to 127 + 128 = 255 bytes, which just fit in one entry.
                      // The next name fills all 255 by itself, so its text is dropped and both
                      // entries read the same.
                      lib.LogFunctionTrace(Bytes(0x01, 0x7F).c_str(), Bytes(0x80, 0xFF).c_str());
                      lib.LogFunctionTrace(kAllBytes.c_str(), "dropped");
                      // These bytes include the percent sign, so they go in as an argument. As a
                      // format, the case below stops at 0x24, one short of it.
                      lib.Errr("%s", kAllBytes.c_str());
                    },
                    [] { EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog(kAllBytes, {kAllBytes, kAllBytes})); }},
        HostileCase{"AllBytesInFormat", [](Library& lib) { lib.Errr(Bytes(0x01, 0x24).c_str()); },
                    [] { EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog(Bytes(0x01, 0x24), {})); }},
        HostileCase{"NaNStart", [](Library& lib) { TimeLimit(lib, kNaN, 1.0); }, ExpectRecorded},
        HostileCase{"NaNLimit", [](Library& lib) { TimeLimit(lib, 0.0, kNaN); }, ExpectRecorded},
        HostileCase{"NaNStartAndLimit", [](Library& lib) { TimeLimit(lib, kNaN, kNaN); }, ExpectRecorded},
        HostileCase{"InfiniteStart", [](Library& lib) { TimeLimit(lib, kInf, 0.0); }, ExpectRecorded},
        HostileCase{"InfiniteLimit", [](Library& lib) { TimeLimit(lib, 0.0, kInf); }, ExpectRecorded},
        HostileCase{"BothInfinite", [](Library& lib) { TimeLimit(lib, -kInf, kInf); }, ExpectRecorded},
        HostileCase{"MinusInfiniteStart", [](Library& lib) { TimeLimit(lib, -kInf, 1.0); },
                    [] { ExpectTooLong("inf", "1.000"); }},
        HostileCase{"MinusInfiniteLimit",
                    [](Library& lib) {
                      // Every finite elapsed time exceeds minus infinity, so this reports. The log
                      // written next is a second file, which is why the check below does not use
                      // the one-file helper.
                      lib.LogFunctionTraceMaxTime("f", 0.0, -kInf);
                      lib.Errr("end");
                    },
                    [] {
                      const std::string log = ReadFile(LogName(1));
                      EXPECT_TRUE(StartsWith(log, "Error:Function (f) took too long, ")) << log;
                      EXPECT_TRUE(EndsWith(log, " (max -inf)\n\n\nFunction trace:\n")) << log;
                    }},
        HostileCase{"FolderIsADanglingLink",
                    [](Library& lib) {
                      // A failed ASSERT leaves only this lambda; check still runs afterwards.
                      ASSERT_EQ(symlink("missing", "errorlogs"), 0);
                      lib.Errr("x");
                      lib.ClearErrorLog();
                    },
                    [] {
                      EXPECT_FALSE(Exists("missing"));
                      // The link is still there and nothing else is, so neither logging nor
                      // clearing replaced it or created its target.
                      EXPECT_EQ(ListFolder("."), std::vector<std::string>{"errorlogs"});
                    }},
        HostileCase{"LogNameIsADanglingLink",
                    [](Library& lib) {
                      MakeFolder("errorlogs");
                      // The target is relative to the folder that holds the link, so writing
                      // through it would create target.txt beside "errorlogs", where the check
                      // looks.
                      ASSERT_EQ(symlink("../target.txt", LogName(1).c_str()), 0);
                      lib.Errr("x");
                    },
                    [] {
                      EXPECT_FALSE(Exists("target.txt"));
                      EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("x", {}));
                    }}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace otrace_test

// Error logs are text files: every "\n" reaches the disk as "\r\n", whatever
// the path the bytes take (the writer's buffer, a message too long for it,
// a line end at the edge of the translation buffer).
#include <ostream>
#include <string>

#include "win32_fixture.h"

namespace otrace_test {
namespace {

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

using LineEndTest = OtraceTest;

TEST_F(LineEndTest, EveryLineEndsInCrLf) {
  lib_.LogFunctionTrace("A", nullptr);
  lib_.LogFunctionTrace("B", "T");
  lib_.Errr("M");
  EXPECT_EQ(ReadBytes(LogName(1)), "Error:M\r\n\r\nFunction trace:\r\nBT\r\nA\r\n");
}

TEST_F(LineEndTest, TimeLimitMessageEndsInCrLf) {
  lib_.LogFunctionTraceMaxTime("fn", -1.0, 0.5);
  EXPECT_EQ(ReadBytes(LogName(1)), "Error:Function (fn) took too long, 1.000 (max 0.500)\r\n\r\n\r\nFunction trace:\r\n");
}

// Text mode adds a CR before every LF and leaves a CR of the host's alone.
TEST_F(LineEndTest, HostCarriageReturnsStay) {
  lib_.LogFunctionTrace("entry\r", "\nsplit");
  lib_.Errr("a\r\nb\rc");
  EXPECT_EQ(ReadBytes(LogName(1)), "Error:a\r\r\nb\rc\r\n\r\nFunction trace:\r\nentry\r\r\nsplit\r\n");
}

struct LongCase {
  const char* label;
  std::size_t lineLength;  // characters before each "\n"
  std::size_t lines;
};

void PrintTo(const LongCase& c, std::ostream* os) { *os << c.label; }

class LongText : public OtraceTest, public ::testing::WithParamInterface<LongCase> {};

TEST_P(LongText, IsTranslatedWhole) {
  const LongCase& c = GetParam();
  std::string message;
  for (std::size_t line = 0; line < c.lines; ++line) {
    for (std::size_t i = 0; i < c.lineLength; ++i) message += static_cast<char>('a' + (line + i) % 26);
    message += '\n';
  }
  for (int i = 0; i < 64; ++i) lib_.LogFunctionTrace(std::string(254, static_cast<char>('A' + i % 26)).c_str(), "\n");
  lib_.Errr("%s", message.c_str());
  std::string expected = "Error:" + message + "\n\nFunction trace:\n";
  for (int i = 63; i >= 0; --i) expected += std::string(254, static_cast<char>('A' + i % 26)) + "\n\n";
  const std::string bytes = ReadBytes(LogName(1));
  EXPECT_EQ(bytes.size(), WithCrLf(expected).size());
  EXPECT_TRUE(bytes == WithCrLf(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, LongText,
    ::testing::Values(LongCase{"Short", 10, 3}, LongCase{"OnlyLineEnds", 0, 5000}, LongCase{"LineEndAtEveryOddByte", 1, 9000},
                      LongCase{"PastTheBuffer", 7, 3000}, LongCase{"OneMebibyte", 99, 10486}),
    [](const ::testing::TestParamInfo<LongCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace otrace_test

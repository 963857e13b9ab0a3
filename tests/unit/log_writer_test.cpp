// The log writer at the edges of its buffer: a message that fills the room
// left after "Error:" exactly, one byte short of it and one byte past it,
// and a format that fails there. Each must reach the file whole, in order,
// with nothing lost or doubled where the in-place format hands over to the
// stream.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "log_writer.h"

namespace otrace::errorlog {
namespace {

constexpr std::size_t kCapacity = 64;
constexpr std::size_t kPrefix = sizeof "Error:" - 1;
// Bytes vsnprintf may fill after "Error:", its NUL included.
constexpr std::size_t kRoom = kCapacity - kPrefix;

// A file to write to, read back whole.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/otrace-log-writer-XXXXXX";
    fd_ = mkstemp(name);
    if (fd_ >= 0) unlink(name);
  }
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  std::string Read() const {
    std::string text;
    char chunk[256];
    ssize_t got = 0;
    off_t at = 0;
    while ((got = pread(fd_, chunk, sizeof chunk, at)) > 0) {
      text.append(chunk, static_cast<std::size_t>(got));
      at += got;
    }
    return text;
  }

 private:
  int fd_ = -1;
};

// Writes "Error:", the message and a tail through a writer over a buffer of
// kCapacity bytes, as a log is written.
void WriteThrough(int fd, const char* format, ...) {
  std::vector<char> buffer(kCapacity);
  LogWriter writer;
  writer.file = platform::NativeFile{fd};
  writer.buffer = buffer.data();
  writer.capacity = buffer.size();
  PutLiteral(&writer, "Error:");
  va_list args;
  va_start(args, format);
  PutMessage(&writer, format, args, platform::SaveErrorState());
  va_end(args);
  PutLiteral(&writer, "|end");
  Flush(&writer);
}

struct FitCase {
  const char* label;
  std::size_t length;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.label; }

class MessageAtTheBufferEnd : public ::testing::TestWithParam<FitCase> {};

TEST_P(MessageAtTheBufferEnd, IsWrittenWholeAndInOrder) {
  std::string message;
  for (std::size_t i = 0; i < GetParam().length; ++i) message += static_cast<char>('a' + i % 26);
  TempFile file;
  ASSERT_GE(file.fd(), 0);
  WriteThrough(file.fd(), "%s", message.c_str());
  EXPECT_EQ(file.Read(), "Error:" + message + "|end");
}

// kRoom - 1 characters and the NUL fill the buffer exactly; kRoom characters
// leave no room for the NUL and must go through the stream.
INSTANTIATE_TEST_SUITE_P(Lengths, MessageAtTheBufferEnd,
                         ::testing::Values(FitCase{"TwoShort", kRoom - 2}, FitCase{"ExactFit", kRoom - 1},
                                           FitCase{"OnePast", kRoom}, FitCase{"TwoPast", kRoom + 1},
                                           FitCase{"WholeBuffer", kCapacity}, FitCase{"Empty", 0}),
                         [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.label); });

// A format that fails (a lone "%" at the end) after a prefix: the prefix is
// kept whole wherever the failure falls against the buffer's end.
class FailedFormatAtTheBufferEnd : public ::testing::TestWithParam<FitCase> {};

TEST_P(FailedFormatAtTheBufferEnd, KeepsItsWholePrefix) {
  std::string prefix;
  for (std::size_t i = 0; i < GetParam().length; ++i) prefix += static_cast<char>('a' + i % 26);
  const std::string format = prefix + "%";
  TempFile file;
  ASSERT_GE(file.fd(), 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  WriteThrough(file.fd(), format.c_str());
#pragma GCC diagnostic pop
  const std::string text = file.Read();
  ASSERT_EQ(text.substr(0, kPrefix + prefix.size()), "Error:" + prefix);
  EXPECT_EQ(text.substr(text.size() - 4), "|end") << text;
}

INSTANTIATE_TEST_SUITE_P(Lengths, FailedFormatAtTheBufferEnd,
                         ::testing::Values(FitCase{"ThreeShort", kRoom - 3}, FitCase{"TwoShort", kRoom - 2},
                                           FitCase{"ExactFit", kRoom - 1}, FitCase{"OnePast", kRoom}),
                         [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.label); });

// A failing format with directives before the failure, too long for the
// buffer: what those directives gave is kept, wherever the failure falls,
// whatever the C library's stream holds back when a format fails.
struct DirectivesCase {
  const char* label;
  std::size_t length;  // of the plain text in front
  const char* tail;    // formatted with 7 and "x"
  const char* kept;
};

void PrintTo(const DirectivesCase& c, std::ostream* os) { *os << c.label; }

class FailedFormatAfterDirectives : public ::testing::TestWithParam<DirectivesCase> {};

TEST_P(FailedFormatAfterDirectives, KeepsWhatTheyGave) {
  const DirectivesCase& c = GetParam();
  const std::string prefix(c.length, 'p');
  const std::string format = prefix + c.tail;
  TempFile file;
  ASSERT_GE(file.fd(), 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  WriteThrough(file.fd(), format.c_str(), 7, "x");
#pragma GCC diagnostic pop
  EXPECT_EQ(file.Read(), "Error:" + prefix + c.kept + "|end");
}

INSTANTIATE_TEST_SUITE_P(
    Tails, FailedFormatAfterDirectives,
    ::testing::Values(DirectivesCase{"LonePercentLast", kRoom, "%d-%s-%%-%", "7-x-%-"},
                      DirectivesCase{"PercentPairLast", kRoom, "%d%%%", "7%"},
                      DirectivesCase{"FailsFirst", kRoom, "%", ""},
                      DirectivesCase{"StreamSized", 20000, "%d %s 100%% %", "7 x 100% "}),
    [](const ::testing::TestParamInfo<DirectivesCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace otrace::errorlog

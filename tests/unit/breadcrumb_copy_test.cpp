// The breadcrumb copy the library records with, checked byte for byte
// against the portable strnlen + memcpy copy: every length from 0 to 300 at
// every position within a 16-byte block, as the name and as the text, and
// texts that end, or are cut, at the last byte before an unmapped page.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plain_entry.h"
#include "trace_ring.h"

namespace otrace::trace {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

constexpr std::size_t kLongest = 300;
constexpr std::size_t kBlock = 16;
constexpr int kSlot = 7;  // the entry each case records into
constexpr unsigned char kUntouched = 0xA5;

// Records through the library's own path into entry kSlot of a ring filled
// with a pattern, and checks the entry against the portable copy, the index
// and that no other entry changed.
void ExpectSameAsPlain(const char* name, const char* text, const std::string& label) {
  SCOPED_TRACE(label);
  const std::string expected = PlainEntry(name, text);
  std::memset(functionTrace, kUntouched, sizeof functionTrace);
  nextTraceEntry.store(kSlot);
  Record(name, text);
  ASSERT_EQ(nextTraceEntry.load(), static_cast<Count>(kSlot + 1));
  const char* entry = EntryText(kSlot);
  ASSERT_EQ(std::string(entry, strnlen(entry, kEntrySize - (entry - functionTrace[kSlot]))), expected);
  for (int slot = 0; slot < kEntries; ++slot) {
    if (slot == kSlot) continue;
    for (int at = 0; at < kEntrySize; ++at) {
      ASSERT_EQ(static_cast<unsigned char>(functionTrace[slot][at]), kUntouched) << "entry " << slot << " byte " << at;
    }
  }
}

// Texts of every length and start position in a buffer. Zeros lie before a
// text's start, so that a copy that looked at them would stop early; bytes
// that are not zero follow its NUL, so that one that looked past the NUL
// would go on.
class PlacedText {
 public:
  const char* Place(std::size_t offset, std::size_t length, char first) {
    std::memset(buffer_, 0, sizeof buffer_);
    char* text = buffer_ + kBlock + offset;
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(first + i % 23);
    text[length] = '\0';
    std::memset(text + length + 1, 0x7F, sizeof buffer_ - (kBlock + offset + length + 1));
    return text;
  }

 private:
  alignas(64) char buffer_[kBlock + kBlock + kLongest + 1 + 4 * kBlock];
};

// The names a text follows: empty, within one block, within the inline
// blocks, longer, leaving room for less than two blocks of text, and so
// long that only a few text bytes fit.
const std::vector<std::string> kNamesBeforeText = {"", "n", std::string(15, 'm'), std::string(40, 'l'),
                                                    std::string(230, 'j'), std::string(250, 'k')};

TEST(BreadcrumbCopy, EveryLengthAndPositionAsTheName) {
  PlacedText placed;
  for (std::size_t offset = 0; offset < kBlock; ++offset) {
    for (std::size_t length = 0; length <= kLongest; ++length) {
      const char* name = placed.Place(offset, length, 'a');
      const std::string label = "offset " + std::to_string(offset) + " length " + std::to_string(length);
      ExpectSameAsPlain(name, nullptr, label + " alone");
      ExpectSameAsPlain(name, "+text", label + " with a text");
      if (HasFatalFailure()) return;
    }
  }
}

TEST(BreadcrumbCopy, EveryLengthAndPositionAsTheText) {
  PlacedText placed;
  for (const std::string& name : kNamesBeforeText) {
    for (std::size_t offset = 0; offset < kBlock; ++offset) {
      for (std::size_t length = 0; length <= kLongest; ++length) {
        const char* text = placed.Place(offset, length, 'A');
        ExpectSameAsPlain(name.c_str(), text,
                          "name " + std::to_string(name.size()) + " text offset " + std::to_string(offset) +
                              " length " + std::to_string(length));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// One readable page with an unmapped (PROT_NONE) page on either side.
class GuardedPage : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapping = mmap(nullptr, 3 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    mapping_ = static_cast<char*>(mapping);
    ASSERT_EQ(mprotect(mapping_ + page_, page_, PROT_READ | PROT_WRITE), 0);
  }
  void TearDown() override {
    if (mapping_ != nullptr) munmap(mapping_, 3 * page_);
  }

  char* Start() const { return mapping_ + page_; }
  char* End() const { return mapping_ + 2 * page_; }  // the first unmapped byte

  // length text bytes that end at the unmapped page, with or without a NUL
  // as the page's last byte.
  const char* AtEnd(std::size_t length, char first, bool terminated) {
    std::memset(Start(), 0x7F, page_);
    char* text = End() - length - (terminated ? 1 : 0);
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(first + i % 23);
    if (terminated) text[length] = '\0';
    return text;
  }

  std::size_t page_ = 0;
  char* mapping_ = nullptr;
};

TEST_F(GuardedPage, TextsWhoseNulIsTheLastByteBeforeIt) {
  for (std::size_t length = 0; length <= kLongest; ++length) {
    const std::string label = "length " + std::to_string(length);
    ExpectSameAsPlain(AtEnd(length, 'a', true), nullptr, label + " as the name");
    ExpectSameAsPlain(AtEnd(length, 'a', true), "+text", label + " as the name, with a text");
    for (const std::string& name : kNamesBeforeText) {
      ExpectSameAsPlain(name.c_str(), AtEnd(length, 'A', true),
                        label + " as the text after a name of " + std::to_string(name.size()));
    }
    if (HasFatalFailure()) return;
  }
}

TEST_F(GuardedPage, TextsThatStartAtItsFirstByte) {
  for (std::size_t length = 0; length <= kLongest; ++length) {
    char* text = Start();
    std::memset(text, 'a', length);
    text[length] = '\0';
    const std::string label = "length " + std::to_string(length);
    ExpectSameAsPlain(text, nullptr, label + " as the name");
    ExpectSameAsPlain("name", text, label + " as the text");
    if (HasFatalFailure()) return;
  }
}

// A copy stops reading at its limit: the bytes up to the limit end at the
// unmapped page without a NUL, as the plain copy would read them.
TEST_F(GuardedPage, TextsCutAtTheLimitRightBeforeIt) {
  ExpectSameAsPlain(AtEnd(kMaxText, 'a', false), nullptr, "a 255-byte name");
  ExpectSameAsPlain(AtEnd(kMaxText, 'a', false), End(), "a 255-byte name and a text that is never read");
  for (std::size_t nameLength = 200; nameLength <= kMaxText; ++nameLength) {
    const std::string name(nameLength, 'n');
    ExpectSameAsPlain(name.c_str(), AtEnd(kMaxText - nameLength, 'A', false),
                      "a name of " + std::to_string(nameLength) + " and the text bytes that fit");
    if (HasFatalFailure()) return;
  }
}

// The copy reads whole blocks, which AddressSanitizer is told to accept;
// a text that runs past the memory it may read is still reported.
TEST(BreadcrumbCopyDeathTest, AddressSanitizerReportsATextWithoutItsNul) {
  if (!kAddressSanitizer) GTEST_SKIP() << "reading past a block is only defined to be caught under AddressSanitizer";
  char* bytes = static_cast<char*>(std::malloc(20));
  ASSERT_NE(bytes, nullptr);
  std::memset(bytes, 'x', 20);
  EXPECT_DEATH(Record(bytes, nullptr), "heap-buffer-overflow");
  EXPECT_DEATH(Record("name", bytes), "heap-buffer-overflow");
  std::free(bytes);
}

}  // namespace
}  // namespace otrace::trace

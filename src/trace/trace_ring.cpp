#include "trace_ring.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace otrace::trace {

// Aligned so that the drain reads whole words of an entry.
alignas(64) char functionTrace[kEntries][kEntrySize];
int nextTraceEntry;

namespace {

// The paths for texts too long to hold in registers: measured, then copied.
// Kept out of line, so that the paths that hold their texts need no stack.
OTRACE_NOINLINE void RecordMeasuredName(const char* name) noexcept {
  const std::size_t length = copy::Measure(name, kMaxText);
  FinishReading();
  copy::Put(ClaimEntry(), name, length, kEntrySize);
}

OTRACE_NOINLINE void RecordMeasuredNameAndText(const char* name, const char* text) noexcept {
  const std::size_t length = copy::Measure(name, kMaxText);
  const std::size_t extra = length < kMaxText ? copy::Measure(text, kMaxText - length) : 0;
  FinishReading();
  char* const entry = ClaimEntry();
  copy::Put(entry, name, length, kEntrySize);
  copy::Put(entry + length, text, extra, kEntrySize - length);
}

}  // namespace

void RecordLongName(const char* name) noexcept {
  copy::HeldText<kLongBlocks> held;
  if (!copy::ReadHeld<kLongBlocks, kInlineBlocks>(name, &held)) return RecordMeasuredName(name);
  FinishReading();
  copy::PutHeld(ClaimEntry(), held);
}

// A short name and a short text are each held as they are read.
void RecordNameAndText(const char* name, const char* text) noexcept {
  copy::HeldText<kInlineBlocks> head;
  copy::HeldText<kInlineBlocks> tail;
  if (!copy::ReadHeld(name, &head) || !copy::ReadHeld(text, &tail)) return RecordMeasuredNameAndText(name, text);
  FinishReading();
  char* const entry = ClaimEntry();
  copy::PutHeld(entry, head);
  copy::PutHeld(entry + head.length, tail);
}

namespace {

// Copies an entry's text into out, block by block, and returns its length.
// Whole blocks are read from the entry, which is aligned and always ends in
// a NUL, so nothing past the entry is read; up to a block past the text may
// be written to out, which holds a full entry.
#if defined(__SSE2__)

constexpr std::size_t kBlock = 16;

inline std::size_t CopyText(const char* entry, char* out) noexcept {
  for (std::size_t at = 0;; at += kBlock) {
    const __m128i block = _mm_load_si128(reinterpret_cast<const __m128i*>(entry + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), block);
    const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_setzero_si128())));
    if (zeros != 0) return at + static_cast<std::size_t>(__builtin_ctz(zeros));
  }
}

#else

using Word = std::uint64_t;
constexpr std::size_t kBlock = sizeof(Word);
constexpr Word kLowBits = 0x7F7F7F7F7F7F7F7Full;

// A word with 0x80 in each byte that is zero, and nothing else.
inline Word ZeroBytes(Word word) noexcept { return ~(((word & kLowBits) + kLowBits) | word | kLowBits); }

// The position, in memory order, of the first byte a ZeroBytes mask marks.
// Compilers other than GCC and Clang build for little-endian targets only.
inline std::size_t FirstMarkedByte(Word zeros) noexcept {
  std::size_t byte = 0;
  for (; (zeros & 0x80) == 0; zeros >>= 8) ++byte;
  return byte;
}

inline std::size_t CopyText(const char* entry, char* out) noexcept {
  for (std::size_t at = 0;; at += kBlock) {
    Word word;
    std::memcpy(&word, entry + at, sizeof word);
    std::memcpy(out + at, &word, sizeof word);
    const Word zeros = ZeroBytes(word);
    if (zeros != 0) return at + FirstMarkedByte(zeros);
  }
}

#endif

static_assert(kEntrySize % kBlock == 0, "entries are read in whole blocks");

}  // namespace

// One copy per line, straight into the log's buffer.
std::size_t DrainLines(DrainCursor* cursor, char* out, std::size_t room) noexcept {
  int index = cursor->index;
  int left = cursor->left;
  std::size_t used = 0;
  for (; left > 0 && room - used >= kMaxLine; --left) {
    const int previous = (index - 1) & (kEntries - 1);
    char* const entry = functionTrace[previous];
    if (entry[0] == '\0') {
      left = 0;
      break;
    }
    entry[kMaxText] = '\0';
    used += CopyText(entry, out + used);
    out[used++] = '\n';
    entry[0] = '\0';
    index = previous;
  }
  cursor->index = index;
  cursor->left = left;
  return used;
}

}  // namespace otrace::trace

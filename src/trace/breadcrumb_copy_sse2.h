// The breadcrumb copy by 16-byte blocks, with SSE2.
//
// Finding a text's end: the text is loaded one aligned 16-byte block at a
// time, and its NUL is looked for in the whole block at once. A block is
// loaded only while the text, up to its NUL or its limit, still reaches into
// it, and an aligned block never straddles a page, so no byte is read from a
// page the text does not reach, however short the text and wherever it
// starts. The bytes of a block before the text or after its end are loaded
// and ignored.
//
// Copying: the only loads that may reach past a text's NUL are these aligned
// blocks; every other load lies inside the text. A text whose NUL lies in its
// first few blocks is held in registers as it is read, and stored once it is
// known in full: as the blocks were loaded, the text starting as far into
// the first as it did in memory (PutBlocks), or with the first block moved
// so that the text starts at the front, each further block where it
// belongs (PutHeld). A longer text is measured, then copied in 16-byte
// pieces from inside it. A store may write bytes before the text and after
// the NUL, which no reader of an entry looks at, but never past the room it
// is given.
//
// Either way a text is read in full before anything is written, so a fault
// while reading it leaves the destination as it was.
//
// Valgrind's memcheck accepts an aligned load that reaches past the end of a
// block of memory, and tracks the bytes that were not there as undefined, as
// it does for the C library's own string functions. AddressSanitizer checks
// whole loads instead; see OTRACE_READS_BLOCKS.
#ifndef OTRACE_BREADCRUMB_COPY_SSE2_H
#define OTRACE_BREADCRUMB_COPY_SSE2_H

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// AddressSanitizer would report the block loads that reach past a text.
// Under it the functions that load blocks are left unchecked, and the bytes
// the text really has are checked once it is measured, through the
// sanitizer's own strnlen: a text that runs into memory it may not read is
// still reported.
#if defined(__SANITIZE_ADDRESS__)
#  define OTRACE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define OTRACE_ADDRESS_SANITIZER 1
#  endif
#endif

// ThreadSanitizer would report the same loads where the bytes past a text
// belong to memory another thread frees or writes; they are left unchecked
// under it too.
#if defined(__SANITIZE_THREAD__)
#  define OTRACE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define OTRACE_THREAD_SANITIZER 1
#  endif
#endif

#if defined(OTRACE_ADDRESS_SANITIZER)
#  define OTRACE_READS_BLOCKS __attribute__((no_sanitize_address))
#elif defined(OTRACE_THREAD_SANITIZER)
#  define OTRACE_READS_BLOCKS __attribute__((no_sanitize("thread")))
#else
#  define OTRACE_READS_BLOCKS
#endif

namespace otrace::trace::sse2 {

inline constexpr std::size_t kBlock = 16;

#if defined(OTRACE_ADDRESS_SANITIZER)
inline void CheckMeasured(const char* text, std::size_t length, std::size_t limit) noexcept {
  if (strnlen(text, limit) != length) __builtin_trap();
}
#else
inline void CheckMeasured(const char* /*text*/, std::size_t /*length*/, std::size_t /*limit*/) noexcept {}
#endif

// The aligned block at `block`.
OTRACE_READS_BLOCKS inline __m128i LoadBlock(const char* block) noexcept {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(block));
}

// 16 bytes from inside a text.
inline __m128i Load(const char* from) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)); }

inline void Store(char* to, __m128i bytes) noexcept { _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes); }

// One bit per byte, set where the byte is 0.
inline unsigned Nuls(__m128i bytes) noexcept {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
}

// The bytes of block from `skip` (0 to 15) on, moved to the front. SSE2
// shifts a 128-bit value by bytes only by a constant, so the move is made of
// 64-bit shifts by a count in a register; a count of 64 or more yields 0.
inline __m128i DropFront(__m128i block, std::size_t skip) noexcept {
  const int bits = static_cast<int>(skip) * 8;
  const __m128i high = _mm_srli_si128(block, 8);
  const __m128i low = _mm_or_si128(_mm_srl_epi64(block, _mm_cvtsi32_si128(bits)),
                                   _mm_sll_epi64(high, _mm_cvtsi32_si128(64 - bits)));
  return _mm_or_si128(low, _mm_srl_epi64(high, _mm_cvtsi32_si128(bits - 64)));
}

inline std::size_t Skip(const char* text) noexcept { return reinterpret_cast<std::uintptr_t>(text) & (kBlock - 1); }

// The aligned block that holds a text's first byte.
inline const char* FirstBlock(const char* text) noexcept { return text - Skip(text); }

// The length of text, or limit when text is longer; limit is at least 1.
OTRACE_READS_BLOCKS inline std::size_t ScanBlocks(const char* text, std::size_t limit) noexcept {
  const std::size_t skip = Skip(text);
  const char* block = FirstBlock(text);
  unsigned nuls = Nuls(LoadBlock(block)) >> skip;  // bit 0 is text[0]
  std::size_t base = 0;                            // the offset in text of bit 0
  std::size_t next = kBlock - skip;                // the offset of the next block
  while (nuls == 0) {
    if (next >= limit) return limit;
    block += kBlock;
    nuls = Nuls(LoadBlock(block));
    base = next;
    next += kBlock;
  }
  const std::size_t length = base + static_cast<std::size_t>(__builtin_ctz(nuls));
  return length < limit ? length : limit;
}

// The length of text, or limit (1 to 255) when text is longer.
inline std::size_t Measure(const char* text, std::size_t limit) noexcept {
  const std::size_t length = ScanBlocks(text, limit);
  CheckMeasured(text, length, limit);
  return length;
}

template <typename Piece>
void PutTwo(char* to, const char* text, std::size_t length) noexcept {
  Piece head;
  Piece tail;
  std::memcpy(&head, text, sizeof head);
  std::memcpy(&tail, text + length - sizeof tail, sizeof tail);
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + length - sizeof tail, &tail, sizeof tail);
}

// Copies fewer than 16 bytes in two overlapping pieces of the largest size
// that fits, read from inside the text.
inline void PutShort(char* to, const char* text, std::size_t length) noexcept {
  if (length >= 8) return PutTwo<std::uint64_t>(to, text, length);
  if (length >= 4) return PutTwo<std::uint32_t>(to, text, length);
  if (length >= 2) return PutTwo<std::uint16_t>(to, text, length);
  if (length == 1) to[0] = text[0];
}

// Copies 16 bytes or more in 16-byte pieces read from inside the text, the
// last one overlapping the one before.
inline void PutPieces(char* to, const char* text, std::size_t length) noexcept {
  std::size_t at = 0;
  do {
    Store(to + at, Load(text + at));
    at += kBlock;
  } while (at + kBlock <= length);
  Store(to + length - kBlock, Load(text + length - kBlock));
}

// Writes the first length bytes of text, then a NUL, at `to`, where room
// bytes (more than length) are writable. The bytes after the NUL, up to
// room, may change.
OTRACE_READS_BLOCKS inline void Put(char* to, const char* text, std::size_t length, std::size_t room) noexcept {
  const std::size_t skip = Skip(text);
  if (length >= kBlock) {
    PutPieces(to, text, length);
  } else if (room >= 2 * kBlock) {
    // Short: the one or two blocks that hold the bytes to copy, where they
    // belong. The second is read only when one of those bytes lies in it: a
    // text cut at its limit may end just before an unmapped page.
    const char* first = FirstBlock(text);
    Store(to, DropFront(LoadBlock(first), skip));
    if (skip + length > kBlock) Store(to + kBlock - skip, LoadBlock(first + kBlock));
  } else {
    PutShort(to, text, length);
  }
  to[length] = '\0';
}

// A text whose NUL lies in one of the first kBlocks aligned blocks from its
// start, read with those loads and held in registers.
template <int kBlocks>
struct HeldText {
  __m128i front = {};               // the first block, the text moved to its front
  __m128i first = {};               // the first block as loaded, when it was
  __m128i block[kBlocks - 1] = {};  // the blocks after it; 0 where not read
  std::size_t skip = 0;             // the bytes of the first block before the text
  std::size_t length = 0;           // of the text
};

template <>
struct HeldText<1> {
  __m128i front = {};
  __m128i first = {};
  std::size_t skip = 0;
  std::size_t length = 0;
};

// The number of blocks a short text lies in, as above (kKnown + 1 to
// kBlocks), or 0 for a longer one; only the blocks the text reaches are
// read. The caller may know that the text reaches past its first kKnown
// blocks, which are then read without being looked at, and only as loaded:
// such a text is stored with PutBlocks. The loop runs a constant number of
// times and is unrolled, so that the blocks stay in registers, and each
// count it returns is a constant on a path of its own: the caller's stores
// for that many blocks then follow without a branch.
template <int kBlocks, int kKnown = 0>
OTRACE_READS_BLOCKS inline int ReadHeld(const char* text, HeldText<kBlocks>* held) noexcept {
  static_assert(kKnown < kBlocks, "at least one block is looked at");
  const char* first = FirstBlock(text);
  const std::size_t skip = Skip(text);
  held->skip = skip;
  const __m128i block = LoadBlock(first);
  held->first = block;
  unsigned nuls = 0;
  if constexpr (kKnown == 0) {
    held->front = DropFront(block, skip);
    nuls = Nuls(block) >> skip;
  }
  std::size_t base = 0;
  int blocks = 1;
  if constexpr (kBlocks > 1) {
#pragma GCC unroll 16
    for (int i = 1; i < kBlocks; ++i) {
      const std::size_t offset = static_cast<std::size_t>(i) * kBlock;
      if (i < kKnown) {
        held->block[i - 1] = LoadBlock(first + offset);
        continue;
      }
      // A text that reaches a second block most likely ends in it, or soon
      // after: from there on the shorter case is laid out straight. Between
      // one block and two no hint: marked likely, the one-block case puts
      // the two-block case out of line behind two taken jumps, and the
      // measured breadcrumb is faster for either length without it.
      if (i >= 2) {
        if (__builtin_expect(nuls != 0, 1)) break;
      } else {
        if (nuls != 0) break;
      }
      held->block[i - 1] = LoadBlock(first + offset);
      nuls = Nuls(held->block[i - 1]);
      base = offset - skip;
      blocks = i + 1;
    }
  }
  if (nuls == 0) return 0;
  held->length = base + static_cast<std::size_t>(__builtin_ctz(nuls));
  CheckMeasured(text, held->length, held->length + 1);
  return blocks;
}

// After ReadHeld found no NUL in its kBlocks blocks: the bytes of the text
// they hold, all of which are not NUL. Under AddressSanitizer none, so that
// measuring the text checks all of its bytes (see CheckMeasured).
template <int kBlocks>
inline std::size_t HeldWithoutNul(const HeldText<kBlocks>& held) noexcept {
#if defined(OTRACE_ADDRESS_SANITIZER)
  (void)held;
  return 0;
#else
  return static_cast<std::size_t>(kBlocks) * kBlock - held.skip;
#endif
}

// Writes a held text and its NUL at `to`, where 16 * kBlocks bytes are
// writable. Every block is stored, read or not, which costs less than
// telling them apart.
template <int kBlocks>
inline void PutHeld(char* to, const HeldText<kBlocks>& held) noexcept {
  Store(to, held.front);
  if constexpr (kBlocks > 1) {
#pragma GCC unroll 16
    for (int i = 1; i < kBlocks; ++i) Store(to + static_cast<std::size_t>(i) * kBlock - held.skip, held.block[i - 1]);
  }
}

// The first kStored blocks of a held text, stored as they were loaded at
// `to`, which is aligned and has 16 * kStored writable bytes: the text
// starts held.skip bytes in. Stored so, it needs no shifting at all; its
// reader skips the bytes before the text.
template <int kStored, int kBlocks>
inline void PutBlocks(char* to, const HeldText<kBlocks>& held) noexcept {
  static_assert(kStored >= 1 && kStored <= kBlocks, "only blocks that are held");
  _mm_store_si128(reinterpret_cast<__m128i*>(to), held.first);
  if constexpr (kStored > 1) {
#pragma GCC unroll 16
    for (int i = 1; i < kStored; ++i) {
      _mm_store_si128(reinterpret_cast<__m128i*>(to + static_cast<std::size_t>(i) * kBlock), held.block[i - 1]);
    }
  }
}

// The first kStored blocks of a held text, read from its first aligned
// block on, as the blocks were loaded, in words: the text starts `skip`
// bytes in, which is returned. Stored so, it needs no shifting at all; its
// reader skips the bytes before the text.
//
// Each word is taken out of its register on its own, rather than through a
// copy in memory, so that the words stay in registers as the caller stores
// them.
template <int kStored, int kBlocks, std::size_t kCount>
inline std::size_t HeldBlocks(const HeldText<kBlocks>& held, std::uintptr_t (&words)[kCount]) noexcept {
  static_assert(kStored >= 1 && kStored <= kBlocks, "only blocks that are held");
  static_assert(kCount * sizeof(std::uintptr_t) == kStored * kBlock, "the blocks' words");
  __m128i blocks[kStored];
  blocks[0] = held.first;
  if constexpr (kStored > 1) {
    for (int i = 1; i < kStored; ++i) blocks[i] = held.block[i - 1];
  }
#if defined(__x86_64__)
  for (std::size_t i = 0; i < kCount; ++i) {
    const __m128i block = blocks[i / 2];
    words[i] = static_cast<std::uintptr_t>(_mm_cvtsi128_si64(i % 2 == 0 ? block : _mm_unpackhi_epi64(block, block)));
  }
#else
  std::memcpy(words, blocks, sizeof blocks);
#endif
  return held.skip;
}

// Copies an entry's text, which ends in a NUL within the entry, to `to` a
// block at a time up to the block that holds the NUL, and returns its
// length. The text starts at the entry's start or, when it is short
// enough that its blocks end within the entry, up to 15 bytes in. Nothing
// past the entry is read; up to a block past the text may be written.
inline std::size_t CopyEntry(char* to, const char* text) noexcept {
  for (std::size_t at = 0;; at += kBlock) {
    const __m128i block = Load(text + at);
    Store(to + at, block);
    const unsigned nuls = Nuls(block);
    if (nuls != 0) return at + static_cast<std::size_t>(__builtin_ctz(nuls));
  }
}

}  // namespace otrace::trace::sse2

#endif  // OTRACE_BREADCRUMB_COPY_SSE2_H

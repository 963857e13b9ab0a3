// The rings of a library that any number of threads call at once: each
// thread records into a ring of its own, found through a thread-local
// pointer, so recording takes no lock, no atomic read-modify-write and no
// system call, and no other thread writes the ring's cache lines. Rings
// come in blocks taken as threads need them; see ring_store.cpp.
//
// Other threads read a ring while its owner records (an error log lists
// every thread's newest breadcrumbs), so every entry carries a sequence
// count naming the breadcrumb k last written into it whole. The owner
// claims an entry (advances `next`) before writing its text and sets the
// count after. A reader takes an entry only when its count names the
// breadcrumb it expects and, once the text is copied, `next` shows that
// the entry has not been claimed again; any other line is left out, never
// written half old, half new. The entries are written a word at a time
// with release stores and read with acquire loads (plain moves on x86), so
// a reader that sees any word of a new breadcrumb also sees `next` move
// past it, and nothing races. One count store per breadcrumb, not two,
// as in the single-caller ring.
//
// The owner's signal handlers write the ring too. The claim is one step
// that a handler cannot split (same_thread.h), so a handler that records
// while a breadcrumb is written takes the next entry; the text is put
// together on the writer's own stack, never in a buffer of the ring; and a
// log that interrupted a breadcrumb passes over its entry, which is not
// whole yet, and leaves it for the next log.
//
// A ring changes owner when a thread ends and another takes it. Its
// `owner` generation is odd while the ids and `start` are being changed
// and grows by two for each owner; a reader notes it before reading them
// and checks it again before it keeps each line, so one thread's section
// never holds another's breadcrumbs.
//
// A name of up to four blocks is stored as the aligned blocks it was read
// in, bytes before the text included, and its count says where in them the
// text starts: the hot path then stores registers as they are, with no
// shifting.
#ifndef OTRACE_RING_STORE_H
#define OTRACE_RING_STORE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "same_thread.h"
#include "thread_platform.h"
#include "trace_entry.h"

namespace otrace::trace {

using Word = std::uintptr_t;
inline constexpr int kWords = kEntrySize / static_cast<int>(sizeof(Word));
static_assert(std::atomic<Word>::is_always_lock_free, "rings are read from signal handlers");

enum RingState : int {
  kFree = 0,     // no thread has it
  kClaimed = 1,  // a thread is taking it
  kInUse = 2,    // a thread records into it
};

// The padding keeps the line the owner writes on every breadcrumb apart
// from the lines other threads write when they take or give back rings.
struct alignas(64) Ring {  // NOLINT(clang-analyzer-optin.performance.Padding)
  // Written when a thread takes the ring or gives it back.
  std::atomic<int> state;
  std::atomic<std::uint64_t> owner;    // the owner generation: odd while the ring changes owner
  std::atomic<Count> start;            // `next` when its thread took it
  std::atomic<std::uint64_t> thread;   // the id its section is headed with
  std::atomic<std::uint64_t> process;  // where that thread runs
  platform::CrashStack crashStack;     // the owner's own: one it was given with the ring
  // Written by the owner alone, on every breadcrumb.
  alignas(64) std::atomic<Count> next;  // breadcrumbs ever begun here
  alignas(64) std::atomic<Count> sequence[kEntries];
  alignas(64) std::atomic<Word> text[kEntries][kWords];
};

inline unsigned Slot(Count k) noexcept { return static_cast<unsigned>(k) & (kEntries - 1); }

// Gives the calling thread a ring, or nullptr when none can be had (no
// memory for another block of rings: its breadcrumbs are then dropped until
// one comes free).
Ring* TakeRing() noexcept;

inline Ring* CurrentRing() noexcept { return static_cast<Ring*>(platform::ThreadValue()); }

inline Ring* OwnRing() noexcept {
  Ring* const ring = CurrentRing();
  if (OTRACE_LIKELY(ring != nullptr)) return ring;
  return TakeRing();
}

// A breadcrumb is written in three steps. The entry is claimed first, in
// one step: a signal handler that interrupts this breadcrumb and records one
// of its own records into the next entry, and one that logs passes over
// this entry, whose count still names an older breadcrumb. Where the words
// go depends on the claimed count, so no store of them can come before the
// claim. The count is set last.
//
// Every breadcrumb a handler wrote during the claim is whole: its count
// names it, or a newer one where a handler wrote all the way round the ring.
inline Count ClaimEntry(Ring* ring) noexcept {
  return Claim(ring->next,
               [ring](Count k) { return NamesAtLeast(ring->sequence[Slot(k)].load(std::memory_order_relaxed), k); });
}

template <int kCount>
inline void PutWords(std::atomic<Word>* text, const Word* words) noexcept {
#pragma GCC unroll 8
  for (int i = 0; i < kCount; ++i) text[i].store(words[i], std::memory_order_release);
}

inline void MarkWhole(Ring* ring, Count k, std::size_t skip) noexcept {
  ring->sequence[Slot(k)].store(Written(k, skip), std::memory_order_release);
}

// A text put together on the caller's stack, a word at a time: length
// bytes and its NUL.
struct Assembled {
  Word words[kWords];
  char* bytes() noexcept { return reinterpret_cast<char*>(words); }
};

// Publishes an assembled text of length bytes and its NUL.
void PublishAssembled(Ring* ring, const Assembled& text, std::size_t length) noexcept;

// The first kStored blocks of a held text as its entry's first words. On
// x86_64 each block goes in with one 16-byte store straight from its
// register: x86 makes a thread's stores visible to other threads in the
// order it made them, whatever their width, so the reader's argument
// (docs/design.md) holds as it does for the words' release stores.
// Elsewhere, and under ThreadSanitizer, they are the words' own release
// stores.
#if defined(OTRACE_ONE_INSTRUCTION_STEPS)
using BlockWords = std::atomic<Word>[2];

inline void PutBlock(std::atomic<Word>* words, __m128i block) noexcept {
  static_assert(sizeof(Word) == 8, "a block is two words");
  asm volatile("movaps %[block], %[words]"
               : [words] "=m"(*reinterpret_cast<BlockWords*>(words))
               : [block] "x"(block)
               : "memory");
}

// Two blocks in one statement, so that each store addresses its words
// directly.
inline void PutBlocks(std::atomic<Word>* words, __m128i first, __m128i second) noexcept {
  asm volatile(
      "movaps %[first], %[words0]\n\t"
      "movaps %[second], %[words1]"
      : [words0] "=m"(*reinterpret_cast<BlockWords*>(words)), [words1] "=m"(*reinterpret_cast<BlockWords*>(words + 2))
      : [first] "x"(first), [second] "x"(second)
      : "memory");
}
#endif

template <int kStored, int kBlocks>
inline void PutHeldWords(std::atomic<Word>* text, const copy::HeldText<kBlocks>& held) noexcept {
#if defined(OTRACE_ONE_INSTRUCTION_STEPS)
  if constexpr (kStored == 1) {
    PutBlock(text, held.first);
  } else {
    PutBlocks(text, held.first, held.block[0]);
    if constexpr (kStored == 3) PutBlock(text + 4, held.block[1]);
    if constexpr (kStored == 4) PutBlocks(text + 4, held.block[1], held.block[2]);
  }
#else
  constexpr int kCount = kStored * 16 / static_cast<int>(sizeof(Word));
  Word words[kCount];
  (void)copy::HeldBlocks<kStored>(held, words);
  PutWords<kCount>(text, words);
#endif
}

template <int kStored, int kBlocks>
inline void PublishBlocks(Ring* ring, const copy::HeldText<kBlocks>& held) noexcept {
  const Count k = ClaimEntry(ring);
  PutHeldWords<kStored>(ring->text[Slot(k)], held);
  MarkWhole(ring, k, held.skip);
}

// The hot path's store: false, storing nothing, while the calling thread
// has no ring yet. Taking one is a call, which the caller makes out of
// line, so that the hot path keeps nothing on the stack across it.
template <int kStored, int kBlocks>
inline bool StoreBlocksInOwnRing(const copy::HeldText<kBlocks>& held) noexcept {
  Ring* const ring = CurrentRing();
  if (OTRACE_UNLIKELY(ring == nullptr)) return false;
  PublishBlocks<kStored>(ring, held);
  return true;
}

inline bool TakeOwnRing() noexcept { return OwnRing() != nullptr; }

// A name and a text, each held in two blocks: false, storing nothing,
// while the calling thread has no ring yet.
#if defined(OTRACE_ONE_INSTRUCTION_STEPS)
// On x86_64 the two are put together in the entry itself, as in the
// single-caller ring: the name's blocks as they were loaded, the text moved
// to follow it, in 16-byte stores rather than words. x86 makes a thread's
// stores visible to other threads in the order it made them, whatever
// their width, so the reader's argument (docs/design.md) holds as it does
// for the words' release stores: every store of the text comes after the
// claim, and the count's store after the text. Elsewhere, and under
// ThreadSanitizer, the text is put together on the stack and published a
// word at a time.
inline bool StoreHeldPairInOwnRing(const copy::HeldText<kInlineBlocks>& head,
                                   const copy::HeldText<kInlineBlocks>& tail) noexcept {
  Ring* const ring = CurrentRing();
  if (OTRACE_UNLIKELY(ring == nullptr)) return false;
  const Count k = ClaimEntry(ring);
  char* const entry = reinterpret_cast<char*>(ring->text[Slot(k)]);
  char* const at = entry + head.skip + head.length;
  asm volatile(
      "movaps %[name0], (%[entry])\n\t"
      "movaps %[name1], 16(%[entry])\n\t"
      "movups %[text0], (%[at])\n\t"
      "movups %[text1], (%[rest])"
      :
      : [entry] "r"(entry), [at] "r"(at), [rest] "r"(at + 16 - tail.skip), [name0] "x"(head.first),
        [name1] "x"(head.block[0]), [text0] "x"(tail.front), [text1] "x"(tail.block[0])
      : "memory");
  MarkWhole(ring, k, head.skip);
  return true;
}
#else
bool StoreHeldPairInOwnRing(const copy::HeldText<kInlineBlocks>& head,
                            const copy::HeldText<kInlineBlocks>& tail) noexcept;
#endif
void StoreMeasuredName(const char* name, std::size_t length) noexcept;
void StoreMeasuredPair(const char* name, std::size_t length, const char* text, std::size_t extra) noexcept;

// The drain of the calling thread's own ring: its breadcrumbs since its
// last log, newest first, each emptied as it is taken.
struct DrainCursor {
  Ring* ring;
  Count next;  // the breadcrumb looked at last; the next one is the one before it
  int left;            // 0 once the run has ended
};

DrainCursor BeginDrain() noexcept;
std::size_t DrainLines(DrainCursor* cursor, char* out, std::size_t room) noexcept;

// The other threads' sections: for each thread of this process with
// breadcrumbs, an empty line, "Function trace of thread <id>:" and its
// newest breadcrumbs, newest first, left in its ring.
struct RingBlock;

struct OthersCursor {
  bool done;
  RingBlock* block;  // the block of the next ring to look at
  int index;         // that ring's index, counted over all blocks
  Ring* self;
  std::uint64_t process;
  Ring* ring;  // the ring being read, or nullptr between rings
  std::uint64_t owner;  // its owner generation when it was picked
  Count next;
  int left;
  bool headed;
  int looks;  // fresh looks taken at the ring before its first line
  std::uint64_t thread;
};

inline constexpr std::size_t kMaxHeading = 64;
inline constexpr std::size_t kMaxOthersStep = kMaxHeading + kMaxLine;

OthersCursor BeginOthers() noexcept;
std::size_t OtherLines(OthersCursor* cursor, char* out, std::size_t room) noexcept;

}  // namespace otrace::trace

#endif  // OTRACE_RING_STORE_H

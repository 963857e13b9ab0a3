#include "ring_store.h"

#include <cstring>
#include <new>

#include "platform.h"

namespace otrace::trace {

// Rings come in blocks: the first is part of the library's own memory, and
// each further block is mapped when a thread finds every ring taken. A ring
// is taken on a thread's first breadcrumb and given back when the thread
// ends, so rings are reused however many threads come and go, and the rings
// mapped are bounded by the most threads alive at once, not by a fixed
// pool: a process may run any number of threads. Blocks are linked in the
// order they were added and stay mapped while the library is loaded (a
// reader may be looking at any ring); unloading the library unmaps them.
constexpr int kRingsPerBlock = 64;

struct RingBlock {
  Ring rings[kRingsPerBlock];
  std::atomic<RingBlock*> next;  // the block added after this one
};

namespace {

RingBlock firstBlock;
// Rings ever taken, counted over all blocks in order: readers look no
// further.
std::atomic<int> ringsUsed{0};

std::size_t MappedSize() noexcept {
  constexpr std::size_t kPage = 65536;  // a multiple of every page size in use
  return (sizeof(RingBlock) + kPage - 1) / kPage * kPage;
}

template <typename Visit>
void ForEachTakenRing(Visit visit) noexcept {
  const int used = ringsUsed.load(std::memory_order_acquire);
  RingBlock* block = &firstBlock;
  for (int index = 0; index < used && block != nullptr; ++index) {
    visit(&block->rings[index % kRingsPerBlock]);
    if ((index + 1) % kRingsPerBlock == 0) block = block->next.load(std::memory_order_acquire);
  }
}

void GiveBack(void* value) noexcept {
  platform::ForgetThreadValue();
  Ring* const ring = static_cast<Ring*>(value);
  platform::ReturnCrashStack(&ring->crashStack);
  ring->state.store(kFree, std::memory_order_release);
}

// The ids a ring's section is headed with, and where its owner's
// breadcrumbs start. The owner generation is odd meanwhile; the stores are
// release stores, so a reader that sees any of them sees it odd or grown.
void ChangeOwner(Ring* ring, Count start, std::uint64_t thread, std::uint64_t process) noexcept {
  const std::uint64_t owner = ring->owner.load(std::memory_order_relaxed);
  ring->owner.store(owner + 1, std::memory_order_relaxed);
  ring->start.store(start, std::memory_order_release);
  ring->thread.store(thread, std::memory_order_release);
  ring->process.store(process, std::memory_order_release);
  ring->owner.store(owner + 2, std::memory_order_release);
}

// In the child of a fork only the forking thread goes on: every other ring,
// also one that a thread was taking when the process forked, is free again,
// and the forking thread's ring is headed with its ids in the child at once.
void ChildAfterFork() noexcept {
  Ring* const own = CurrentRing();
  ForEachTakenRing([own](Ring* ring) {
    if (ring == own || ring->state.load(std::memory_order_relaxed) == kFree) return;
    platform::DropCrashStack(&ring->crashStack);
    ring->state.store(kFree, std::memory_order_release);
  });
  if (own != nullptr) {
    ChangeOwner(own, own->start.load(std::memory_order_relaxed), platform::ThreadId(), platform::ProcessId());
  }
}

void UnmapBlocks() noexcept {
  RingBlock* block = firstBlock.next.exchange(nullptr, std::memory_order_acquire);
  while (block != nullptr) {
    RingBlock* const next = block->next.load(std::memory_order_relaxed);
    platform::UnmapPages(block, MappedSize());
    block = next;
  }
}

// The thread-exit and fork hooks are set at load; at unload the first is
// removed, then the blocks are unmapped. The system drops the fork hook
// itself when the library is unloaded.
struct ThreadWatch {
  ThreadWatch() noexcept {
    platform::WatchThreadExits(GiveBack);
    platform::WatchForks(ChildAfterFork);
  }
  ~ThreadWatch() {
    platform::StopWatchingThreadExits();
    UnmapBlocks();
  }
  ThreadWatch(const ThreadWatch&) = delete;
  ThreadWatch& operator=(const ThreadWatch&) = delete;
};
ThreadWatch threadWatch;

void NoteUsed(int count) noexcept {
  int seen = ringsUsed.load(std::memory_order_relaxed);
  while (seen < count && !ringsUsed.compare_exchange_weak(seen, count, std::memory_order_release)) {
  }
}

bool Claim(Ring* ring) noexcept {
  int expected = kFree;
  return ring->state.load(std::memory_order_relaxed) == kFree &&
         ring->state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire);
}

// A block added after `last`, its first ring claimed for the caller; or the
// block another thread added there meanwhile; nullptr when no memory can be
// had. Mapped memory is zero: every ring in it is free and empty. The
// rings are not written here, so that their pages become resident only as
// threads take them.
RingBlock* AddBlock(RingBlock* last, bool* claimedFirst) noexcept {
  *claimedFirst = false;
  void* const pages = platform::MapPages(MappedSize());
  if (pages == nullptr) return last->next.load(std::memory_order_acquire);
  RingBlock* const block = ::new (pages) RingBlock;
  block->rings[0].state.store(kClaimed, std::memory_order_relaxed);
  RingBlock* expected = nullptr;
  if (last->next.compare_exchange_strong(expected, block, std::memory_order_acq_rel)) {
    *claimedFirst = true;
    return block;
  }
  platform::UnmapPages(pages, MappedSize());
  return expected;
}

// The breadcrumbs of the ring's last thread are not this one's: they end
// where this thread starts.
void TakeOver(Ring* ring) noexcept {
  ChangeOwner(ring, ring->next.load(std::memory_order_relaxed), platform::ThreadId(), platform::ProcessId());
  ring->state.store(kInUse, std::memory_order_release);
}

Ring* ClaimAny(int* index) noexcept {
  RingBlock* block = &firstBlock;
  for (int base = 0;; base += kRingsPerBlock) {
    for (int i = 0; i < kRingsPerBlock; ++i) {
      if (!Claim(&block->rings[i])) continue;
      *index = base + i;
      return &block->rings[i];
    }
    RingBlock* next = block->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      bool claimedFirst = false;
      next = AddBlock(block, &claimedFirst);
      if (next == nullptr) return nullptr;
      if (claimedFirst) {
        *index = base + kRingsPerBlock;
        return &next->rings[0];
      }
    }
    block = next;
  }
}

}  // namespace

// The thread's first breadcrumb: a ring, and a crash stack when the
// process's crash handler wants one and the thread has none. What the
// system calls here do to errno is not the caller's concern.
OTRACE_NOINLINE Ring* TakeRing() noexcept {
  const platform::ErrorState caller = platform::SaveErrorState();
  int index = 0;
  Ring* ring = ClaimAny(&index);
  if (ring != nullptr) {
    NoteUsed(index + 1);
    TakeOver(ring);
    Ring* const kept = static_cast<Ring*>(platform::SetThreadValue(ring));
    if (kept == ring) {
      platform::GiveCrashStackIfWanted(&ring->crashStack);
    } else {
      // The platform keeps no value, or a signal handler on this thread
      // took a ring meanwhile: that one is the thread's.
      ring->state.store(kFree, std::memory_order_release);
      ring = kept;
    }
  }
  platform::RestoreErrorState(caller);
  return ring;
}

void PublishAssembled(Ring* ring, const Assembled& text, std::size_t length) noexcept {
  const int count = static_cast<int>(length / sizeof(Word)) + 1;
  const Count k = ClaimEntry(ring);
  std::atomic<Word>* const words = ring->text[Slot(k)];
  for (int i = 0; i < count; ++i) words[i].store(text.words[i], std::memory_order_release);
  MarkWhole(ring, k, 0);
}

namespace {

// A text of length bytes is put together on the stack; the word that holds
// its NUL starts as zero, so that no byte of what is published is left
// unset. The rest is written before it is read, and filling all 256 bytes
// first would cost every long breadcrumb a copy.
void BeginAssembled(Assembled* text, std::size_t length) noexcept { text->words[length / sizeof(Word)] = 0; }

}  // namespace

#if !defined(OTRACE_ONE_INSTRUCTION_STEPS)
bool StoreHeldPairInOwnRing(const copy::HeldText<kInlineBlocks>& head,
                            const copy::HeldText<kInlineBlocks>& tail) noexcept {
  Ring* const ring = CurrentRing();
  if (ring == nullptr) return false;
  Assembled text;  // NOLINT(cppcoreguidelines-pro-type-member-init): see BeginAssembled
  BeginAssembled(&text, head.length + tail.length);
  copy::PutHeld(text.bytes(), head);
  copy::PutHeld(text.bytes() + head.length, tail);
  PublishAssembled(ring, text, head.length + tail.length);
  return true;
}
#endif

void StoreMeasuredName(const char* name, std::size_t length) noexcept {
  Ring* const ring = OwnRing();
  if (ring == nullptr) return;
  Assembled text;  // NOLINT(cppcoreguidelines-pro-type-member-init): see BeginAssembled
  BeginAssembled(&text, length);
  copy::Put(text.bytes(), name, length, kEntrySize);
  PublishAssembled(ring, text, length);
}

void StoreMeasuredPair(const char* name, std::size_t length, const char* text, std::size_t extra) noexcept {
  Ring* const ring = OwnRing();
  if (ring == nullptr) return;
  Assembled assembled;  // NOLINT(cppcoreguidelines-pro-type-member-init): see BeginAssembled
  BeginAssembled(&assembled, length + extra);
  copy::Put(assembled.bytes(), name, length, kEntrySize);
  copy::Put(assembled.bytes() + length, text, extra, kEntrySize - length);
  PublishAssembled(ring, assembled, length + extra);
}

namespace {

// What an entry's count says of breadcrumb k: whole (with the offset of its
// text), not whole yet (claimed and being written, perhaps by a writer
// that a signal handler interrupted: a reader passes over it), taken by its
// owner's log, or overwritten by a newer one, as every older one then is
// too.
enum class Seen { kWhole, kNotYet, kTaken, kGone };

Seen Look(Count sequence, Count k, std::size_t* skip) noexcept {
  if (NamesLater(sequence, k)) return Seen::kGone;
  if (!NamesAtLeast(sequence, k)) return Seen::kNotYet;
  *skip = SkipOf(sequence);
  return WasTaken(sequence) ? Seen::kTaken : Seen::kWhole;
}

// Copies an entry's text, which starts skip bytes in, and a line end to
// out, where kMaxLine bytes are writable; returns the bytes written, or 0
// for an empty entry. The words are copied as they are, then the text is
// moved to the front.
std::size_t CopyLine(const Ring& ring, unsigned slot, std::size_t skip, char* out) noexcept {
  std::size_t end = kEntrySize;
  for (std::size_t i = 0; i < static_cast<std::size_t>(kWords); ++i) {
    const Word word = ring.text[slot][i].load(std::memory_order_acquire);
    char* const at = out + i * sizeof word;
    std::memcpy(at, &word, sizeof word);
    const std::size_t from = skip > i * sizeof word ? skip - i * sizeof word : 0;
    if (from >= sizeof word) continue;
    const void* const nul = std::memchr(at + from, '\0', sizeof word - from);
    if (nul != nullptr) {
      end = static_cast<std::size_t>(static_cast<const char*>(nul) - out);
      break;
    }
  }
  std::size_t length = end - skip;
  if (length > static_cast<std::size_t>(kMaxText)) length = kMaxText;
  if (length == 0) return 0;
  std::memmove(out, out + skip, length);
  out[length] = '\n';
  return length + 1;
}

// Whether the owner has begun to write over breadcrumb k since it was
// looked at: it claims an entry (advances `next`) before writing it, and a
// reader that saw any word of the new text then sees `next` past k's turn.
bool Overwritten(const Ring& ring, Count k) noexcept {
  return ring.next.load(std::memory_order_acquire) > k + kEntries;
}

int Window(Count next, Count start) noexcept {
  const Count recorded = next - start;
  return recorded < static_cast<Count>(kEntries) ? static_cast<int>(recorded) : kEntries;
}

// "\nFunction trace of thread <id>:\n", built by hand: the standard
// formatter is not meant for signal handlers.
std::size_t PutHeading(char* out, std::uint64_t thread) noexcept {
  static constexpr char kStart[] = "\nFunction trace of thread ";
  std::size_t used = sizeof kStart - 1;
  std::memcpy(out, kStart, used);
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + thread % 10);
    thread /= 10;
  } while (thread != 0);
  while (count > 0) out[used++] = digits[--count];
  out[used++] = ':';
  out[used++] = '\n';
  return used;
}

}  // namespace

// A forked child runs on in the thread that forked: its ring is its own
// there, under the child's ids. The fork hook sees to that; a child made
// without running fork hooks is caught here, at its first log.
DrainCursor BeginDrain() noexcept {
  Ring* const ring = CurrentRing();
  if (ring == nullptr) return DrainCursor{nullptr, 0, 0};
  const std::uint64_t process = platform::ProcessId();
  if (ring->process.load(std::memory_order_relaxed) != process) {
    ChangeOwner(ring, ring->start.load(std::memory_order_relaxed), platform::ThreadId(), process);
  }
  const Count next = ring->next.load(std::memory_order_relaxed);
  SameThreadOrder();
  return DrainCursor{ring, next, Window(next, ring->start.load(std::memory_order_relaxed))};
}

// The caller's own ring, which only its signal handlers write meanwhile. An
// entry that is not whole yet can only be one whose breadcrumb a signal
// handler running this drain interrupted: it is passed over, and stays for
// the next log. A line is kept only once its entry is marked taken, in the
// same step that checks it still holds the breadcrumb copied: a handler
// that interrupted the copy and wrote over the entry, or took it for a log
// of its own, leaves the line out.
std::size_t DrainLines(DrainCursor* cursor, char* out, std::size_t room) noexcept {
  std::size_t used = 0;
  while (cursor->left > 0 && room - used >= kMaxLine) {
    const Count k = --cursor->next;
    --cursor->left;
    const unsigned slot = Slot(k);
    std::atomic<Count>& sequence = cursor->ring->sequence[slot];
    const Count seen = sequence.load(std::memory_order_relaxed);
    SameThreadOrder();
    std::size_t skip = 0;
    const Seen state = Look(seen, k, &skip);
    if (state == Seen::kNotYet || state == Seen::kTaken) continue;
    const std::size_t line = state == Seen::kWhole ? CopyLine(*cursor->ring, slot, skip, out + used) : 0;
    SameThreadOrder();
    if (line == 0) {
      cursor->left = 0;
      break;
    }
    if (!ReplaceIfStill(sequence, seen, TakenFrom(seen))) {
      if (Look(sequence.load(std::memory_order_relaxed), k, &skip) == Seen::kTaken) continue;
      cursor->left = 0;
      break;
    }
    used += line;
  }
  return used;
}

OthersCursor BeginOthers() noexcept {
  OthersCursor cursor{};
  cursor.block = &firstBlock;
  cursor.self = CurrentRing();
  cursor.process = platform::ProcessId();
  return cursor;
}

namespace {

// The next ring of another live thread of this process, or nullptr. Its
// owner generation is read first, then what the section is headed with.
Ring* NextOther(OthersCursor* cursor) noexcept {
  const int used = ringsUsed.load(std::memory_order_acquire);
  while (cursor->index < used && cursor->block != nullptr) {
    Ring* const ring = &cursor->block->rings[cursor->index % kRingsPerBlock];
    if (++cursor->index % kRingsPerBlock == 0) cursor->block = cursor->block->next.load(std::memory_order_acquire);
    if (ring == cursor->self) continue;
    const std::uint64_t owner = ring->owner.load(std::memory_order_acquire);
    if (owner % 2 != 0 || ring->state.load(std::memory_order_acquire) != kInUse) continue;
    if (ring->process.load(std::memory_order_acquire) != cursor->process) continue;
    cursor->owner = owner;
    cursor->thread = ring->thread.load(std::memory_order_acquire);
    return ring;
  }
  return nullptr;
}

// Whether the ring has changed owner since the cursor picked it: checked
// after the reads it vouches for.
bool OwnerChanged(const OthersCursor& cursor) noexcept {
  return cursor.ring->owner.load(std::memory_order_acquire) != cursor.owner;
}

}  // namespace

// Where a section's newest breadcrumb is read from: taken as late as
// possible, just before its first line, so that the log's writes before it
// give the thread no time to overwrite what it names.
void Snapshot(OthersCursor* cursor) noexcept {
  cursor->next = cursor->ring->next.load(std::memory_order_acquire);
  cursor->left = Window(cursor->next, cursor->ring->start.load(std::memory_order_acquire));
}

// A thread that records fast may overwrite its newest breadcrumbs while
// they are read: before its section has a line, a fresh look is taken a few
// times; after that, older lines are gone too and the section ends.
constexpr int kFreshLooks = 4;

// A section is headed only once its first line is known whole: a thread
// whose breadcrumbs were all taken, or changed while read, has none. A ring
// that changes owner while it is read ends its section there.
std::size_t OtherLines(OthersCursor* cursor, char* out, std::size_t room) noexcept {
  std::size_t used = 0;
  for (;;) {
    if (cursor->ring == nullptr) {
      Ring* const ring = NextOther(cursor);
      if (ring == nullptr) {
        cursor->done = true;
        return used;
      }
      cursor->ring = ring;
      cursor->headed = false;
      cursor->looks = 0;
    }
    if (room - used < kMaxOthersStep) return used;
    if (!cursor->headed) Snapshot(cursor);
    while (cursor->left > 0) {
      if (room - used < (cursor->headed ? kMaxLine : kMaxOthersStep)) return used;
      const Count k = --cursor->next;
      --cursor->left;
      const unsigned slot = Slot(k);
      const std::atomic<Count>& sequence = cursor->ring->sequence[slot];
      const Count before = sequence.load(std::memory_order_acquire);
      std::size_t skip = 0;
      const Seen seen = Look(before, k, &skip);
      if (seen == Seen::kNotYet) continue;
      const std::size_t heading = cursor->headed ? 0 : PutHeading(out + used, cursor->thread);
      const std::size_t line = seen == Seen::kWhole ? CopyLine(*cursor->ring, slot, skip, out + used + heading) : 0;
      const bool changed = seen == Seen::kGone || Overwritten(*cursor->ring, k);
      if (OwnerChanged(*cursor)) break;
      if (changed && !cursor->headed && ++cursor->looks < kFreshLooks) {
        Snapshot(cursor);
        continue;
      }
      if (line == 0 || changed) break;
      used += heading + line;
      cursor->headed = true;
    }
    cursor->ring = nullptr;
  }
}

}  // namespace otrace::trace

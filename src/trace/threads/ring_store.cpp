#include "ring_store.h"

#include <cstring>

namespace otrace::trace {

namespace {

// A fixed pool, part of the library's own memory: rings are never
// allocated, so taking one is safe anywhere, memory stays bounded however
// many threads come and go, and unloading the library frees them all. A
// ring is taken on a thread's first breadcrumb and given back when the
// thread ends; while every ring is in use, a further thread's breadcrumbs
// are dropped, and it tries again on its next one.
constexpr int kRings = 256;
Ring rings[kRings];
// Rings ever taken: readers look no further.
std::atomic<int> ringsUsed{0};

void GiveBack(void* value) noexcept {
  platform::ForgetThreadValue();
  static_cast<Ring*>(value)->state.store(kFree, std::memory_order_release);
}

// The thread-exit hook is set at load and removed at unload.
struct ThreadWatch {
  ThreadWatch() noexcept { platform::WatchThreadExits(GiveBack); }
  ~ThreadWatch() { platform::StopWatchingThreadExits(); }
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

// The breadcrumbs of the ring's last thread are not this one's: they end
// where this thread starts.
void TakeOver(Ring* ring) noexcept {
  ring->start.store(ring->next.load(std::memory_order_relaxed), std::memory_order_relaxed);
  ring->thread.store(platform::ThreadId(), std::memory_order_relaxed);
  ring->process.store(platform::ProcessId(), std::memory_order_relaxed);
  ring->state.store(kInUse, std::memory_order_release);
}

// What an entry's count says of breadcrumb k: whole (with the offset of its
// text), not whole yet (claimed and being written, perhaps by a writer
// that a signal handler interrupted: a reader passes over it), or
// overwritten by a newer one, as every older one then is too.
enum class Seen { kWhole, kNotYet, kGone };

Seen Look(std::uint64_t sequence, std::uint64_t k, std::size_t* skip) noexcept {
  const std::uint64_t breadcrumb = sequence / 64;
  if (breadcrumb > k) return Seen::kGone;
  if (breadcrumb < k || sequence % 64 == 0) return Seen::kNotYet;
  *skip = static_cast<std::size_t>(sequence % 64 - 2) / 2;
  return Seen::kWhole;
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

// Empties an entry of the caller's own ring: its text's first byte
// becomes 0.
void Empty(Ring* ring, unsigned slot, std::size_t skip) noexcept {
  std::atomic<Word>& at = ring->text[slot][skip / sizeof(Word)];
  Word word = at.load(std::memory_order_relaxed);
  char bytes[sizeof word];
  std::memcpy(bytes, &word, sizeof word);
  bytes[skip % sizeof word] = '\0';
  std::memcpy(&word, bytes, sizeof word);
  at.store(word, std::memory_order_relaxed);
}

// Whether the owner has begun to write over breadcrumb k since it was
// looked at: it claims an entry (advances `next`) before writing it, and a
// reader that saw any word of the new text then sees `next` past k's turn.
bool Overwritten(const Ring& ring, std::uint64_t k) noexcept {
  return ring.next.load(std::memory_order_acquire) > k + kEntries;
}

int Window(std::uint64_t next, std::uint64_t start) noexcept {
  const std::uint64_t recorded = next - start;
  return recorded < static_cast<std::uint64_t>(kEntries) ? static_cast<int>(recorded) : kEntries;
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

OTRACE_NOINLINE Ring* TakeRing() noexcept {
  for (int i = 0; i < kRings; ++i) {
    Ring* const ring = &rings[i];
    if (!Claim(ring)) continue;
    NoteUsed(i + 1);
    TakeOver(ring);
    if (!platform::SetThreadValue(ring)) {
      ring->state.store(kFree, std::memory_order_release);
      return nullptr;
    }
    return ring;
  }
  return nullptr;
}

void PublishStaged(Ring* ring, std::size_t length) noexcept {
  Word words[kWords];
  const int count = static_cast<int>(length / sizeof(Word)) + 1;
  std::memcpy(words, ring->staging, static_cast<std::size_t>(count) * sizeof(Word));
  Publish(ring, 0, [&](std::atomic<Word>* text) {
    for (int i = 0; i < count; ++i) text[i].store(words[i], std::memory_order_release);
  });
}

void StoreHeldPair(const copy::HeldText<kInlineBlocks>& head, const copy::HeldText<kInlineBlocks>& tail) noexcept {
  Ring* const ring = OwnRing();
  if (ring == nullptr) return;
  copy::PutHeld(ring->staging, head);
  copy::PutHeld(ring->staging + head.length, tail);
  PublishStaged(ring, head.length + tail.length);
}

void StoreMeasuredName(const char* name, std::size_t length) noexcept {
  Ring* const ring = OwnRing();
  if (ring == nullptr) return;
  copy::Put(ring->staging, name, length, kEntrySize);
  PublishStaged(ring, length);
}

void StoreMeasuredPair(const char* name, std::size_t length, const char* text, std::size_t extra) noexcept {
  Ring* const ring = OwnRing();
  if (ring == nullptr) return;
  copy::Put(ring->staging, name, length, kEntrySize);
  copy::Put(ring->staging + length, text, extra, kEntrySize - length);
  PublishStaged(ring, length + extra);
}

// A forked child runs on in the thread that forked: its ring is its own
// there, under the child's ids.
DrainCursor BeginDrain() noexcept {
  Ring* const ring = CurrentRing();
  if (ring == nullptr) return DrainCursor{nullptr, 0, 0};
  const std::uint64_t process = platform::ProcessId();
  if (ring->process.load(std::memory_order_relaxed) != process) {
    ring->thread.store(platform::ThreadId(), std::memory_order_relaxed);
    ring->process.store(process, std::memory_order_relaxed);
  }
  const std::uint64_t next = ring->next.load(std::memory_order_relaxed);
  return DrainCursor{ring, next, Window(next, ring->start.load(std::memory_order_relaxed))};
}

// An entry that is not whole yet can only be one that a signal handler
// running this drain interrupted: it is passed over, and stays.
std::size_t DrainLines(DrainCursor* cursor, char* out, std::size_t room) noexcept {
  std::size_t used = 0;
  while (cursor->left > 0 && room - used >= kMaxLine) {
    const std::uint64_t k = --cursor->next;
    --cursor->left;
    const unsigned slot = Slot(k);
    std::size_t skip = 0;
    const Seen seen = Look(cursor->ring->sequence[slot].load(std::memory_order_acquire), k, &skip);
    if (seen == Seen::kNotYet) continue;
    const std::size_t line = seen == Seen::kWhole ? CopyLine(*cursor->ring, slot, skip, out + used) : 0;
    if (line == 0) {
      cursor->left = 0;
      break;
    }
    Empty(cursor->ring, slot, skip);
    used += line;
  }
  return used;
}

OthersCursor BeginOthers() noexcept {
  OthersCursor cursor{};
  cursor.self = CurrentRing();
  cursor.process = platform::ProcessId();
  return cursor;
}

namespace {

// The next ring of another live thread of this process, or nullptr.
Ring* NextOther(OthersCursor* cursor) noexcept {
  const int used = ringsUsed.load(std::memory_order_acquire);
  while (cursor->index < used) {
    Ring* const ring = &rings[cursor->index++];
    if (ring == cursor->self || ring->state.load(std::memory_order_acquire) != kInUse) continue;
    if (ring->process.load(std::memory_order_relaxed) != cursor->process) continue;
    return ring;
  }
  return nullptr;
}

}  // namespace

// Where a section's newest breadcrumb is read from: taken as late as
// possible, just before its first line, so that the log's writes before it
// give the thread no time to overwrite what it names.
void Snapshot(OthersCursor* cursor) noexcept {
  cursor->next = cursor->ring->next.load(std::memory_order_acquire);
  cursor->left = Window(cursor->next, cursor->ring->start.load(std::memory_order_relaxed));
}

// A thread that records fast may overwrite its newest breadcrumbs while
// they are read: before its section has a line, a fresh look is taken a few
// times; after that, older lines are gone too and the section ends.
constexpr int kFreshLooks = 4;

// A section is headed only once its first line is known whole: a thread
// whose breadcrumbs were all taken, or changed while read, has none.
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
      cursor->thread = ring->thread.load(std::memory_order_relaxed);
      cursor->headed = false;
      cursor->looks = 0;
    }
    if (room - used < kMaxOthersStep) return used;
    if (!cursor->headed) Snapshot(cursor);
    while (cursor->left > 0) {
      if (room - used < (cursor->headed ? kMaxLine : kMaxOthersStep)) return used;
      const std::uint64_t k = --cursor->next;
      --cursor->left;
      const unsigned slot = Slot(k);
      const std::atomic<std::uint64_t>& sequence = cursor->ring->sequence[slot];
      const std::uint64_t before = sequence.load(std::memory_order_acquire);
      std::size_t skip = 0;
      const Seen seen = Look(before, k, &skip);
      if (seen == Seen::kNotYet) continue;
      const std::size_t heading = cursor->headed ? 0 : PutHeading(out + used, cursor->thread);
      const std::size_t line = seen == Seen::kWhole ? CopyLine(*cursor->ring, slot, skip, out + used + heading) : 0;
      const bool changed = seen == Seen::kGone || Overwritten(*cursor->ring, k);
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

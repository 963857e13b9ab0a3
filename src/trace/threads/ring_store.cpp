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
  ring->start.store(ring->count.load(std::memory_order_relaxed), std::memory_order_relaxed);
  ring->thread.store(platform::ThreadId(), std::memory_order_relaxed);
  ring->process.store(platform::ProcessId(), std::memory_order_relaxed);
  ring->state.store(kInUse, std::memory_order_release);
}

inline unsigned Slot(std::uint64_t k) noexcept { return static_cast<unsigned>(k) & (kEntries - 1); }

// Copies an entry's text (at most 255 characters) and a line end to out,
// where kMaxLine bytes are writable; returns the bytes written, or 0 for an
// empty entry.
std::size_t CopyLine(const Ring& ring, unsigned slot, char* out) noexcept {
  std::size_t length = kMaxText;
  for (int i = 0; i < kWords; ++i) {
    const Word word = ring.text[slot][i].load(std::memory_order_relaxed);
    char* const at = out + static_cast<std::size_t>(i) * sizeof word;
    std::memcpy(at, &word, sizeof word);
    const void* const nul = std::memchr(at, '\0', sizeof word);
    if (nul != nullptr) {
      length = static_cast<std::size_t>(static_cast<const char*>(nul) - out);
      break;
    }
  }
  if (length > static_cast<std::size_t>(kMaxText)) length = kMaxText;
  if (length == 0) return 0;
  out[length] = '\n';
  return length + 1;
}

// Empties an entry of the caller's own ring: its first byte becomes 0.
void Empty(Ring* ring, unsigned slot) noexcept {
  Word word = ring->text[slot][0].load(std::memory_order_relaxed);
  char bytes[sizeof word];
  std::memcpy(bytes, &word, sizeof word);
  bytes[0] = '\0';
  std::memcpy(&word, bytes, sizeof word);
  ring->text[slot][0].store(word, std::memory_order_relaxed);
}

int Window(std::uint64_t count, std::uint64_t start) noexcept {
  const std::uint64_t recorded = count - start;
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
  Publish(ring, [&](std::atomic<Word>* text) {
    for (int i = 0; i < count; ++i) text[i].store(words[i], std::memory_order_relaxed);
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
  const std::uint64_t count = ring->count.load(std::memory_order_relaxed);
  return DrainCursor{ring, count, Window(count, ring->start.load(std::memory_order_relaxed))};
}

// The sequence check matters only for a drain from a signal handler that
// interrupted this thread's own breadcrumb: the entry being written is left
// out, and so is every older one.
std::size_t DrainLines(DrainCursor* cursor, char* out, std::size_t room) noexcept {
  std::size_t used = 0;
  for (; cursor->left > 0 && room - used >= kMaxLine; --cursor->left) {
    const std::uint64_t k = cursor->next - 1;
    const unsigned slot = Slot(k);
    if (cursor->ring->sequence[slot].load(std::memory_order_acquire) != 2 * k + 2) break;
    const std::size_t line = CopyLine(*cursor->ring, slot, out + used);
    if (line == 0) break;
    Empty(cursor->ring, slot);
    used += line;
    cursor->next = k;
  }
  if (cursor->left > 0 && room - used >= kMaxLine) cursor->left = 0;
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
      cursor->next = ring->count.load(std::memory_order_acquire);
      cursor->left = Window(cursor->next, ring->start.load(std::memory_order_relaxed));
      cursor->headed = false;
    }
    while (cursor->left > 0) {
      if (room - used < (cursor->headed ? kMaxLine : kMaxOthersStep)) return used;
      const std::uint64_t k = cursor->next - 1;
      const unsigned slot = Slot(k);
      const std::atomic<std::uint64_t>& sequence = cursor->ring->sequence[slot];
      if (sequence.load(std::memory_order_acquire) != 2 * k + 2) break;
      const std::size_t heading = cursor->headed ? 0 : PutHeading(out + used, cursor->thread);
      const std::size_t line = CopyLine(*cursor->ring, slot, out + used + heading);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (line == 0 || sequence.load(std::memory_order_relaxed) != 2 * k + 2) break;
      used += heading + line;
      cursor->headed = true;
      cursor->next = k;
      --cursor->left;
    }
    cursor->ring = nullptr;
  }
}

}  // namespace otrace::trace

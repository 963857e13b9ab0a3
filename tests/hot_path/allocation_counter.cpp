/*
 * Wraps malloc and its relatives, counts the calls made while counting is on, and passes them to
 * the next allocator in the symbol search order. The first call looks that allocator up with
 * dlsym; what the lookup itself requests comes from a small static buffer, whose blocks free and
 * realloc recognise by address. Starting clears the counter and stopping returns it, and the
 * counter may live in storage the caller provides. With the address sanitizer, which brings its
 * own malloc, the functions are stubs and the count is 0.
 */
#include "allocation_counter.h"

#if defined(__SANITIZE_ADDRESS__)
#define OTRACE_TEST_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OTRACE_TEST_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef OTRACE_TEST_COUNT_ALLOCATIONS
#define OTRACE_TEST_COUNT_ALLOCATIONS 1
#endif

#if !OTRACE_TEST_COUNT_ALLOCATIONS

namespace otrace_test {

bool AllocationCountingAvailable() { return false; }
void StartCountingAllocations() {}
long StopCountingAllocations() { return 0; }
void CountAllocationsInto(std::atomic<long>*) {}

}  // namespace otrace_test

#else

#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

// One flag for the process, so allocations of other threads count as well.
std::atomic<bool> counting{false};
std::atomic<long> ownAllocations{0};
std::atomic<long>* allocations = &ownAllocations;

using MallocFn = void* (*)(std::size_t);
using CallocFn = void* (*)(std::size_t, std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);
using FreeFn = void (*)(void*);
using AlignedAllocFn = void* (*)(std::size_t, std::size_t);
using PosixMemalignFn = int (*)(void**, std::size_t, std::size_t);

struct NextAllocator {
  MallocFn malloc;
  CallocFn calloc;
  ReallocFn realloc;
  FreeFn free;
  AlignedAllocFn aligned_alloc;
  PosixMemalignFn posix_memalign;
  AlignedAllocFn memalign;
};

NextAllocator next;
// Set during the lookup, so that a malloc made by dlsym takes the static buffer instead of
// starting the lookup again.
bool resolving;

// Serves the few allocations the symbol lookup itself may make before the
// real allocator is known. Never freed.
alignas(std::max_align_t) char bootstrap[4096];
std::size_t bootstrapUsed;

void* BootstrapAllocate(std::size_t size) {
  // Rounds up to keep the next block aligned: with an alignment of 16, a request of 20 takes 32.
  const std::size_t aligned = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  if (aligned > sizeof bootstrap - bootstrapUsed) return nullptr;
  void* block = bootstrap + bootstrapUsed;
  bootstrapUsed += aligned;
  return block;
}

bool FromBootstrap(const void* block) {
  const char* p = static_cast<const char*>(block);
  return p >= bootstrap && p < bootstrap + sizeof bootstrap;
}

template <typename T>
void Resolve(T* target, const char* name) {
  *target = reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

// True once the next allocator is known; false while it is being looked up.
bool Ready() {
  if (next.malloc != nullptr) return true;
  if (resolving) return false;
  resolving = true;
  NextAllocator found{};
  Resolve(&found.malloc, "malloc");
  Resolve(&found.calloc, "calloc");
  Resolve(&found.realloc, "realloc");
  Resolve(&found.free, "free");
  Resolve(&found.aligned_alloc, "aligned_alloc");
  Resolve(&found.posix_memalign, "posix_memalign");
  Resolve(&found.memalign, "memalign");
  // Stored only when all seven are found, as a non-null next.malloc tells Ready that the lookup is
  // complete.
  next = found;
  resolving = false;
  return next.malloc != nullptr;
}

void Count() {
  if (counting.load(std::memory_order_relaxed)) allocations->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

namespace otrace_test {

bool AllocationCountingAvailable() { return true; }

void StartCountingAllocations() {
  (void)Ready();
  // Cleared before the flag goes up, so no allocation of the new span is wiped out.
  allocations->store(0);
  counting.store(true);
}

long StopCountingAllocations() {
  counting.store(false);
  return allocations->load();
}

// The storage is zeroed by the next start and must outlive the counting.
void CountAllocationsInto(std::atomic<long>* storage) { allocations = storage; }

}  // namespace otrace_test

extern "C" {

void* malloc(std::size_t size) noexcept {
  if (!Ready()) return BootstrapAllocate(size);
  Count();
  return next.malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  if (!Ready()) {
    if (size != 0 && count > static_cast<std::size_t>(-1) / size) return nullptr;
    return BootstrapAllocate(count * size);  // static memory is already zero
  }
  Count();
  return next.calloc(count, size);
}

void* realloc(void* block, std::size_t size) noexcept {
  if (!Ready() || FromBootstrap(block)) {
    void* moved = Ready() ? next.malloc(size) : BootstrapAllocate(size);
    if (moved != nullptr && block != nullptr) {
      // The size of a static block is not recorded, so the copy is bounded by the buffer's end: a
      // block at offset 4000 grown to 200 bytes copies 96.
      const std::size_t available = static_cast<std::size_t>(bootstrap + sizeof bootstrap - static_cast<char*>(block));
      std::memmove(moved, block, size < available ? size : available);
    }
    Count();
    return moved;
  }
  Count();
  return next.realloc(block, size);
}

void free(void* block) noexcept {
  // The next allocator never handed out the static blocks, so they must not reach its free.
  if (block == nullptr || FromBootstrap(block)) return;
  if (Ready()) next.free(block);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  // Aligned requests have no static fallback and fail while the lookup runs.
  if (!Ready()) return nullptr;
  Count();
  return next.aligned_alloc(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
  if (!Ready()) return ENOMEM;
  Count();
  return next.posix_memalign(block, alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  if (!Ready()) return nullptr;
  Count();
  return next.memalign(alignment, size);
}

}  // extern "C"

#endif  // OTRACE_TEST_COUNT_ALLOCATIONS

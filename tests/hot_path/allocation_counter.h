// Counts heap allocations made by anything in the process, the library
// included, while counting is switched on. The test binary defines the C
// allocation functions itself, so every module's calls land here first and
// are passed on to the allocator that would otherwise have served them.
#ifndef OTRACE_TESTS_ALLOCATION_COUNTER_H
#define OTRACE_TESTS_ALLOCATION_COUNTER_H

#include <atomic>

namespace otrace_test {

// False in builds with AddressSanitizer, which owns the allocation functions
// and must see every call first; the count then runs in the other builds.
bool AllocationCountingAvailable();

void StartCountingAllocations();
// Stops counting and returns the allocations seen since the start.
long StopCountingAllocations();

// Counts into *storage from now on instead of the counter's own variable:
// shared memory, for instance, lets a parent read what a child counted
// after the child has died.
void CountAllocationsInto(std::atomic<long>* storage);

}  // namespace otrace_test

#endif  // OTRACE_TESTS_ALLOCATION_COUNTER_H

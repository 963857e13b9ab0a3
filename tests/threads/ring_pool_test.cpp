// libotrace_mt's rings seen from inside: what a forked child does with the
// rings of the parent's threads, and a section whose ring changes owner
// while a log reads it. The two tests take rings in a known order: the
// fork test runs first in its process, and each test takes the lowest free
// rings.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ring_store.h"
#include "trace_ring.h"

namespace otrace::trace {
namespace {

// Threads that each record and keep their ring until released.
class Holders {
 public:
  explicit Holders(int count) : rings_(static_cast<std::size_t>(count)) {
    for (int t = 0; t < count; ++t) {
      threads_.emplace_back([this, t] {
        Record("holder", nullptr);
        rings_[static_cast<std::size_t>(t)].store(CurrentRing());
        while (!release_.load()) std::this_thread::yield();
      });
    }
    for (auto& ring : rings_) {
      while (ring.load() == nullptr) std::this_thread::yield();
    }
  }
  ~Holders() {
    release_.store(true);
    for (std::thread& thread : threads_) thread.join();
  }
  std::set<Ring*> Rings() const {
    std::set<Ring*> rings;
    for (const auto& ring : rings_) rings.insert(ring.load());
    return rings;
  }

 private:
  std::vector<std::atomic<Ring*>> rings_;
  std::atomic<bool> release_{false};
  std::vector<std::thread> threads_;
};

// In the child of a fork only the forking thread goes on: the rings of the
// parent's other threads are free there, one that a thread was taking when
// the process forked too, and the child's new threads take them.
TEST(RingPool, AForkedChildTakesTheRingsOfTheParentsOtherThreads) {
  Record("main", nullptr);
  std::set<Ring*> parents;
  {
    Holders holders(3);
    parents = holders.Rings();
    // One of them caught half taken.
    (*parents.begin())->state.store(kClaimed);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      alarm(30);
      Holders children(3);
      _exit(children.Rings() == parents ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's threads took other rings";
    (*parents.begin())->state.store(kInUse);
  }
}

// A log picks another thread's ring and reads what its section is headed
// with; before it reads the breadcrumbs, that thread ends and a new one
// takes the same ring and records. The section must not put the new
// thread's breadcrumbs under the old thread's id.
TEST(RingPool, ASectionNeverHoldsTheBreadcrumbsOfTheRingsNextOwner) {
  Record("reader", nullptr);
  std::atomic<Ring*> firstRing{nullptr};
  std::atomic<bool> firstEnds{false};
  std::uint64_t firstId = 0;
  std::thread first([&] {
    Record("first_owner", nullptr);
    firstId = platform::ThreadId();
    firstRing.store(CurrentRing());
    while (!firstEnds.load()) std::this_thread::yield();
  });
  while (firstRing.load() == nullptr) std::this_thread::yield();

  OthersCursor cursor = BeginOthers();
  char out[8192];
  // Too little room for a line: the cursor picks the ring, reads its
  // heading's id, and stops.
  ASSERT_EQ(OtherLines(&cursor, out, kMaxOthersStep - 1), 0u);
  ASSERT_EQ(cursor.ring, firstRing.load());
  firstEnds.store(true);
  first.join();

  Ring* secondRing = nullptr;
  std::atomic<bool> secondEnds{false};
  std::atomic<bool> recorded{false};
  std::thread second([&] {
    Record("second_owner", nullptr);
    secondRing = CurrentRing();
    recorded.store(true);
    while (!secondEnds.load()) std::this_thread::yield();
  });
  while (!recorded.load()) std::this_thread::yield();
  EXPECT_EQ(secondRing, firstRing.load()) << "the new thread took another ring";

  std::string text;
  while (!cursor.done) text.append(out, OtherLines(&cursor, out, sizeof out));
  secondEnds.store(true);
  second.join();
  const std::string firstHeading = "Function trace of thread " + std::to_string(firstId) + ":\n";
  EXPECT_EQ(text.find(firstHeading + "second_owner\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace otrace::trace

// A host that crashes two calls below main, for otrace-symbolize's tests.
// Built without optimisation and with debug information, so that each frame
// stays where its source line says; the store is always inlined, so that
// frame #0 sits in an inlined call; C++, so that names need demangling. The
// tests find the lines they expect by the "line:" markers.
#include <cstddef>

#include "otrace.h"
#include "otrace_crash.h"

volatile int sink;

static inline __attribute__((always_inline)) void store(int* where, int value) {
  *where = value;  /* line: store */
}

namespace shop {

__attribute__((noinline)) void crash_here(int* where) {
  store(where, 1);  /* line: inlined store */
  sink = 1;
}

// The statement after each call starts a line of its own, so that a return
// address looked up as it is names the wrong line.
__attribute__((noinline)) void one_level_up(int* where) {  /* line: start of one_level_up */
  crash_here(where);  /* line: call */
  sink = 2;  /* line: after call */
}

}  // namespace shop

int main() {
  if (OInstallCrashHandler() != 0) return 1;
  OLogFunctionTrace("main", nullptr);
  shop::one_level_up(nullptr);  /* line: main's call */
  sink = 3;
  return 0;
}

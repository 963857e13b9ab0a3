// A host that crashes 35 distinct calls deep, for otrace-report's benchmark:
// with main, the C library's frames and _start its crash log has 40
// frame lines, and with -g each of its frames has a function, file and line
// for otrace-report to find. Built and run by report_time.sh.
#include "otrace.h"
#include "otrace_crash.h"

int* volatile nowhere = nullptr;  // read at run time: the compiler cannot drop the store

namespace {

__attribute__((noinline)) void Crash() { *nowhere = 1; }

template <int N>
__attribute__((noinline)) void Call() {
  Call<N - 1>();
  __asm__ volatile("");  // not a tail call: each level keeps its frame
}

template <>
__attribute__((noinline)) void Call<0>() {
  Crash();
  __asm__ volatile("");
}

}  // namespace

int main() {
  if (OInstallCrashHandler() != 0) return 1;
  OLogFunctionTrace("main", nullptr);
  OLogFunctionTrace("load_order", " 17");
  OLogFunctionTrace("total_quantity", " apple");
  Call<34>();
  return 0;
}

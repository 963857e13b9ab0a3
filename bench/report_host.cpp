// A host that crashes 35 distinct calls deep, for otrace-report's benchmark:
// with main, the C library's frames and _start its crash log has 40
// frame lines, and with -g each of its frames has a function, file and line
// for otrace-report to find. Built and run by report_time.sh.
#include "call_chain.h"
#include "otrace.h"
#include "otrace_crash.h"

int* volatile nowhere = nullptr;  // read at run time: the compiler cannot drop the store

void otrace_bench::ChainEnd() { *nowhere = 1; }

int main() {
  using otrace_bench::Call;
  if (OInstallCrashHandler() != 0) return 1;
  OLogFunctionTrace("main", nullptr);
  OLogFunctionTrace("load_order", " 17");
  OLogFunctionTrace("total_quantity", " apple");
  Call<34>();
  return 0;
}

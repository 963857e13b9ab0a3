// The Windows side of the thread tests: the id a section is headed with and
// the process's resident memory.
#include <windows.h>
#include <psapi.h>

#include "log_sections.h"

namespace otrace_test {

long ThreadId() { return static_cast<long>(GetCurrentThreadId()); }

long ResidentKilobytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long>(counters.WorkingSetSize / 1024);
}

}  // namespace otrace_test

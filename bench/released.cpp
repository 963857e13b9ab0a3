#include "released.h"

#include <dlfcn.h>

#include "otrace.h"

namespace otrace_bench {

namespace {

#if defined(OTRACE_RELEASED_LIBRARY)
// 1.0.0 is loaded beside the linked library under the same names, so it is
// kept out of the global scope (RTLD_LOCAL) and found by dlsym. POSIX lets
// a data pointer from dlsym hold a function's address.
TwoCopies LoadBoth() {
  TwoCopies copies;
  copies.current = &OLogFunctionTrace;
  void* handle = dlopen(OTRACE_RELEASED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  void* symbol = handle != nullptr ? dlsym(handle, "OLogFunctionTrace") : nullptr;
  if (symbol == nullptr) {
    const char* why = dlerror();
    copies.note = std::string("skipped: cannot load ") + OTRACE_RELEASED_LIBRARY + ": " +
                  (why != nullptr ? why : "no OLogFunctionTrace");
    return copies;
  }
  copies.released = reinterpret_cast<TraceFunction>(symbol);
  if (copies.released == copies.current) {
    copies.released = nullptr;
    copies.note = "skipped: the loader gave the linked copy for 1.0.0";
    return copies;
  }
  copies.note = "1.0.0 built from commit " OTRACE_RELEASED_COMMIT;
  return copies;
}
#else
TwoCopies LoadBoth() {
  TwoCopies copies;
  copies.current = &OLogFunctionTrace;
  copies.note = "skipped: " OTRACE_RELEASED_SKIPPED;
  return copies;
}
#endif

}  // namespace

const TwoCopies& LoadTwoCopies() {
  static const TwoCopies copies = LoadBoth();
  return copies;
}

}  // namespace otrace_bench

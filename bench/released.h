// The library as released (1.0.0), built from its commit beside this one
// and loaded with dlopen, and the library being built, linked: rows call
// either through its entry point's address, in the same way.
#ifndef OTRACE_BENCH_RELEASED_H
#define OTRACE_BENCH_RELEASED_H

#include <string>

namespace otrace_bench {

using TraceFunction = void (*)(const char* name, const char* text);

struct TwoCopies {
  TraceFunction current = nullptr;   // this build's OLogFunctionTrace, linked
  TraceFunction released = nullptr;  // 1.0.0's
  std::string note;                  // which copies run, or why the rows are skipped
  bool ok() const { return current != nullptr && released != nullptr; }
};

// Loads 1.0.0 on the first call.
const TwoCopies& LoadTwoCopies();

}  // namespace otrace_bench

#endif  // OTRACE_BENCH_RELEASED_H

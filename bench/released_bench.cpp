// The breadcrumb against the library as released (1.0.0): names of 4, 12
// and 33 characters, and a 10-character name with a 20-character text. Both
// copies are called through their entry points' addresses, in the same
// loop; the paired rows time them back to back.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench.h"
#include "pairs.h"
#include "released.h"

namespace otrace_bench {

namespace {

constexpr int kBatch = 1000;  // calls per timed side of a pair

// Every name and text starts 5 bytes into a 16-byte block, so that the
// rows do not depend on where the linker happened to put a literal. The
// 33-character name then spans three blocks, the others one or two.
constexpr std::size_t kSkew = 5;
alignas(64) char storage[2][128];

const char* Place(int slot, const char* text) {
  char* at = storage[slot] + kSkew;
  std::strcpy(at, text);
  return at;
}

struct Case {
  const char* row;
  const char* name;
  const char* text;  // null for a name alone
};

constexpr Case kCases[] = {
    {"name4", "draw", nullptr},
    {"name12", "render_frame", nullptr},
    {"name33", "Renderer::submit_command_buffers_", nullptr},
    {"name10_text20", "parse_json", " frame=000123 ok=yes"},
};

// One copy of the loop for both sides of a pair, so that they differ in
// nothing but the library called (see Calls in threads_bench.cpp).
__attribute__((noinline)) void Calls(TraceFunction trace, const char* name, const char* text) {
  for (int i = 0; i < kBatch; ++i) {
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(text);
    trace(name, text);
  }
}

void Single(benchmark::State& state, TraceFunction trace, const Case& c) {
  const char* name = Place(0, c.name);
  const char* text = c.text != nullptr ? Place(1, c.text) : nullptr;
  for (auto _ : state) {
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(text);
    trace(name, text);
  }
}

void Paired(benchmark::State& state, const TwoCopies& copies, const Case& c) {
  const char* name = Place(0, c.name);
  const char* text = c.text != nullptr ? Place(1, c.text) : nullptr;
  RunPairs(
      state, NoSetUp, [&] { Calls(copies.current, name, text); }, [&] { Calls(copies.released, name, text); });
}

}  // namespace

std::string RegisterReleasedBenchmarks() {
  const TwoCopies& copies = LoadTwoCopies();
  if (!copies.ok()) return copies.note;
  for (const Case& c : kCases) {
    const std::string row = std::string("vs_1.0.0/") + c.row;
    benchmark::RegisterBenchmark((row + "/current").c_str(), Single, copies.current, c);
    benchmark::RegisterBenchmark((row + "/1.0.0").c_str(), Single, copies.released, c);
    benchmark::RegisterBenchmark(("paired/" + row).c_str(), Paired, copies, c);
  }
  return copies.note;
}

}  // namespace otrace_bench

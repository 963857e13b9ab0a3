// The header's richer breadcrumbs beside a plain one (the breadcrumb/otrace
// row): OTRACE_HERE() records the function's name and " file:line", joined
// by the compiler; OLogFunctionTracef formats into a stack buffer first.
// This file is built with the source folder cut from __FILE__, so the text
// has the same length wherever the tree lies.
#include <benchmark/benchmark.h>

#include "otrace.h"

namespace otrace_bench {

namespace {

void render_frame() { OTRACE_HERE(); }

void HereOtrace(benchmark::State& state) {
  for (auto _ : state) {
    render_frame();
    benchmark::ClobberMemory();
  }
}

// The frame number passes through DoNotOptimize, as a real caller's value
// is not known at compile time.
void FormattedOtrace(benchmark::State& state) {
  int frame = 123;
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame);
    OLogFunctionTracef("render_frame %d", frame);
  }
}

[[maybe_unused]] benchmark::internal::Benchmark* const registered[] = {
    benchmark::RegisterBenchmark("breadcrumb_here/otrace", HereOtrace),
    benchmark::RegisterBenchmark("breadcrumb_formatted/otrace", FormattedOtrace),
};

}  // namespace

}  // namespace otrace_bench

// A chain of distinct calls for the crash benchmarks' hosts: Call<N>()
// calls Call<N - 1>(), and so on down to Call<0>(), which calls ChainEnd(),
// the function the program defines to crash. Each level keeps a frame of
// its own (no inlining, no tail call): N + 2 frames below the caller.
#ifndef OTRACE_BENCH_CALL_CHAIN_H
#define OTRACE_BENCH_CALL_CHAIN_H

namespace otrace_bench {

__attribute__((noinline)) void ChainEnd();

template <int N>
__attribute__((noinline)) void Call() {
  Call<N - 1>();
  __asm__ volatile("");  // not a tail call: each level keeps its frame
}

template <>
__attribute__((noinline)) inline void Call<0>() {
  ChainEnd();
  __asm__ volatile("");
}

}  // namespace otrace_bench

#endif

// Installing the crash handler changes nothing on the hot paths: each
// iteration times a batch of calls with the handler installed and the same
// batch without it, in turn first, and a row reports the median ratio of
// the two (installed over not installed). The handler sets signal actions
// and an alternate stack; libotrace's code is the same either way, so the
// ratio should stay at 1 within the noise.
//
// A host whose own handler, installed before ours, recovers from faults (a
// garbage collector's write barrier, a probe that leaves by siglongjmp)
// pays for ours on every fault, since ours runs first and calls the host's.
// The recovered_fault rows time 2,000 such faults with ours installed and
// 2,000 without, in turn first, and report the median over the iterations
// of the extra time per fault ("extra_us"), and each side's time per fault.
#include <benchmark/benchmark.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "otrace.h"
#include "otrace_crash.h"
#include "pairs.h"

namespace {

constexpr int kBatch = 1000;
constexpr char kName[] = "render_frame";

template <typename Work>
void RunInstalledAgainstNot(benchmark::State& state, Work work) {
  otrace_bench::RunPairs(
      state,
      [](bool installed) {
        if (installed) {
          (void)OInstallCrashHandler();
        } else {
          ORemoveCrashHandler();
        }
      },
      work, work);
  ORemoveCrashHandler();
}

void Breadcrumb(benchmark::State& state) {
  const char* name = kName;
  RunInstalledAgainstNot(state, [&] {
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(name);
      OLogFunctionTrace(name, nullptr);
    }
  });
}

void ClockRead(benchmark::State& state) {
  RunInstalledAgainstNot(state, [] {
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(OStartFunctionTimer());
  });
}

void InLimitCheck(benchmark::State& state) {
  const char* name = kName;
  RunInstalledAgainstNot(state, [&] {
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(name);
      OLogFunctionTraceMaxTime(name, OStartFunctionTimer(), 1e9);
    }
  });
}

constexpr int kFaults = 2000;
constexpr std::size_t kPage = 4096;
char* heap;
volatile long recovered;
sigjmp_buf probeJump;

void WriteBarrier(int, siginfo_t*, void*) {
  (void)mprotect(heap, kPage, PROT_READ | PROT_WRITE);
  recovered = recovered + 1;
}

void Probe(int, siginfo_t*, void*) {
  recovered = recovered + 1;
  siglongjmp(probeJump, 1);
}

void InstallHostHandler(void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO;
  (void)sigaction(SIGSEGV, &action, nullptr);
}

void BarrierFaults() {
  for (int i = 0; i < kFaults; ++i) {
    (void)mprotect(heap, kPage, PROT_READ);
    *reinterpret_cast<volatile int*>(heap) = i;
  }
}

void ProbeFaults() {
  for (volatile int i = 0; i < kFaults; i = i + 1) {
    if (sigsetjmp(probeJump, 1) == 0) *static_cast<volatile int*>(nullptr) = 1;
  }
}

void RecoveredFaults(benchmark::State& state, void (*handler)(int, siginfo_t*, void*), void (*faults)()) {
  heap = static_cast<char*>(mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (heap == MAP_FAILED) {
    state.SkipWithError("no page for the heap");
    return;
  }
  struct sigaction before;
  (void)sigaction(SIGSEGV, nullptr, &before);
  InstallHostHandler(handler);
  recovered = 0;
  std::vector<double> extra;
  std::vector<double> with;
  std::vector<double> without;
  const auto install = [](bool installed) {
    if (installed) {
      (void)OInstallCrashHandler();
    } else {
      ORemoveCrashHandler();
    }
  };
  otrace_bench::ForEachPair(state, install, faults, faults, [&](double withNs, double withoutNs) {
    const double withUs = withNs / 1000.0 / kFaults;
    const double withoutUs = withoutNs / 1000.0 / kFaults;
    with.push_back(withUs);
    without.push_back(withoutUs);
    extra.push_back(withUs - withoutUs);
  });
  ORemoveCrashHandler();
  (void)sigaction(SIGSEGV, &before, nullptr);
  (void)munmap(heap, kPage);
  state.counters["extra_us"] = otrace_bench::Median(extra);
  state.counters["with_us"] = otrace_bench::Median(with);
  state.counters["without_us"] = otrace_bench::Median(without);
  state.counters["faults"] = static_cast<double>(recovered) / static_cast<double>(2 * state.iterations());
}

void WriteBarrierFaults(benchmark::State& state) { RecoveredFaults(state, WriteBarrier, BarrierFaults); }
void ProbeFaultsLeavingBySiglongjmp(benchmark::State& state) { RecoveredFaults(state, Probe, ProbeFaults); }

BENCHMARK(Breadcrumb)->Name("crash_handler/breadcrumb");
BENCHMARK(ClockRead)->Name("crash_handler/clock_read");
BENCHMARK(InLimitCheck)->Name("crash_handler/in_limit_check");
BENCHMARK(WriteBarrierFaults)->Name("recovered_fault/write_barrier")->Iterations(21)->Unit(benchmark::kMillisecond);
BENCHMARK(ProbeFaultsLeavingBySiglongjmp)
    ->Name("recovered_fault/siglongjmp")
    ->Iterations(21)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Paired rows: each iteration times the library and the floor back to back
// (see pairs.h), so that the ratio holds steady on a shared machine.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "floors.h"
#include "otrace.h"
#include "pairs.h"

namespace otrace_bench {

namespace {

// Both sides loop the same number of times, so the count cancels out of the ratio; it only makes
// the two clock reads in TimeNs small beside the timed work.
constexpr int kBatch = 1000;  // hot-path calls per timed side
constexpr double kLimitSeconds = 1e9;
// The same limit as kLimitSeconds in the floor's unit: 1e9 s times 1e9 ns is 1e18, which still
// fits a signed 64-bit integer (about 9.2e18).
constexpr long long kLimitNs = 1000000000LL * 1000000000LL;
// Nine characters, as many as "errorlogs", so both sides resolve paths of equal length.
constexpr char kFloorFolder[] = "floorlogs";

FloorRing floorRing;

// The library goes in as the first side, so 3000 ns against the floor's 1500 ns gives a ratio of
// 2.0.
void PairedBreadcrumb(benchmark::State& state) {
  const char* name = kName;
  RunPairs(
      state, NoSetUp,
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          benchmark::DoNotOptimize(name);
          OLogFunctionTrace(name, nullptr);
        }
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          benchmark::DoNotOptimize(name);
          floorRing.Record(name, nullptr);
          // Makes the compiler treat the ring as read here; without it, stores that later rounds
          // overwrite could be dropped.
          benchmark::ClobberMemory();
        }
      });
}

void PairedBreadcrumbText(benchmark::State& state) {
  const char* name = kName;
  const char* text = kText;
  RunPairs(
      state, NoSetUp,
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          benchmark::DoNotOptimize(name);
          benchmark::DoNotOptimize(text);
          OLogFunctionTrace(name, text);
        }
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          benchmark::DoNotOptimize(name);
          benchmark::DoNotOptimize(text);
          floorRing.Record(name, text);
          benchmark::ClobberMemory();
        }
      });
}

void PairedClock(benchmark::State& state) {
  RunPairs(
      state, NoSetUp,
      [] {
        for (int i = 0; i < kBatch; ++i) {
          double now = OStartFunctionTimer();
          benchmark::DoNotOptimize(now);
        }
      },
      [] {
        for (int i = 0; i < kBatch; ++i) {
          timespec now = ReadMonotonic();
          benchmark::DoNotOptimize(now);
        }
      });
}

void PairedInLimit(benchmark::State& state) {
  const char* name = kName;
  RunPairs(
      state, NoSetUp,
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          benchmark::DoNotOptimize(name);
          // The start time is read inside the loop, as FloorTimedEnd also does, so each round pays
          // for its own start read.
          OLogFunctionTraceMaxTime(name, OStartFunctionTimer(), kLimitSeconds);
        }
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          benchmark::DoNotOptimize(name);
          FloorTimedEnd(floorRing, name, kLimitNs);
          benchmark::ClobberMemory();
        }
      });
}

std::string LogPath(const char* folder, int number) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/errorlog%.5d.txt", folder, number);
  return path;
}

// 64 breadcrumbs, then one error log.
void PairedErrorLog(benchmark::State& state) {
  std::vector<std::string> names;
  std::string bytes = "Error:render failed: 42\n\nFunction trace:\n";
  for (int i = 0; i < 64; ++i) names.push_back("render_step_" + std::to_string(i));
  // Newest breadcrumb first: render_step_63 down to render_step_0.
  for (auto name = names.rbegin(); name != names.rend(); ++name) bytes += *name + "\n";
  OClearErrorLog();
  OErrr("%s", "warm up");  // takes number 1 and makes the folder
  int libraryNumber = 1;
  // The first floor set-up tries to unlink number 0, which this run never wrote, and moves on to
  // 1. Each later one deletes the log just written and picks the next number, because
  // FloorWriteLog creates exclusively and would write nothing over an existing file.
  int floorNumber = 0;
  std::string floorPath;
  RunPairs(
      state,
      [&](bool library) {
        if (library) {
          (void)unlink(LogPath("errorlogs", libraryNumber++).c_str());
          // Recorded in the untimed set-up, so the timed part is the error log alone; the floor's
          // counterpart is the text built once above.
          for (const std::string& name : names) OLogFunctionTrace(name.c_str(), nullptr);
        } else {
          (void)unlink(FloorLogPath(floorNumber++).c_str());
          floorPath = FloorLogPath(floorNumber);
        }
      },
      [] { OErrr("render failed: %d", 42); }, [&] { FloorWriteLog(floorPath.c_str(), bytes); });
  (void)unlink(FloorLogPath(floorNumber).c_str());
  OClearErrorLog();
}

// An existing folder is fine, since mkdir's result is ignored, and a file that cannot be created
// is skipped.
void PlantLogs(const char* folder, int count) {
  (void)mkdir(folder, 0777);
  for (int number = 1; number <= count; ++number) {
    std::FILE* file = std::fopen(LogPath(folder, number).c_str(), "w");
    if (file != nullptr) std::fclose(file);
  }
}

// The same in a folder in memory (/dev/shm), where the file system costs
// least and the library's own work shows most. Skipped where there is none.
void PairedErrorLogInMemory(benchmark::State& state) {
  // A writable array, because mkdtemp replaces the X's in place.
  char folder[] = "/dev/shm/otrace-bench-XXXXXX";
  char previous[PATH_MAX];
  if (getcwd(previous, sizeof previous) == nullptr || mkdtemp(folder) == nullptr) {
    state.SkipWithError("no folder in /dev/shm");
    return;
  }
  // Both sides use relative paths, so changing directory is what moves them into memory. The inner
  // folder is removed by relative path too, hence before changing back.
  if (chdir(folder) == 0) {
    PairedErrorLog(state);
    (void)rmdir("errorlogs");
    (void)chdir(previous);
  }
  (void)rmdir(folder);
}

// Clearing a folder of 32 logs.
void PairedClearing(benchmark::State& state) {
  // Each timed side empties its folder, so the set-up plants 32 files again before every run.
  RunPairs(
      state, [](bool library) { PlantLogs(library ? "errorlogs" : kFloorFolder, 32); }, [] { OClearErrorLog(); },
      [] { FloorClear(kFloorFolder); });
}

}  // namespace

void RegisterPairedBenchmarks() {
  benchmark::RegisterBenchmark("paired/breadcrumb", PairedBreadcrumb);
  benchmark::RegisterBenchmark("paired/breadcrumb_text20", PairedBreadcrumbText);
  benchmark::RegisterBenchmark("paired/clock_read", PairedClock);
  benchmark::RegisterBenchmark("paired/in_limit_check", PairedInLimit);
  // The unit affects only the row's time, which also includes the set-up, as RunPairs does not
  // pause the timer; the ratio has no unit.
  benchmark::RegisterBenchmark("paired/error_log_64", PairedErrorLog)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("paired/error_log_64_in_memory", PairedErrorLogInMemory)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("paired/clearing_32", PairedClearing)->Unit(benchmark::kMicrosecond);
}

}  // namespace otrace_bench

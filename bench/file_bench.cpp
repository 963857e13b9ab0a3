// Error logs, the first scan and clearing, each beside its floor where one
// exists, at the sizes that show how the cost grows.
//
// Every iteration starts from the same folder state: the set-up (recording
// breadcrumbs, planting or deleting files) runs with the timer paused, the
// same way on both sides.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "floors.h"
#include "otrace.h"

namespace otrace_bench {

namespace {

// Same length as "errorlogs", so both sides resolve paths of equal size.
constexpr char kFloorFolder[] = "floorlogs";
constexpr char kMessage[] = "render failed: 42";

std::string LogPath(const char* folder, int number) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/errorlog%.5d.txt", folder, number);
  return path;
}

std::vector<std::string> BreadcrumbNames(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("render_step_" + std::to_string(i));
  return names;
}

// The bytes the library writes for kMessage and these breadcrumbs.
std::string LogBytes(const std::vector<std::string>& names) {
  std::string bytes = std::string("Error:") + kMessage + "\n\nFunction trace:\n";
  for (auto name = names.rbegin(); name != names.rend(); ++name) bytes += *name + "\n";
  return bytes;
}

// Empty files errorlog00001.txt .. errorlogN.txt in folder.
void PlantLogs(const char* folder, int count) {
  (void)mkdir(folder, 0777);
  for (int number = 1; number <= count; ++number) {
    std::FILE* file = std::fopen(LogPath(folder, number).c_str(), "w");
    if (file != nullptr) std::fclose(file);
  }
}

void ErrorLogOtrace(benchmark::State& state) {
  const std::vector<std::string> names = BreadcrumbNames(static_cast<int>(state.range(0)));
  OClearErrorLog();
  OErrr("%s", "warm up");  // takes number 1 and settles the folder
  int number = 1;
  for (auto _ : state) {
    state.PauseTiming();
    (void)unlink(LogPath("errorlogs", number++).c_str());
    for (const std::string& name : names) OLogFunctionTrace(name.c_str(), nullptr);
    state.ResumeTiming();
    OErrr("render failed: %d", 42);
  }
  OClearErrorLog();
}

void ErrorLogFloor(benchmark::State& state) {
  const std::string bytes = LogBytes(BreadcrumbNames(static_cast<int>(state.range(0))));
  (void)mkdir("errorlogs", 0777);
  int number = 1;
  std::string path = FloorLogPath(number);
  for (auto _ : state) {
    state.PauseTiming();
    (void)unlink(path.c_str());
    path = FloorLogPath(++number);
    state.ResumeTiming();
    FloorWriteLog(path.c_str(), bytes);
  }
  (void)unlink(path.c_str());
}

// The first log of a numbering run scans for the lowest free number.
void FirstScanOtrace(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    OClearErrorLog();
    PlantLogs("errorlogs", existing);
    state.ResumeTiming();
    OErrr("render failed: %d", 42);
  }
  OClearErrorLog();
}

void ClearOtrace(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    PlantLogs("errorlogs", files);
    state.ResumeTiming();
    OClearErrorLog();
  }
}

void ClearFloor(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    PlantLogs(kFloorFolder, files);
    state.ResumeTiming();
    FloorClear(kFloorFolder);
  }
}

}  // namespace

void RegisterFileBenchmarks() {
  for (const char* side : {"otrace", "floor"}) {
    const bool library = side[0] == 'o';
    benchmark::RegisterBenchmark((std::string("error_log/") + side).c_str(),
                                 library ? ErrorLogOtrace : ErrorLogFloor)
        ->ArgName("entries")
        ->Arg(0)
        ->Arg(8)
        ->Arg(64)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("first_scan/otrace", FirstScanOtrace)
      ->ArgName("existing")
      ->Arg(0)
      ->Arg(16)
      ->Arg(31)
      ->Unit(benchmark::kMicrosecond);
  for (const char* side : {"otrace", "floor"}) {
    const bool library = side[0] == 'o';
    benchmark::RegisterBenchmark((std::string("clearing/") + side).c_str(),
                                 library ? ClearOtrace : ClearFloor)
        ->ArgName("files")
        ->Arg(1)
        ->Arg(32)
        ->Arg(1000)
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace otrace_bench

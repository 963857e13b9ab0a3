// The peer for a breadcrumb: a logger whose debug messages go only to its
// backtrace of the last 64 messages, with a sink that drops everything.
// spdlog is used header-only, its default and faster form.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "bench.h"
#include "fib.h"

namespace otrace_bench {

namespace {

spdlog::logger MakeBacktraceLogger() {
  spdlog::logger logger("bench", std::make_shared<spdlog::sinks::null_sink_st>());
  logger.set_level(spdlog::level::info);  // debug stays below the level
  logger.enable_backtrace(64);
  return logger;
}

void BreadcrumbSpdlog(benchmark::State& state) {
  spdlog::logger logger = MakeBacktraceLogger();
  const char* name = kName;
  for (auto _ : state) {
    benchmark::DoNotOptimize(name);
    logger.debug(name);
  }
}

void BreadcrumbTextSpdlog(benchmark::State& state) {
  spdlog::logger logger = MakeBacktraceLogger();
  const char* name = kName;
  const char* text = kText;
  for (auto _ : state) {
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(text);
    logger.debug("{}{}", name, text);
  }
}

// fib(30) with the peer's breadcrumb on every call, as in fib.c.
long FibSpdlog(spdlog::logger& logger, int n) {
  logger.debug("fib");
  return n < 2 ? n : FibSpdlog(logger, n - 1) + FibSpdlog(logger, n - 2);
}

void FibSpdlogRow(benchmark::State& state) {
  spdlog::logger logger = MakeBacktraceLogger();
  volatile int argument = kFibN;
  for (auto _ : state) benchmark::DoNotOptimize(FibSpdlog(logger, argument));
}

}  // namespace

std::string RegisterPeerBenchmarks() {
  benchmark::RegisterBenchmark("breadcrumb/spdlog_backtrace", BreadcrumbSpdlog);
  benchmark::RegisterBenchmark("breadcrumb_text20/spdlog_backtrace", BreadcrumbTextSpdlog);
  benchmark::RegisterBenchmark("fib30/spdlog_backtrace", FibSpdlogRow)->Unit(benchmark::kMillisecond);
  return "spdlog " + std::to_string(SPDLOG_VER_MAJOR) + "." + std::to_string(SPDLOG_VER_MINOR) + "." +
         std::to_string(SPDLOG_VER_PATCH) + " header-only, backtrace (null sink, enable_backtrace(64), debug)";
}

}  // namespace otrace_bench

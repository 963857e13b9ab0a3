// Built when spdlog is not installed: the peer rows are skipped.
#include "bench.h"

namespace otrace_bench {

std::string RegisterPeerBenchmarks() {
  return "skipped: spdlog was not found when this benchmark was built (Debian: libspdlog-dev)";
}

}  // namespace otrace_bench

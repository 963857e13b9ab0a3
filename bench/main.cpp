// Runs every benchmark inside a scratch folder, since the library writes its
// error logs below the working directory, then prints the ratio table.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench.h"
#include "ratio_reporter.h"

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

class ScratchFolder {
 public:
  ScratchFolder() {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) previous_ = cwd;
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/otrace-bench-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr && chdir(pattern.c_str()) == 0) path_ = pattern;
  }
  ~ScratchFolder() {
    if (path_.empty() || chdir(previous_.c_str()) != 0) return;
    (void)nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string previous_;
  std::string path_;
};

// The file system the error-log rows write to, which decides most of their
// cost: the in-memory row says the same of /dev/shm.
std::string FileSystemOf(const std::string& path) {
  struct statfs info {};
  if (statfs(path.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53: return "ext2/3/4";
    case 0x01021994: return "tmpfs";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x794C7630: return "overlayfs";
    default: break;
  }
  char hex[32];
  std::snprintf(hex, sizeof hex, "type 0x%lx", static_cast<unsigned long>(info.f_type));
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ScratchFolder scratch;
  if (!scratch.ok()) {
    std::fprintf(stderr, "cannot create a scratch folder\n");
    return 1;
  }
  otrace_bench::RegisterHotPathBenchmarks();
  otrace_bench::RegisterFileBenchmarks();
  otrace_bench::RegisterPairedBenchmarks();
  const std::string released = otrace_bench::RegisterReleasedBenchmarks();
  otrace_bench::RegisterFibBenchmarks();
  const std::string threads = otrace_bench::RegisterThreadBenchmarks();
  const std::string peer = otrace_bench::RegisterPeerBenchmarks();
  benchmark::AddCustomContext("1.0.0", released);
  benchmark::AddCustomContext("peer", peer);
  benchmark::AddCustomContext("libotrace_mt", threads);
  benchmark::AddCustomContext("scratch folder", scratch.path() + " (" + FileSystemOf(scratch.path()) + ")");
  // Colour only on a terminal, so that saved output stays plain text.
  const auto options = isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                  : benchmark::ConsoleReporter::OO_Tabular;
  // OTRACE_BENCH_SMOKE=1: a run that only shows the benchmarks run.
  const char* smoke = getenv("OTRACE_BENCH_SMOKE");
  otrace_bench::RatioReporter reporter(options, peer, released, threads,
                                       smoke != nullptr && std::string(smoke) == "1");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// How long the crash handler takes, from the fault to the end of its log: a
// host handler installed after ours (on the alternate stack, so that it runs
// on a stack overflow too) calls ours, the handler it saved, which writes
// the log, and notes the time when ours returns; the time just before the
// fault was noted too. The crash happens 28 distinct calls
// deep (about 32 frame lines with main and the C library's), and with
// "llvm" as the argument inside a callback that LLVM's report_fatal_error
// calls, so that frames, names and a build id come from libLLVM, a 100 MB
// module; with "deep", at the end of a recursion that overflows the stack
// (about 15,000 frames, all walked). Prints the time in microseconds. Built and run by crash_time.sh.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "call_chain.h"
#include "otrace.h"
#include "otrace_crash.h"

#ifdef CRASH_TIME_WITH_LLVM
#include <llvm/Support/ErrorHandling.h>
#endif

namespace {

struct timespec before;
struct sigaction ours;

void HostHandler(int sig, siginfo_t* info, void* context) {
  ours.sa_sigaction(sig, info, context);
  struct timespec after;
  clock_gettime(CLOCK_MONOTONIC, &after);
  const long long ns = (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
  char line[64];
  const int n = snprintf(line, sizeof line, "%lld\n", ns / 1000);
  (void)!write(STDOUT_FILENO, line, static_cast<size_t>(n));
  _exit(0);
}

// Recurses until the stack runs out, each frame 512 bytes or so.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth % 1024 == 0) clock_gettime(CLOCK_MONOTONIC, &before);
  return Recurse(depth + 1) + frame[0];
}

}  // namespace

void otrace_bench::ChainEnd() {
  clock_gettime(CLOCK_MONOTONIC, &before);
  *static_cast<volatile int*>(nullptr) = 1;
}

using otrace_bench::Call;

#ifdef CRASH_TIME_WITH_LLVM
namespace {
void FromLlvm(void*, const char*, bool) { Call<27>(); }
}  // namespace
#endif

int main(int argc, char** argv) {
  if (OInstallCrashHandler() != 0) return 1;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = HostHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGSEGV, &action, &ours);
  if (!(ours.sa_flags & SA_SIGINFO)) return 1;
  OLogFunctionTrace("main", nullptr);
#ifdef CRASH_TIME_WITH_LLVM
  if (argc > 1 && strcmp(argv[1], "llvm") == 0) {
    llvm::install_fatal_error_handler(FromLlvm);
    llvm::report_fatal_error("crash_time");
  }
#endif
  if (argc > 1 && strcmp(argv[1], "deep") == 0) return Recurse(0);
  Call<27>();
  return 2;
}

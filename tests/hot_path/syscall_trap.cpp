#include "syscall_trap.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace otrace_test {

namespace {

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kAuditArch = 0;
#endif

// AddressSanitizer's runtime asks for the signal stack (sigaltstack) before
// a call that does not return, such as _exit; in such builds that one call
// is let through as well. The release build checks without it.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned kRuntimeSyscall = SYS_sigaltstack;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr unsigned kRuntimeSyscall = SYS_sigaltstack;
#else
constexpr unsigned kRuntimeSyscall = ~0u;
#endif
#else
constexpr unsigned kRuntimeSyscall = ~0u;
#endif

// Shared with the child, which fills it in before it dies.
struct Report {
  volatile int ran;
  volatile int syscall;
  volatile int failedSetup;
};

Report* report;

void OnTrappedSyscall(int, siginfo_t* info, void*) {
  report->syscall = info->si_syscall;
  _exit(0);  // exit_group is the one call the filter always lets through
}

// Allows exit_group and, when asked, one more call; traps everything else,
// including calls made through another architecture's numbering.
bool InstallFilter(int allowedSyscall) {
  const unsigned allowed = allowedSyscall >= 0 ? static_cast<unsigned>(allowedSyscall) : ~0u;
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, allowed, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kRuntimeSyscall, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  // Straight system calls: a sanitizer's prctl wrapper does work of its own
  // after the filter is in place, which the filter would trap.
  if (syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

[[noreturn]] void RunChild(void (*warmUp)(), void (*code)(), int allowedSyscall) {
  struct sigaction action{};
  action.sa_sigaction = OnTrappedSyscall;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSYS, &action, nullptr) != 0) {
    report->failedSetup = 1;
    _exit(0);
  }
  warmUp();
  if (!InstallFilter(allowedSyscall)) {
    report->failedSetup = 1;
    _exit(0);
  }
  report->ran = 1;
  code();
  _exit(0);
}

}  // namespace

bool SyscallTrapSupported() { return kAuditArch != 0; }

TrapOutcome RunTrappingSyscalls(void (*warmUp)(), void (*code)(), int allowedSyscall) {
  void* shared = mmap(nullptr, sizeof(Report), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return {false, -1, false, "mmap failed"};
  report = static_cast<Report*>(shared);
  report->ran = 0;
  report->syscall = -1;
  report->failedSetup = 0;

  const pid_t child = fork();
  if (child == 0) RunChild(warmUp, code, allowedSyscall);
  TrapOutcome outcome{false, -1, false, "fork failed"};
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child) {
    outcome.ran = report->ran != 0;
    outcome.syscall = report->syscall;
    outcome.filterRefused = report->failedSetup != 0;
    outcome.fault = !WIFEXITED(status) || WEXITSTATUS(status) != 0 ? "the child died" : "";
  }
  (void)munmap(shared, sizeof(Report));
  report = nullptr;
  return outcome;
}

}  // namespace otrace_test

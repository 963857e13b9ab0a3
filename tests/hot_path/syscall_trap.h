// Runs a piece of code in a child process under a seccomp filter that traps
// every system call, and reports the first one it made.
#ifndef OTRACE_TESTS_SYSCALL_TRAP_H
#define OTRACE_TESTS_SYSCALL_TRAP_H

namespace otrace_test {

struct TrapOutcome {
  bool ran;            // the child installed the filter and started the code
  int syscall;         // the first system call the code made, or -1 for none
  bool filterRefused;  // the kernel would not install the filter
  const char* fault;   // empty, or what else went wrong in the harness
};

// True when this build knows how to write a filter for the machine.
bool SyscallTrapSupported();

// Forks; the child runs warmUp() freely, then installs the filter and runs
// code(). allowedSyscall, when not -1, is let through without a trap.
TrapOutcome RunTrappingSyscalls(void (*warmUp)(), void (*code)(), int allowedSyscall);

}  // namespace otrace_test

#endif  // OTRACE_TESTS_SYSCALL_TRAP_H

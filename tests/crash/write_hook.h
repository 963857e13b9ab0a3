// The test program's own write(), exported so that the library's calls land
// here: it can stall or fault inside the crash handler's log.
#ifndef OTRACE_TESTS_WRITE_HOOK_H
#define OTRACE_TESTS_WRITE_HOOK_H

#ifdef __cplusplus
extern "C" {
#endif

enum write_hook_mode {
  WRITE_HOOK_PASS,   // the real write
  WRITE_HOOK_STALL,  // never returns, as on a file system that hangs
  WRITE_HOOK_FAULT,  // dereferences a null pointer
  WRITE_HOOK_DENIED,  // makes a system call that a seccomp filter refuses, then writes
  WRITE_HOOK_SLOW     // waits write_hook_delay_ms first, as a slow disk does
};

// How long WRITE_HOOK_SLOW waits.
extern volatile int write_hook_delay_ms;

// The system call that WRITE_HOOK_DENIED makes: one the test's seccomp
// filter traps, and that nothing else in the crashing child calls.
long write_hook_denied_call(void);

void write_hook_set(enum write_hook_mode mode);
enum write_hook_mode write_hook_get(void);

#ifdef __cplusplus
}
#endif

#endif  // OTRACE_TESTS_WRITE_HOOK_H

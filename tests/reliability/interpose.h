// Fault injection by symbol interposition. The test executable defines the C
// library calls that the shared library imports and exports them, so the
// dlopen'd library binds to these; each forwards to the real call unless a
// fault is armed for it.
#ifndef OTRACE_TESTS_INTERPOSE_H
#define OTRACE_TESTS_INTERPOSE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum fault_call {
  FAULT_MKDIR,
  FAULT_OPEN,  // open, openat, openat2 and their 64-bit and checked variants
  FAULT_WRITE,
  FAULT_CLOSE,
  FAULT_STAT,      // fstatat, fstat and faccessat: looking at a name
  FAULT_GETDENTS,  // the raw directory read, made through syscall()
  FAULT_UNLINKAT,
  FAULT_FOPENCOOKIE,
  FAULT_MALLOC,
  FAULT_CALL_COUNT
};

enum fault_mode {
  FAULT_FAIL,            // the call fails with the given errno and does nothing
  FAULT_SHORT,           // a write writes half of its bytes and says so
  FAULT_SHORT_THEN_FAIL  // as FAULT_SHORT, and the write after it fails
};

const char *fault_call_name(enum fault_call call);

// 1 when this build can inject the call (malloc cannot be replaced under
// AddressSanitizer).
int fault_supported(enum fault_call call);

// Starts counting calls; with occurrence > 0 the occurrence-th call of
// `call` after arming is made to fail. Calls after it succeed again.
void fault_arm(enum fault_call call, int occurrence, enum fault_mode mode, int error);
// Counts calls only.
void fault_arm_counting(void);
// Every write succeeds until `budget` bytes in all have been written, then
// fails with ENOSPC (the write that crosses the budget is short).
void fault_arm_disk_full(size_t budget);
// Every create of a file and every deletion fails with EACCES, as in a
// folder that lost its write permission.
void fault_arm_read_only(void);
// Counts calls only, and runs hook once, just before the occurrence-th call
// of `call` goes through: something that happens behind the library's back
// in the middle of its work.
void fault_arm_hook(enum fault_call call, int occurrence, void (*hook)(void));
void fault_disarm(void);
// With error != 0, every openat2 system call fails with that errno: ENOSYS
// as on a kernel without it, EPERM as under a sandbox that filters it. The
// library then takes its fallback path. Not a fault: it stays in force until
// changed and is not counted.
void fault_set_openat2_error(int error);
// The same for faccessat, as under a sandbox that filters faccessat2.
void fault_set_faccessat_error(int error);

int fault_count(enum fault_call call);  // calls seen since arming
int fault_fired(void);                  // 1 once the armed fault happened
long fault_total_injected(void);        // faults injected in this process
// The name the failed call was given (deletions only), or "".
const char *fault_failed_name(void);

#ifdef __cplusplus
}
#endif

#endif  // OTRACE_TESTS_INTERPOSE_H

// The places where the test children crash. Built without optimisation,
// sanitizers or inlining, with debug information, so that each crash happens
// in the function named for it and addr2line can name it.
#ifndef OTRACE_TESTS_CRASH_SITES_H
#define OTRACE_TESTS_CRASH_SITES_H

#ifdef __cplusplus
extern "C" {
#endif

void crash_site_null_dereference(void);
int crash_site_divide_by_zero(int dividend);
void crash_site_trap_instruction(void);
// 1 where the test knows a breakpoint instruction (x86).
int crash_site_has_breakpoint(void);
void crash_site_breakpoint(void);
int crash_site_recurse(int depth);
// Calls through a null function pointer: the program counter lands where no
// code is mapped.
void crash_site_call_null(void);
// Frees a block twice, so that the C library aborts inside free(). The block
// should be too large for the thread caches (4 KiB) and have a neighbour
// still in use, so that glibc finds the corruption while it holds the
// heap's lock when another thread is alive.
void crash_site_free_twice(void *block);
// Stores value at where: a fault there is the host's to handle (a write
// barrier on a protected page).
void crash_site_store(volatile int *where, int value);
// Returns *where, or -1 when a host's handler resumes it past the load that
// faulted, as a runtime's implicit null check does: it moves the program
// counter from crash_site_checked_load_at to crash_site_checked_load_resume.
// x86_64 only (crash_site_has_checked_load).
int crash_site_has_checked_load(void);
int crash_site_checked_load(const int *where);
extern const char crash_site_checked_load_at[];
extern const char crash_site_checked_load_resume[];

#ifdef __cplusplus
}
#endif

#endif  // OTRACE_TESTS_CRASH_SITES_H

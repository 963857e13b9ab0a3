/* The one machine-dependent read: the program counter in a signal's
 * context. */
#include <signal.h>
#include <ucontext.h>

#include "crash_posix.h"

#if defined(__x86_64__)
unsigned long otrace_crash_program_counter(const void *context) {
  return (unsigned long)((const ucontext_t *)context)->uc_mcontext.gregs[REG_RIP];
}
#elif defined(__i386__)
unsigned long otrace_crash_program_counter(const void *context) {
  return (unsigned long)((const ucontext_t *)context)->uc_mcontext.gregs[REG_EIP];
}
#elif defined(__aarch64__)
unsigned long otrace_crash_program_counter(const void *context) {
  return (unsigned long)((const ucontext_t *)context)->uc_mcontext.pc;
}
#else
unsigned long otrace_crash_program_counter(const void *context) {
  (void)context;
  return 0;
}
#endif

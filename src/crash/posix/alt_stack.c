/* An alternate signal stack per thread, so that the handler can run when a
 * thread has overflowed its own stack. Each is mapped with an inaccessible
 * guard page below it, so that a handler overflowing it faults instead of
 * writing over other memory, and is unmapped when its thread ends, by a
 * thread-specific key's destructor.
 *
 * That destructor is code of the module that holds this file. When the
 * module is unloaded the key is deleted first, and the stacks of the other
 * threads are left mapped: those threads still have them as their
 * alternate stack, and we cannot change another thread's. Install and
 * remove call these under their lock. */
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "crash_posix.h"
#include "crash_stack_size.h"

struct thread_stack {
  char *mapping; /* guard page first, then the stack; NULL when none */
  size_t mapping_size;
  stack_t before;
};

static __thread struct thread_stack thread_stack;
static pthread_key_t stack_key;
static int stack_key_made;

static size_t page_size(void) {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? (size_t)size : 4096;
}

static size_t stack_size(void) { return otrace_crash_stack_size(page_size(), sysconf(_SC_MINSIGSTKSZ)); }

/* At thread exit: the stack's thread is ending, so it is never used again. */
static void unmap_at_exit(void *value) {
  struct thread_stack *stack = value;
  stack_t off;
  off.ss_sp = NULL;
  off.ss_size = 0;
  off.ss_flags = SS_DISABLE;
  (void)sigaltstack(&off, NULL);
  (void)munmap(stack->mapping, stack->mapping_size);
  stack->mapping = NULL;
}

static int make_stack_key(void) {
  if (!stack_key_made) stack_key_made = pthread_key_create(&stack_key, unmap_at_exit) == 0;
  return stack_key_made;
}

void otrace_crash_forget_alternate_stacks(void) {
  if (!stack_key_made) return;
  (void)pthread_key_delete(stack_key);
  stack_key_made = 0;
}

int otrace_crash_give_thread_alternate_stack(void) {
  if (thread_stack.mapping != NULL) return 0;
  const size_t size = stack_size();
  stack_t current;
  if (sigaltstack(NULL, &current) != 0) return -1;
  if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= size) return 0;

  if (!make_stack_key()) return -1;
  const size_t guard = page_size();
  char *mapping = mmap(NULL, guard + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return -1;
  stack_t stack;
  stack.ss_sp = mapping + guard;
  stack.ss_size = size;
  stack.ss_flags = 0;
  if (mprotect(mapping, guard, PROT_NONE) != 0 || sigaltstack(&stack, &thread_stack.before) != 0) {
    (void)munmap(mapping, guard + size);
    return -1;
  }
  thread_stack.mapping = mapping;
  thread_stack.mapping_size = guard + size;
  if (pthread_setspecific(stack_key, &thread_stack) != 0) {
    otrace_crash_free_thread_alternate_stack();
    return -1;
  }
  return 1;
}

/* Puts back the stack the thread had before, unless the thread is running on
 * ours (a call from inside a signal handler), which must then stay. */
void otrace_crash_free_thread_alternate_stack(void) {
  if (thread_stack.mapping == NULL) return;
  stack_t current;
  if (sigaltstack(NULL, &current) != 0 || (current.ss_flags & SS_ONSTACK)) return;
  stack_t before = thread_stack.before;
  before.ss_flags &= SS_DISABLE;
  if (sigaltstack(&before, NULL) != 0) return;
  (void)munmap(thread_stack.mapping, thread_stack.mapping_size);
  thread_stack.mapping = NULL;
  if (stack_key_made) (void)pthread_setspecific(stack_key, NULL);
}

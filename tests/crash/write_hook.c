/*
 * Takes the place of libc's write() in the process: a call first acts out the mode set by
 * write_hook_set and then, unless it stalled or faulted, goes on to the next write.
 */
#define _GNU_SOURCE
#include "write_hook.h"

#include "crash_sites.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

static ssize_t (*real_write)(int, const void *, size_t);
static volatile int mode;

/* Looked up at load time, because dlsym is not async-signal-safe and write() may be called from a
   signal handler. */
__attribute__((constructor)) static void resolve_real_write(void) { real_write = dlsym(RTLD_NEXT, "write"); }

void write_hook_set(enum write_hook_mode new_mode) { mode = new_mode; }

long write_hook_denied_call(void) {
  struct sysinfo info;
  return syscall(SYS_sysinfo, &info);
}

ssize_t write(int fd, const void *data, size_t size) {
  if (mode == WRITE_HOOK_STALL) {
    for (;;) pause();
  }
  if (mode == WRITE_HOOK_FAULT) crash_site_null_dereference();
  if (mode == WRITE_HOOK_DENIED) (void)write_hook_denied_call();
  return real_write(fd, data, size);
}

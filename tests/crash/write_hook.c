#define _GNU_SOURCE
#include "write_hook.h"

#include "crash_sites.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

static ssize_t (*real_write)(int, const void *, size_t);
static volatile int mode;
volatile int write_hook_delay_ms = 300;

/* Looked up at load time, because dlsym is not async-signal-safe and write() may be called from a
   signal handler. */
__attribute__((constructor)) static void resolve_real_write(void) { real_write = dlsym(RTLD_NEXT, "write"); }

void write_hook_set(enum write_hook_mode new_mode) { mode = new_mode; }
enum write_hook_mode write_hook_get(void) { return (enum write_hook_mode)mode; }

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
  if (mode == WRITE_HOOK_SLOW) {
    struct timespec delay = {write_hook_delay_ms / 1000, (write_hook_delay_ms % 1000) * 1000000L};
    (void)syscall(SYS_nanosleep, &delay, NULL);
  }
  return real_write(fd, data, size);
}

/* Installing and removing the handler. Install and remove hold a mutex
 * against each other; the handler itself never takes it. */
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include "crash_posix.h"
#include "frames.h"
#include "otrace_crash.h"

const int otrace_crash_signals[CRASH_SIGNAL_COUNT] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
struct sigaction otrace_crash_previous[CRASH_SIGNAL_COUNT];

static pthread_mutex_t install_lock = PTHREAD_MUTEX_INITIALIZER;
static int installed;

static int is_ours(const struct sigaction *action) {
  return (action->sa_flags & SA_SIGINFO) && action->sa_sigaction == otrace_crash_on_signal;
}

/* Puts back the actions of the first `count` signals, where ours is still
 * the one in place. */
static void put_back(int count) {
  for (int i = 0; i < count; ++i) {
    struct sigaction current;
    if (sigaction(otrace_crash_signals[i], NULL, &current) == 0 && is_ours(&current)) {
      (void)sigaction(otrace_crash_signals[i], &otrace_crash_previous[i], NULL);
    }
  }
}

/* SA_NODEFER lets a fault inside the handler reach it again, so that it can
 * tell and stop instead of the kernel killing the process with no log.
 * SA_ONSTACK runs it on the thread's alternate stack where there is one. */
static int install_actions(void) {
  struct sigaction ours = {0};
  ours.sa_sigaction = otrace_crash_on_signal;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&ours.sa_mask);
  for (int i = 0; i < CRASH_SIGNAL_COUNT; ++i) {
    if (sigaction(otrace_crash_signals[i], &ours, &otrace_crash_previous[i]) != 0) {
      put_back(i);
      return -1;
    }
  }
  return 0;
}

/* Installs the actions, and starts the watchdog that bounds the handler's
 * work. Without a watchdog (no thread could be made) the handler bounds its
 * work as it does in a forked child, so that is no reason to fail. */
static int install_locked(void) {
  otrace_crash_frames_warm_up();
  const int stack = otrace_crash_give_thread_alternate_stack();
  int result = stack < 0 ? -1 : 0;
  if (result == 0 && !installed) {
    result = install_actions();
    if (result == 0) {
      installed = 1;
    } else if (stack == 1) {
      otrace_crash_free_thread_alternate_stack();
    }
  }
  /* Also in a child made by fork, which installed nothing of its own but
   * has no watchdog. */
  if (result == 0) (void)otrace_crash_watchdog_start();
  return result;
}

int OInstallCrashHandler(void) {
  (void)pthread_mutex_lock(&install_lock);
  const int result = install_locked();
  (void)pthread_mutex_unlock(&install_lock);
  return result;
}

/* The folder is opened before anything is installed, so that a folder that
 * cannot be had changes nothing. */
int OInstallCrashHandlerIn(const char *folder) {
  static char absolute[PATH_MAX];
  if (folder == NULL || folder[0] == '\0') return -1;
  (void)pthread_mutex_lock(&install_lock);
  const int fd = otrace_crash_folder_open(folder, absolute, sizeof absolute);
  int result = fd < 0 ? -1 : install_locked();
  if (result == 0) {
    otrace_crash_folder_use(fd, absolute);
  } else if (fd >= 0) {
    (void)close(fd);
  }
  (void)pthread_mutex_unlock(&install_lock);
  return result;
}

void ORemoveCrashHandler(void) {
  (void)pthread_mutex_lock(&install_lock);
  if (installed) {
    put_back(CRASH_SIGNAL_COUNT);
    installed = 0;
  }
  otrace_crash_watchdog_stop();
  otrace_crash_folder_use(-1, NULL);
  otrace_crash_free_thread_alternate_stack();
  (void)pthread_mutex_unlock(&install_lock);
}

/* The main program comes first; 1 when the address lies in it. */
static int find_in_main_program(struct dl_phdr_info *info, size_t size, void *address) {
  (void)size;
  const uintptr_t wanted = *(const uintptr_t *)address;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) *segment = &info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + segment->p_vaddr;
    if (segment->p_type == PT_LOAD && wanted >= start && wanted - start < segment->p_memsz) return 1;
  }
  return 2;
}

/* When the shared library that holds this archive is unloaded, nothing of
 * it may stay behind: its handlers, its watchdog thread, or a thread-exit
 * callback into code that is gone. In the main program, whose code stays
 * until the process ends, the handler rather stays for crashes in the
 * program's own exit. */
__attribute__((destructor)) static void remove_at_unload(void) {
  uintptr_t here = (uintptr_t)remove_at_unload;
  if (dl_iterate_phdr(find_in_main_program, &here) == 1) return;
  ORemoveCrashHandler();
  (void)pthread_mutex_lock(&install_lock);
  otrace_crash_forget_alternate_stacks();
  (void)pthread_mutex_unlock(&install_lock);
}

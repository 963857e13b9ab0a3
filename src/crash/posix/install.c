/* Installing and removing the handler. Install and remove hold a mutex
 * against each other; the handler itself never takes it. */
#include <errno.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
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
 * SA_ONSTACK runs it on the thread's alternate stack where there is one.
 * Every other signal waits while it runs: no host's handler (a timer's,
 * say) runs inside ours, or leaves it by siglongjmp, and SIGPIPE and SIGXFSZ
 * from the log's writes (stderr a pipe with no reader, a file size limit)
 * stay pending instead of ending the process first. A host's handler that
 * we call runs with the mask it asked for. */
static void make_ours(struct sigaction *ours) {
  memset(ours, 0, sizeof *ours);
  ours->sa_sigaction = otrace_crash_on_signal;
  ours->sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigfillset(&ours->sa_mask);
  for (int i = 0; i < CRASH_SIGNAL_COUNT; ++i) sigdelset(&ours->sa_mask, otrace_crash_signals[i]);
}

/* Puts ours in front of every covered signal. On a later call, a handler the
 * host installed after ours becomes the one ours hands over to. */
static int install_actions(void) {
  struct sigaction ours;
  make_ours(&ours);
  struct sigaction before[CRASH_SIGNAL_COUNT];
  int changed[CRASH_SIGNAL_COUNT] = {0};
  int done = 0;
  for (; done < CRASH_SIGNAL_COUNT; ++done) {
    struct sigaction current;
    if (sigaction(otrace_crash_signals[done], NULL, &current) != 0) break;
    if (installed && is_ours(&current)) {
      before[done] = otrace_crash_previous[done];
      continue;
    }
    if (sigaction(otrace_crash_signals[done], &ours, &before[done]) != 0) break;
    changed[done] = 1;
  }
  if (done < CRASH_SIGNAL_COUNT) {
    /* Nothing changes: what this call put in place goes again. */
    for (int i = 0; i < done; ++i) {
      if (changed[i]) (void)sigaction(otrace_crash_signals[i], &before[i], NULL);
    }
    return -1;
  }
  memcpy(otrace_crash_previous, before, sizeof before);
  return 0;
}

/* A C library's fork gives the child one thread, with another id. */
static void forget_thread_in_child(void) { otrace_crash_forget_thread(); }

/* Installs the actions, and starts the watchdog that bounds the handler's
 * work. Without a watchdog (no thread could be made) the handler bounds its
 * work as it does in a forked child, so that is no reason to fail. */
static int install_locked(void) {
  static int fork_noted;
  otrace_crash_frames_warm_up();
  otrace_crash_note_signal_frame_size();
  otrace_crash_note_thread();
  if (!fork_noted) fork_noted = pthread_atfork(NULL, NULL, forget_thread_in_child) == 0;
  const int stack = otrace_crash_give_thread_alternate_stack();
  int result = stack < 0 ? -1 : 0;
  if (result == 0) {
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

/* A call that succeeds leaves errno as it found it. */
int OInstallCrashHandler(void) {
  const int saved_errno = errno;
  (void)pthread_mutex_lock(&install_lock);
  const int result = install_locked();
  (void)pthread_mutex_unlock(&install_lock);
  if (result == 0) errno = saved_errno;
  return result;
}

/* The folder is opened before anything is installed, so that a folder that
 * cannot be had changes nothing. */
int OInstallCrashHandlerIn(const char *folder) {
  static char absolute[PATH_MAX];
  const int saved_errno = errno;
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
  if (result == 0) errno = saved_errno;
  return result;
}

/* A crash being logged by another thread keeps its watchdog and its code:
 * remove (and so an unload) waits for it, which the bound keeps short, as
 * the process ends with it. */
void ORemoveCrashHandler(void) {
  (void)pthread_mutex_lock(&install_lock);
  otrace_crash_slots_wait_idle((uintptr_t)pthread_self());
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

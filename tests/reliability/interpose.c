// See interpose.h. Real calls are looked up once, at start-up, so that no
// lookup runs (and allocates) while a fault is armed.
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include "interpose.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer brings its own malloc, which a second definition here would displace, so malloc
// faults are left out of such builds.
#define OTRACE_HOOK_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OTRACE_HOOK_MALLOC 0
#endif
#endif
#ifndef OTRACE_HOOK_MALLOC
#define OTRACE_HOOK_MALLOC 1
#endif

// The arming functions fill this in and the replaced calls below consult it, mostly through hit().
// It starts as all zeros, so every call passes through until something is set.
static struct {
  int armed;
  enum fault_call call;
  // Counted from 1, because hit() raises the count before comparing; 0 therefore never matches.
  int occurrence;
  enum fault_mode mode;
  int error;
  int fired;
  int fail_next_write;
  int disk_full;
  // Bytes that may still be written before the simulated disk is full.
  size_t budget;
  int read_only;
  void (*hook)(void);
  // This error and the next act whether or not a fault is armed, and stay until set back to 0.
  int openat2_error;
  int faccessat_error;
  int counts[FAULT_CALL_COUNT];
  // A running total that survives each new arming, unlike the counts above.
  long injected;
  char failed_name[256];
} state;

static int (*real_mkdir)(const char *, mode_t);
static int (*real_open)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static ssize_t (*real_write)(int, const void *, size_t);
static int (*real_close)(int);
static int (*real_fstatat)(int, const char *, struct stat *, int);
static int (*real_fstatat64)(int, const char *, struct stat64 *, int);
static int (*real_fstat)(int, struct stat *);
static int (*real_faccessat)(int, const char *, int, int);
static int (*real_unlinkat)(int, const char *, int);
static FILE *(*real_fopencookie)(void *, const char *, cookie_io_functions_t);
static long (*real_syscall)(long, ...);

// RTLD_NEXT searches only the objects loaded after this one, so it finds the C library's function
// and not the replacement defined here. A missing symbol aborts at once instead of leaving a null
// pointer to be called later.
static void *next_symbol(const char *name) {
  void *symbol = dlsym(RTLD_NEXT, name);
  if (symbol == NULL) {
    fprintf(stderr, "interpose: no next %s\n", name);
    abort();
  }
  return symbol;
}

__attribute__((constructor)) static void resolve_real_calls(void) {
  real_mkdir = next_symbol("mkdir");
  real_open = next_symbol("open");
  real_openat = next_symbol("openat");
  real_write = next_symbol("write");
  real_close = next_symbol("close");
  real_fstatat = next_symbol("fstatat");
  real_fstatat64 = next_symbol("fstatat64");
  real_fstat = next_symbol("fstat");
  real_faccessat = next_symbol("faccessat");
  real_unlinkat = next_symbol("unlinkat");
  real_fopencookie = next_symbol("fopencookie");
  real_syscall = next_symbol("syscall");
}

// Indexed by the enum value, so the order has to follow enum fault_call.
static const char *const call_names[FAULT_CALL_COUNT] = {
    "mkdir", "open", "write", "close", "stat", "getdents64", "unlinkat", "fopencookie", "malloc"};

const char *fault_call_name(enum fault_call call) { return call_names[call]; }

int fault_supported(enum fault_call call) { return call != FAULT_MALLOC || OTRACE_HOOK_MALLOC; }

// Clears the counts, the hook and the special modes of the previous arming, but carries over the
// running total and the two standing errors, so a test can set those first and arm afterwards.
static void reset(void) {
  const long injected = state.injected;
  const int openat2_error = state.openat2_error;
  const int faccessat_error = state.faccessat_error;
  // The struct has no tag, so __typeof__ is the way to name its type for the zero value.
  state = (__typeof__(state)){0};
  state.injected = injected;
  state.openat2_error = openat2_error;
  state.faccessat_error = faccessat_error;
}

// Occurrence 3 of FAULT_WRITE, for example, lets two writes through and fails the third with the
// given error. Resetting must come first, since it would wipe the values set here.
void fault_arm(enum fault_call call, int occurrence, enum fault_mode mode, int error) {
  reset();
  state.armed = 1;
  state.call = call;
  state.occurrence = occurrence;
  state.mode = mode;
  state.error = error;
}

// FAULT_CALL_COUNT is no real call, so hit() counts everything and never finds a match.
void fault_arm_counting(void) { fault_arm(FAULT_CALL_COUNT, 0, FAULT_FAIL, 0); }

void fault_arm_disk_full(size_t budget) {
  fault_arm_counting();
  state.disk_full = 1;
  state.budget = budget;
}

void fault_arm_read_only(void) {
  fault_arm_counting();
  state.read_only = 1;
}

void fault_arm_hook(enum fault_call call, int occurrence, void (*hook)(void)) {
  fault_arm(call, occurrence, FAULT_FAIL, 0);
  // Set after arming, which clears the hook. The mode and error passed above stay unused, because
  // hit() reports no failure once a hook has run.
  state.hook = hook;
}

// Only the flag changes, so counts and the failed name can still be read until the next arming.
void fault_disarm(void) { state.armed = 0; }

void fault_set_openat2_error(int error) { state.openat2_error = error; }
void fault_set_faccessat_error(int error) { state.faccessat_error = error; }

int fault_count(enum fault_call call) { return state.counts[call]; }
int fault_fired(void) { return state.fired; }
long fault_total_injected(void) { return state.injected; }
const char *fault_failed_name(void) { return state.failed_name; }

static void count_injection(void) {
  state.fired = 1;
  ++state.injected;
}

// Returns 1 so that it can end a condition: the caller's failure branch is taken with errno
// already set.
static int inject(int error) {
  count_injection();
  errno = error;
  return 1;
}

// Counts the call and says whether it is the one to fail. An armed hook runs
// instead of the failure.
static int hit(enum fault_call call) {
  if (!state.armed) return 0;
  // The call is counted before the match is tested, so a failed call counts too.
  const int n = ++state.counts[call];
  if (call != state.call || n != state.occurrence) return 0;
  if (state.hook == NULL) return 1;
  void (*hook)(void) = state.hook;
  state.hook = NULL;
  state.armed = 0;  // the hook's own calls are not the library's
  hook();
  state.armed = 1;
  // The triggering call is not failed: it goes on to the real function and meets whatever the hook
  // has changed.
  return 0;
}

static int fails(enum fault_call call) { return hit(call) && inject(state.error); }

int mkdir(const char *path, mode_t mode) {
  if (fails(FAULT_MKDIR)) return -1;
  return real_mkdir(path, mode);
}

static int open_fails(int flags) {
  if (hit(FAULT_OPEN)) return inject(state.error);
  // Read-only mode refuses just the opens that may create a file; existing folders and files still
  // open. The armed test matters because disarming leaves read_only set.
  return state.armed && state.read_only && (flags & O_CREAT) != 0 && inject(EACCES);
}

// A mode may be read only when the flags say the caller passed one. The test uses __O_TMPFILE
// because O_TMPFILE also contains the O_DIRECTORY bit and would match every plain folder open.
static mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | __O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
}

int open(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (open_fails(flags)) return -1;
  return real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (open_fails(flags)) return -1;
  return real_open(path, flags | O_LARGEFILE, mode);
}

// The fortified C library headers can call these names in place of open. Forwarding to the
// functions above counts each such call once.
int __open_2(const char *path, int flags) { return open(path, flags); }
int __open64_2(const char *path, int flags) { return open64(path, flags); }

int openat(int folder, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (open_fails(flags)) return -1;
  return real_openat(folder, path, flags, mode);
}

int openat64(int folder, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (open_fails(flags)) return -1;
  return real_openat(folder, path, flags | O_LARGEFILE, mode);
}

// The library reaches openat2 and getdents64 through syscall(); every other
// number passes straight through. Six arguments are taken, as the kernel
// interface has.
long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(args, long);
  va_end(args);
  if (number == SYS_openat2) {
    // Tested before open_fails(), so a refused openat2 is not counted as an open. If the caller
    // falls back to openat, only that call counts, and totals agree with and without openat2.
    if (state.openat2_error != 0) {
      errno = state.openat2_error;
      return -1;
    }
    // The arguments of openat2 are folder, path, open_how and size, so the flags are reached
    // through the third.
    const struct open_how *how = (const struct open_how *)a[2];
    if (open_fails((int)how->flags)) return -1;
  }
  if (number == SYS_getdents64 && fails(FAULT_GETDENTS)) return -1;
  return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int __openat_2(int folder, const char *path, int flags) { return openat(folder, path, flags); }
int __openat64_2(int folder, const char *path, int flags) { return openat64(folder, path, flags); }

// With a budget of 10, a write of 16 bytes stores 10 and returns 10; the next one fails with
// ENOSPC. Only bytes really written are deducted, so a real error leaves the budget alone.
static ssize_t write_within_budget(int fd, const void *data, size_t size) {
  if (state.budget == 0) {
    inject(ENOSPC);
    return -1;
  }
  const size_t part = size < state.budget ? size : state.budget;
  const ssize_t done = real_write(fd, data, part);
  if (done > 0) state.budget -= (size_t)done;
  return done;
}

ssize_t write(int fd, const void *data, size_t size) {
  if (state.armed && state.disk_full) {
    ++state.counts[FAULT_WRITE];
    return write_within_budget(fd, data, size);
  }
  // The second half of FAULT_SHORT_THEN_FAIL: the write after the short one fails, once.
  if (state.armed && state.fail_next_write) {
    ++state.counts[FAULT_WRITE];
    state.fail_next_write = 0;
    inject(ENOSPC);
    return -1;
  }
  if (!hit(FAULT_WRITE)) return real_write(fd, data, size);
  if (state.mode == FAULT_FAIL) {
    inject(state.error);
    return -1;
  }
  // A short write succeeds, so errno is left alone: 10 bytes become 5. A single byte is written
  // whole, since half of it would be 0.
  count_injection();
  state.fail_next_write = state.mode == FAULT_SHORT_THEN_FAIL;
  return real_write(fd, data, size > 1 ? size / 2 : size);
}

// Like Linux: the descriptor is released even when close reports an error.
int close(int fd) {
  const int failed = fails(FAULT_CLOSE);
  // The injected error is saved here because the real close may overwrite errno.
  const int error = errno;
  const int result = real_close(fd);
  if (!failed) return result;
  errno = error;
  return -1;
}

// The stat calls and faccessat share the FAULT_STAT count, so an occurrence number refers to their
// combined order.
int fstatat(int folder, const char *name, struct stat *info, int flags) {
  if (fails(FAULT_STAT)) return -1;
  return real_fstatat(folder, name, info, flags);
}

int fstatat64(int folder, const char *name, struct stat64 *info, int flags) {
  if (fails(FAULT_STAT)) return -1;
  return real_fstatat64(folder, name, info, flags);
}

int fstat(int fd, struct stat *info) {
  if (fails(FAULT_STAT)) return -1;
  return real_fstat(fd, info);
}

int faccessat(int folder, const char *name, int mode, int flags) {
  if (fails(FAULT_STAT)) return -1;
  // The standing error comes after the count, so a refused check is still counted as a stat call.
  if (state.faccessat_error != 0) {
    errno = state.faccessat_error;
    return -1;
  }
  return real_faccessat(folder, name, mode, flags);
}

int unlinkat(int folder, const char *name, int flags) {
  if (fails(FAULT_UNLINKAT)) {
    // Copied, because the caller's buffer may be reused before the test asks for the name. A
    // longer name is cut to 255 bytes.
    snprintf(state.failed_name, sizeof state.failed_name, "%s", name);
    return -1;
  }
  // inject() returns 1, so in read-only mode every deletion fails with EACCES.
  if (state.armed && state.read_only && inject(EACCES)) return -1;
  return real_unlinkat(folder, name, flags);
}

FILE *fopencookie(void *cookie, const char *mode, cookie_io_functions_t functions) {
  if (fails(FAULT_FOPENCOOKIE)) return NULL;
  return real_fopencookie(cookie, mode, functions);
}

#if OTRACE_HOOK_MALLOC
// glibc's own entry point, so that no lookup is needed to reach it.
extern void *__libc_malloc(size_t size);

// Only malloc is replaced; calloc and realloc are neither counted nor failed. The memory comes
// from glibc's own allocator, so the ordinary free() can release it.
void *malloc(size_t size) {
  if (fails(FAULT_MALLOC)) return NULL;
  return __libc_malloc(size);
}
#endif

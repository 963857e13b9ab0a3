/* Where the crash log goes, and the line on standard error that says so.
 * The folder given at install is kept open, so that the log lands in it
 * whatever the working directory is at crash time: the handler changes into
 * it for the one call to OErrr, which writes relative to the working
 * directory, and changes back before it hands the signal over. Which file
 * was written is found by listing errorlogs before and after, with
 * getdents64, into static memory: nothing allocates, nothing locks. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "crash_posix.h"
#include "crash_text.h"
#include "otrace.h"

/* The log file names OErrr writes: "errorlog", five digits or more, ".txt".
 * Which names were there before the log is kept for the numbers below
 * LOG_NUMBERS. */
#define LOG_NUMBERS 100000
static const char kLogFolder[] = "errorlogs";
static const char kLogPrefix[] = "errorlog";
static const char kLogSuffix[] = ".txt";

/* The install folder, open, and its absolute path; -1 for the working
 * directory at crash time. */
static atomic_int folder_fd = -1;
static char folder_path[PATH_MAX];

/* Owned by the thread that logs the crash. */
static unsigned char present_before[LOG_NUMBERS / 8];
static char where[PATH_MAX + sizeof "/errorlogs"];
static char line[sizeof where + 96];

int otrace_crash_folder_open(const char *folder, char *absolute, size_t size) {
  if (folder == NULL || folder[0] == '\0' || size < PATH_MAX) return -1;
  if (mkdir(folder, 0777) != 0 && errno != EEXIST) return -1;
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (realpath(folder, absolute) == NULL) {
    (void)close(fd);
    return -1;
  }
  return fd;
}

void otrace_crash_folder_use(int fd, const char *absolute) {
  const int old = atomic_exchange(&folder_fd, -1);
  if (old >= 0) (void)close(old);
  if (fd < 0) return;
  memcpy(folder_path, absolute, strlen(absolute) + 1);
  atomic_store(&folder_fd, fd);
}

/* The number in "errorlog<5 or more digits>.txt", or -1 for any other
 * name; numbers too large for the record of names count as LOG_NUMBERS. */
static long log_number(const char *name) {
  const size_t prefix = sizeof kLogPrefix - 1;
  if (strncmp(name, kLogPrefix, prefix) != 0) return -1;
  long number = 0;
  int digits = 0;
  for (name += prefix; *name >= '0' && *name <= '9'; ++name, ++digits) {
    if (number < LOG_NUMBERS) number = number * 10 + (*name - '0');
  }
  if (digits < 5 || strcmp(name, kLogSuffix) != 0) return -1;
  return number < LOG_NUMBERS ? number : LOG_NUMBERS;
}

static int was_present(long number) {
  return number < LOG_NUMBERS && (present_before[number / 8] & (1u << (number % 8))) != 0;
}

/* What getdents64 fills in, one entry after another. */
struct dirent64_head {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

/* The listing of errorlogs, before the log (note) or after it (find). */
enum pass { PASS_NOTE, PASS_FIND };

struct finding {
  int found;
  int is_new_name; /* a name that was not there before */
  struct timespec mtime;
  off_t size;
  char name[64];
};

static int later(const struct timespec *a, const struct timespec *b) {
  return a->tv_sec != b->tv_sec ? a->tv_sec > b->tv_sec : a->tv_nsec > b->tv_nsec;
}

/* After the log, the file written is a name that was not there before;
 * failing that (the library cleared the folder and started again at a
 * number that was taken), the newest file changed since the log began. */
static void consider(int fd, const char *name, long number, const struct timespec *since, struct finding *best) {
  const int is_new_name = !was_present(number) && number < LOG_NUMBERS;
  if (best->found && best->is_new_name && !is_new_name) return;
  struct stat st;
  if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  if (!is_new_name && later(since, &st.st_mtim)) return;
  if (best->found && best->is_new_name == is_new_name && !later(&st.st_mtim, &best->mtime)) return;
  const size_t length = strlen(name);
  if (length >= sizeof best->name) return;
  memcpy(best->name, name, length + 1);
  best->mtime = st.st_mtim;
  best->size = st.st_size;
  best->is_new_name = is_new_name;
  best->found = 1;
}

static void list_logs(int base, enum pass pass, const struct timespec *since, struct finding *best) {
  int fd = -1;
  do {
    fd = openat(base, kLogFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  _Alignas(8) char chunk[1024];
  for (;;) {
    const long got = syscall(SYS_getdents64, fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const struct dirent64_head *entry = (const struct dirent64_head *)(chunk + at);
      const long number = log_number(entry->name);
      at += entry->reclen;
      if (number < 0) continue;
      if (pass == PASS_NOTE) {
        if (number < LOG_NUMBERS) present_before[number / 8] |= (unsigned char)(1u << (number % 8));
      } else {
        consider(fd, entry->name, number, since, best);
      }
    }
  }
  (void)close(fd);
}

/* The absolute path of the errorlogs folder under the working directory or
 * the install folder. */
static void set_where(int in_folder) {
  where[0] = '\0';
  if (in_folder) {
    memcpy(where, folder_path, strlen(folder_path) + 1);
  } else if (syscall(SYS_getcwd, where, (size_t)PATH_MAX) <= 0 || where[0] != '/') {
    memcpy(where, "(unknown folder)", sizeof "(unknown folder)");
  }
  const size_t length = strlen(where);
  if (length > 0 && where[length - 1] != '/') memcpy(where + length, "/", 2);
  memcpy(where + strlen(where), kLogFolder, sizeof kLogFolder);
}

/* A file left empty (a file size limit of 0, a full disk) holds no log. */
static void say_where(const struct finding *written) {
  struct crash_text text;
  otrace_crash_text_init(&text, line, sizeof line);
  if (written->found && written->size > 0) {
    otrace_crash_text_put(&text, "otrace: crash log written to ");
    otrace_crash_text_put(&text, where);
    otrace_crash_text_put(&text, "/");
    otrace_crash_text_put(&text, written->name);
  } else {
    otrace_crash_text_put(&text, "otrace: no crash log could be written in ");
    otrace_crash_text_put(&text, where);
  }
  otrace_crash_text_put(&text, "\n");
  while (write(STDERR_FILENO, text.data, text.used) < 0 && errno == EINTR) {
  }
}

void otrace_crash_folder_write_log(const char *message) {
  /* Without a way back to the working directory, the log stays in it. */
  int folder = atomic_load(&folder_fd);
  const int back = folder >= 0 ? open(".", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
  if (back < 0 || fchdir(folder) != 0) folder = -1;
  set_where(folder >= 0);
  memset(present_before, 0, sizeof present_before);
  static struct finding written;
  written.found = 0;
  list_logs(AT_FDCWD, PASS_NOTE, NULL, &written);
  /* File times come from the coarse clock. */
  struct timespec since;
  (void)clock_gettime(CLOCK_REALTIME_COARSE, &since);
  OErrr("%s", message);
  if (back >= 0) {
    (void)fchdir(back);
    (void)close(back);
  }
  list_logs(folder >= 0 ? folder : AT_FDCWD, PASS_FIND, &since, &written);
  say_where(&written);
}

/* Where a crash log goes, and the line on standard error that says so.
 *
 * The folder named at install is kept as an absolute path. At crash time
 * the working directory is moved there for the one OErrr call and put back
 * before anything of the host's runs again. The new log's name is found by
 * listing the log folder before and after: OErrr never reuses a taken
 * number, so the new file is the one whose name was not there before.
 *
 * This runs in an exception filter or a CRT signal callback, not in a
 * POSIX signal handler: FindFirstFileA may allocate inside the system (the
 * same holds for OErrr's own folder listing on Windows), which a filter
 * may do. Everything of ours is in static storage. */
#include "log_place.h"

#include <string.h>

#include "otrace.h"

#define PLACE_SIZE MAX_PATH
/* Names of the log folder remembered before the log; a folder with more
 * still gets its new file named, by the newest write time. */
#define KNOWN_LOGS 4096

/* The folder chosen at install, in one of two slots so that a switch never
 * rewrites the path a crashing thread may be reading. */
static char folder_slot[2][PLACE_SIZE];
static char *volatile chosen_folder;
static int next_slot;

static char saved_cwd[PLACE_SIZE];
static char place[PLACE_SIZE];
static char pattern[PLACE_SIZE + 32];
static char written[MAX_PATH];
static char report[2 * PLACE_SIZE + 128];
static unsigned long known[KNOWN_LOGS];
static int known_count;
static WIN32_FIND_DATAA found;

int otrace_crash_place_full_path(const char *folder, char *full, size_t size) {
  if (folder == NULL || folder[0] == '\0') return -1;
  const DWORD length = GetFullPathNameA(folder, (DWORD)size, full, NULL);
  if (length == 0 || length >= size) return -1;
  /* Room for "\errorlogs\errorlog<ten digits>.txt" after it. */
  if (length + 40 >= PLACE_SIZE) return -1;
  return 0;
}

void otrace_crash_place_choose(const char *full) {
  if (full == NULL) {
    (void)InterlockedExchangePointer((PVOID volatile *)&chosen_folder, NULL);
    return;
  }
  char *slot = folder_slot[next_slot];
  next_slot ^= 1;
  memcpy(slot, full, strlen(full) + 1);
  (void)InterlockedExchangePointer((PVOID volatile *)&chosen_folder, slot);
}

/* "errorlog<digits>.txt": the number, or -1 for any other name. */
static long log_number(const char *name) {
  static const char kPrefix[] = "errorlog";
  if (strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return -1;
  const char *at = name + sizeof kPrefix - 1;
  unsigned long number = 0;
  int digits = 0;
  for (; *at >= '0' && *at <= '9' && digits < 10; ++at, ++digits) number = number * 10 + (unsigned long)(*at - '0');
  if (digits == 0 || strcmp(at, ".txt") != 0) return -1;
  return (long)number;
}

static int is_known(unsigned long number) {
  for (int i = 0; i < known_count; ++i) {
    if (known[i] == number) return 1;
  }
  return 0;
}

static void remember_logs(void) {
  known_count = 0;
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const long number = log_number(found.cFileName);
    if (number >= 0 && known_count < KNOWN_LOGS) known[known_count++] = (unsigned long)number;
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

/* The newest log whose name was not there before, into `written`. */
static int find_new_log(void) {
  written[0] = '\0';
  FILETIME newest = {0, 0};
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  do {
    const long number = log_number(found.cFileName);
    if (number < 0 || is_known((unsigned long)number)) continue;
    if (written[0] != '\0' && CompareFileTime(&found.ftLastWriteTime, &newest) < 0) continue;
    newest = found.ftLastWriteTime;
    memcpy(written, found.cFileName, strlen(found.cFileName) + 1);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return written[0] != '\0';
}

/* Appends s to buffer (of size PLACE_SIZE or more) at *used, cut to fit. */
static void append(char *buffer, size_t size, size_t *used, const char *s) {
  const size_t length = strlen(s);
  const size_t room = size - 1 - *used;
  const size_t n = length < room ? length : room;
  memcpy(buffer + *used, s, n);
  *used += n;
  buffer[*used] = '\0';
}

/* place, then "\" unless it ends in one (a drive's root). */
static void append_place(char *buffer, size_t size, size_t *used) {
  append(buffer, size, used, place);
  const size_t length = strlen(place);
  if (length == 0 || place[length - 1] != '\\') append(buffer, size, used, "\\");
}

static void say_where(int logged) {
  size_t used = 0;
  report[0] = '\0';
  append(report, sizeof report, &used, logged ? "otrace: crash log written to " : "otrace: no crash log could be written in ");
  append_place(report, sizeof report, &used);
  append(report, sizeof report, &used, "errorlogs");
  if (logged) {
    append(report, sizeof report, &used, "\\");
    append(report, sizeof report, &used, written);
  }
  append(report, sizeof report, &used, "\r\n");
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == NULL || error == INVALID_HANDLE_VALUE) return;
  DWORD done = 0;
  (void)WriteFile(error, report, (DWORD)used, &done, NULL);
}

void otrace_crash_place_write_log(const char *message) {
  const DWORD last_error = GetLastError();
  const char *folder = chosen_folder;
  int moved = 0;
  if (folder != NULL) {
    /* Moved only when the directory can be put back. */
    const DWORD length = GetCurrentDirectoryA(sizeof saved_cwd, saved_cwd);
    moved = length > 0 && length < sizeof saved_cwd && SetCurrentDirectoryA(folder);
  }
  /* Where OErrr writes, whatever came of the move. */
  const DWORD length = GetCurrentDirectoryA(sizeof place, place);
  if (length == 0 || length >= sizeof place) place[0] = '\0';
  size_t used = 0;
  pattern[0] = '\0';
  append_place(pattern, sizeof pattern, &used);
  append(pattern, sizeof pattern, &used, "errorlogs\\errorlog*.txt");

  remember_logs();
  OErrr("%s", message);
  const int logged = find_new_log();
  if (moved) (void)SetCurrentDirectoryA(saved_cwd);
  say_where(logged);
  SetLastError(last_error);
}

/* Where a crash log goes: the folder chosen at install, or the working
 * directory, and the line on standard error that names the log. */
#ifndef OTRACE_CRASH_WIN32_LOG_PLACE_H
#define OTRACE_CRASH_WIN32_LOG_PLACE_H

#include <stddef.h>

#include "crash_win32.h"

/* The absolute path of folder into full; -1 for NULL, "", or a path too
 * long to hold the log names below it. */
int otrace_crash_place_full_path(const char *folder, char *full, size_t size);

/* Crash logs go to <full>\errorlogs from now on; NULL: to the working
 * directory at crash time. Called under the install lock. */
void otrace_crash_place_choose(const char *full);

/* Writes the crash log with OErrr in the chosen folder (the working
 * directory is moved there and back), then one line on standard error
 * naming the file written, or the folder where none could be. Keeps
 * GetLastError(). */
void otrace_crash_place_write_log(const char *message);

#endif /* OTRACE_CRASH_WIN32_LOG_PLACE_H */

/* The frames of a crashed thread, and the module each one lies in. */
#ifndef OTRACE_CRASH_WIN32_FRAMES_H
#define OTRACE_CRASH_WIN32_FRAMES_H

#include <stdint.h>

#include "crash_text.h"
#include "crash_win32.h"

#define CRASH_MODULE_PATH_SIZE MAX_PATH

struct crash_frames {
  int count;
  uintptr_t address[CRASH_MAX_FRAMES];
  char module[CRASH_MAX_FRAMES][CRASH_MODULE_PATH_SIZE]; /* "" when unknown */
  uintptr_t offset[CRASH_MAX_FRAMES];
};

/* The calling thread's frames from RtlCaptureStackBackTrace, from the first
 * one at `from` outward, leaving out the handler's own frames. When `from`
 * is not among them, the one frame is `from`. */
void otrace_crash_frames_capture(struct crash_frames *frames, uintptr_t from);

/* Another thread's frames, walked from its context (that thread must be
 * stopped): the unwind tables on x86_64, the frame pointers on x86. */
void otrace_crash_frames_walk(struct crash_frames *frames, const CONTEXT *context);

/* Each frame's module and its offset from the module's load address. An
 * address outside the image of the module it is said to be in (junk beyond
 * a thread's start) keeps "". */
void otrace_crash_frames_find_modules(struct crash_frames *frames);

/* Appends the frame lines. */
void otrace_crash_frames_put(const struct crash_frames *frames, struct crash_text *text);

#endif /* OTRACE_CRASH_WIN32_FRAMES_H */

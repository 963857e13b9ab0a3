/* The frames of a crashed thread, and the lines the log shows of them. */
#ifndef OTRACE_CRASH_WIN32_FRAMES_H
#define OTRACE_CRASH_WIN32_FRAMES_H

#include <stdint.h>

#include "crash_text.h"
#include "crash_win32.h"
#include "frame_shape.h"
#include "pe_file.h"

#define CRASH_MODULE_PATH_SIZE MAX_PATH
/* Frames kept from the crash site outward. A recursion that overflows a
 * 1 MB stack in frames of 512 bytes or more fits whole, so its run reads
 * as one line. */
#define CRASH_HEAD_FRAMES 4096
/* Of a deeper stack, the outermost frames kept as well (main and below). */
#define CRASH_TAIL_FRAMES 64
/* Frames walked at most, so that a damaged stack cannot keep the walk
 * going. */
#define CRASH_WALK_LIMIT (1ul << 22)

struct crash_frames {
  /* The frames, crash site first: the first ones walked, then (when the
   * stack was deeper) the last ones, with `missing` frames between
   * address[missing_at - 1] and address[missing_at]. */
  int count;
  int missing_at;
  unsigned long missing;
  uintptr_t address[CRASH_HEAD_FRAMES + CRASH_TAIL_FRAMES];
  /* Per frame: how it was found (enum crash_frame_mark): on x86_64 a frame
   * that the system's exception or APC dispatcher was entered from is the
   * instruction it interrupted. */
  unsigned char mark[CRASH_HEAD_FRAMES + CRASH_TAIL_FRAMES];

  /* The lines shown, and per line its module, offset and name. */
  struct crash_frame_plan plan;
  char module[CRASH_FRAME_LINES][CRASH_MODULE_PATH_SIZE]; /* "" when unknown */
  const char *paths[CRASH_FRAME_LINES];
  uintptr_t offset[CRASH_FRAME_LINES];
  uintptr_t base[CRASH_FRAME_LINES];
  struct crash_pe_query query[CRASH_FRAME_LINES];
  struct crash_pe pe;
};

/* The calling thread's frames, from the first one at `from` outward,
 * leaving out the handler's own frames. When `from` is not among them, the
 * one frame is `from`. */
void otrace_crash_frames_capture(struct crash_frames *frames, uintptr_t from);

/* A thread's frames walked from its context: the crashed thread's own
 * (from the exception's context), or another thread's, which must be
 * stopped. The unwind tables on x86_64, the frame pointers on x86. */
void otrace_crash_frames_walk(struct crash_frames *frames, const CONTEXT *context);

/* The crashed thread's frames, inside its exception filter: walked from
 * the exception's context where unwind tables allow (x86_64), else
 * captured from the exception's address outward. */
void otrace_crash_frames_from_exception(struct crash_frames *frames, const EXCEPTION_POINTERS *pointers);

/* Plans the lines, finds each shown frame's module, offset and function
 * name, and appends the frame lines and then one module line per module,
 * all within the text's room. */
void otrace_crash_frames_put(struct crash_frames *frames, struct crash_text *text);

#endif /* OTRACE_CRASH_WIN32_FRAMES_H */

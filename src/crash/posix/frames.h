/* The frames of a crashed thread, and the module each one lies in. */
#ifndef OTRACE_CRASH_FRAMES_H
#define OTRACE_CRASH_FRAMES_H

#include <stdint.h>

#include "crash_text.h"

/* A module's path as kept for a frame; a longer one keeps its end, after
 * "...", so that the file name survives. */
#define CRASH_MODULE_PATH_SIZE 256

/* Of a deep stack, the frames kept next to the crash site and the
 * outermost ones (main and below); those between are only counted. Enough
 * on each side for the lines the log shows of it. */
#define CRASH_INNER_FRAMES 64
#define CRASH_OUTER_FRAMES 24
#define CRASH_KEPT_FRAMES (CRASH_INNER_FRAMES + CRASH_OUTER_FRAMES)
/* The walk stops after this many frames: a stack that deep is in ruins or
 * a loop, and the walk's cost stays bounded. */
#define CRASH_WALK_LIMIT 1000000ul

struct crash_frames {
  int count;
  uintptr_t address[CRASH_KEPT_FRAMES];
  /* Frames walked past but not kept: they lay between address[missing_at
   * - 1] and address[missing_at]. */
  int missing_at;
  unsigned long missing;
  /* Per frame: the module's path ("" while unknown) and the offset from its
   * load base. */
  char module[CRASH_KEPT_FRAMES][CRASH_MODULE_PATH_SIZE];
  uintptr_t offset[CRASH_KEPT_FRAMES];
  /* Per frame: 1 when the module's file was replaced or deleted on disk
   * after it was loaded. */
  unsigned char replaced[CRASH_KEPT_FRAMES];
  /* Per frame: how it was found (enum crash_frame_mark). */
  unsigned char mark[CRASH_KEPT_FRAMES];
};

/* Loads the unwinder (and lets it allocate what it needs once), so that the
 * first capture does not do it inside a crash. */
void otrace_crash_frames_warm_up(void);

/* Appends one frame, when there is room, to frames captured whole. */
void otrace_crash_frames_add(struct crash_frames *frames, uintptr_t address);

/* Appends the calling thread's frames, captured from inside a signal
 * handler, from the interrupted program counter pc outward; the handler's
 * own frames are left out. The whole stack is walked, up to
 * CRASH_WALK_LIMIT frames: the innermost and the outermost are kept, and
 * the count of those between goes to `missing`. When the unwinder cannot
 * get through the signal frame, the one frame appended is pc.
 *
 * Each frame gets its mark. pc itself (the crash site) has none, nor has it
 * when frames already holds the crash site and pc is the caller it was
 * stepped out to (a call to nowhere). A later frame that a signal
 * interrupted (the unwinder's ip_before_insn, the frame above a signal
 * frame) is marked interrupted. Where unwinding stops in code with no
 * unwind information (x86_64), the walk goes on from there with the steps
 * of frame_scan.h, and back to unwinding as soon as a frame lies in code
 * that has it; the frames those steps found are marked scanned. */
void otrace_crash_frames_capture(struct crash_frames *frames, uintptr_t pc);

/* Fills in each frame's module and offset from /proc/self/maps, read with
 * open and read alone. Frames outside any module file keep "". The
 * kernel's " (deleted)" after a path is not kept: the frame is marked
 * replaced instead, and the path stays one that addr2line can open. */
void otrace_crash_frames_find_modules(struct crash_frames *frames);

#endif /* OTRACE_CRASH_FRAMES_H */

/* Which captured frames the log shows, and how: at most CRASH_FRAME_LINES
 * lines, a run of identical consecutive frames on one line, and when frames
 * must still go, they go from the middle, so that the crash site and the
 * outermost frames (main and what called it) both stay. Pure functions over
 * the frames' addresses, nothing allocated, so that the lookups of names
 * are only made for the frames shown. */
#ifndef OTRACE_CRASH_FRAME_SHAPE_H
#define OTRACE_CRASH_FRAME_SHAPE_H

#include <stddef.h>
#include <stdint.h>

/* Frame lines at most, the line about frames left out included. */
#define CRASH_FRAME_LINES 40
/* Of those, the lines kept for the outermost frames when some are left out
 * (the rest go to the crash site and its callers). */
#define CRASH_OUTER_FRAME_LINES 12

/* One frame line: frames [at, at + count) of the captured array, all with
 * the same address (and mark) when count > 1. */
struct crash_frame_span {
  int at;              /* position of its first frame in the array */
  unsigned long index; /* that frame's depth, 0 at the crash site */
  unsigned long count;
};

struct crash_frame_plan {
  int spans;
  struct crash_frame_span span[CRASH_FRAME_LINES];
  /* The span before which one line says how many frames were left out
   * (spans when after the last; -1 when none was). */
  int left_out_before;
  unsigned long left_out;
};

/* Plans the lines for count frames, crash site first, each with its mark
 * (enum crash_frame_mark; NULL when none has one): frames with the same
 * address but another mark never share a line, since their lines read
 * differently. An unwinder that kept only both ends of a deep stack passes
 * the frames it dropped: `missing` frames lay between
 * address[missing_at - 1] and address[missing_at]; they count in the depths
 * and in what was left out. Pass 0, 0 when it kept all. */
void otrace_crash_frames_shape(const uintptr_t *address, const unsigned char *mark, int count, int missing_at,
                               unsigned long missing, struct crash_frame_plan *plan);

/* 1 when paths[i] is a module (not NULL or "") that no earlier entry
 * names: the frames whose module gets its identity line. */
int otrace_crash_module_is_first(const char *const *paths, int i);
/* How many distinct modules paths names. */
int otrace_crash_module_count(const char *const *paths, int count);

#endif /* OTRACE_CRASH_FRAME_SHAPE_H */

#include "frame_shape.h"

#include <string.h>

/* Runs never reach across the frames the unwinder dropped. */
static int run_starts(const uintptr_t *address, const unsigned char *mark, int at, int missing_at) {
  return at == 0 || at == missing_at || address[at] != address[at - 1] || (mark != NULL && mark[at] != mark[at - 1]);
}

static int count_runs(const uintptr_t *address, const unsigned char *mark, int from, int to, int missing_at) {
  int runs = 0;
  for (int at = from; at < to; ++at) runs += run_starts(address, mark, at, missing_at);
  return runs;
}

static int min_int(int a, int b) { return a < b ? a : b; }

void otrace_crash_frames_shape(const uintptr_t *address, const unsigned char *mark, int count, int missing_at,
                               unsigned long missing, struct crash_frame_plan *plan) {
  plan->spans = 0;
  plan->left_out_before = -1;
  plan->left_out = 0;
  if (address == NULL || count <= 0) return;
  if (missing_at < 0 || missing_at > count) missing_at = count;
  if (missing == 0) missing_at = count;

  const int inner_runs = count_runs(address, mark, 0, missing_at, missing_at);
  const int outer_runs = count_runs(address, mark, missing_at, count, missing_at);
  const int runs = inner_runs + outer_runs;
  /* Runs kept from the start and from the end; those between are left out. */
  int head = runs;
  int tail = 0;
  if (missing > 0) {
    if (runs + 1 > CRASH_FRAME_LINES) {
      tail = min_int(outer_runs, CRASH_OUTER_FRAME_LINES);
      head = min_int(inner_runs, CRASH_FRAME_LINES - 1 - tail);
      tail = min_int(outer_runs, CRASH_FRAME_LINES - 1 - head);
    } else {
      head = inner_runs;
      tail = outer_runs;
    }
  } else if (runs > CRASH_FRAME_LINES) {
    tail = CRASH_OUTER_FRAME_LINES;
    head = CRASH_FRAME_LINES - 1 - tail;
  }

  unsigned long left_out = missing;
  int run = -1;
  for (int at = 0; at < count; ++at) {
    if (run_starts(address, mark, at, missing_at)) {
      ++run;
      if (run < head || run >= runs - tail) {
        if (run == runs - tail && (head < runs - tail || missing > 0)) plan->left_out_before = plan->spans;
        struct crash_frame_span *span = &plan->span[plan->spans++];
        span->at = at;
        span->index = (unsigned long)at + (at >= missing_at ? missing : 0);
        span->count = 0;
      }
    }
    if (run < head || run >= runs - tail) {
      ++plan->span[plan->spans - 1].count;
    } else {
      ++left_out;
    }
  }
  if (left_out > 0 && plan->left_out_before < 0) plan->left_out_before = plan->spans;
  plan->left_out = left_out;
}

int otrace_crash_module_is_first(const char *const *paths, int i) {
  if (paths[i] == NULL || paths[i][0] == '\0') return 0;
  for (int j = 0; j < i; ++j) {
    if (paths[j] != NULL && strcmp(paths[j], paths[i]) == 0) return 0;
  }
  return 1;
}

int otrace_crash_module_count(const char *const *paths, int count) {
  int distinct = 0;
  for (int i = 0; i < count; ++i) distinct += otrace_crash_module_is_first(paths, i);
  return distinct;
}

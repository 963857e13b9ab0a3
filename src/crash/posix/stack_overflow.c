#include "stack_overflow.h"

#include <stddef.h>

#include "crash_posix.h"

int otrace_crash_is_stack_overflow(uintptr_t fault, uintptr_t sp, uintptr_t low, uintptr_t high) {
  if (low >= high || sp >= high || fault >= low) return 0;
  /* sp may itself have gone below low: a frame too large for what was left. */
  return sp <= fault || sp - fault <= CRASH_STACK_REACH;
}

struct stack_search {
  uintptr_t sp;
  int holds; /* a mapping that holds sp was found */
  int found;
  uintptr_t low;
  uintptr_t high;
};

/* "start-end perms ...": only the start of a line is needed. */
static void take_line(struct stack_search *search, const char *line) {
  uintptr_t start = 0;
  uintptr_t end = 0;
  const char *at = otrace_crash_parse_hex(line, &start);
  if (*at != '-') return;
  at = otrace_crash_parse_hex(at + 1, &end);
  if (at[0] != ' ' || at[1] != 'r' || at[2] != 'w' || start >= end || search->holds) return;
  if (start <= search->sp && search->sp < end) {
    search->holds = 1;
    search->found = 1;
  } else if (start > search->sp && (!search->found || start < search->low)) {
    search->found = 1;
  } else {
    return;
  }
  search->low = start;
  search->high = end;
}

struct stack_reader {
  struct stack_search search;
  char line[64]; /* the addresses and permissions; the rest of a line is not needed */
  size_t used;
};

static void put_char(void *reader, char c) {
  struct stack_reader *r = reader;
  if (r->used < sizeof r->line - 1) r->line[r->used++] = c;
}

static void end_line(void *reader) {
  struct stack_reader *r = reader;
  r->line[r->used] = '\0';
  take_line(&r->search, r->line);
  r->used = 0;
}

int otrace_crash_find_stack(uintptr_t sp, uintptr_t *low, uintptr_t *high) {
  struct stack_reader reader = {{sp, 0, 0, 0, 0}, {0}, 0};
  if (!otrace_crash_read_maps(put_char, end_line, &reader) || !reader.search.found) return 0;
  *low = reader.search.low;
  *high = reader.search.high;
  return 1;
}

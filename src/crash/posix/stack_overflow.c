#include "stack_overflow.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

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

int otrace_crash_find_stack(uintptr_t sp, uintptr_t *low, uintptr_t *high) {
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stack_search search = {sp, 0, 0, 0, 0};
  char chunk[512];
  char line[64]; /* the addresses and permissions; the rest of a line is not needed */
  size_t used = 0;
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] != '\n') {
        if (used < sizeof line - 1) line[used++] = chunk[i];
        continue;
      }
      line[used] = '\0';
      take_line(&search, line);
      used = 0;
    }
  }
  (void)close(fd);
  if (!search.found) return 0;
  *low = search.low;
  *high = search.high;
  return 1;
}

/* Reading /proc/self/maps inside the handler: open, read and close only,
 * through a small buffer on the stack, so nothing is allocated. */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "crash_posix.h"

int otrace_crash_read_maps(void (*put)(void *reader, char c), void (*end)(void *reader), void *reader) {
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char chunk[1024];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] == '\n') {
        end(reader);
      } else {
        put(reader, chunk[i]);
      }
    }
  }
  (void)close(fd);
  return 1;
}

const char *otrace_crash_parse_hex(const char *at, uintptr_t *value) {
  uintptr_t result = 0;
  for (;; ++at) {
    const char c = *at;
    if (c >= '0' && c <= '9') {
      result = result * 16 + (uintptr_t)(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      result = result * 16 + (uintptr_t)(c - 'a' + 10);
    } else {
      break;
    }
  }
  *value = result;
  return at;
}

#include "crash_text.h"

#include <string.h>

void otrace_crash_text_init(struct crash_text *text, char *buffer, size_t size) {
  text->data = buffer;
  text->size = size;
  text->used = 0;
  buffer[0] = '\0';
}

size_t otrace_crash_text_room(const struct crash_text *text) { return text->size - 1 - text->used; }

void otrace_crash_text_put_n(struct crash_text *text, const char *s, size_t n) {
  const size_t room = otrace_crash_text_room(text);
  if (n > room) n = room;
  for (size_t i = 0; i < n; ++i) text->data[text->used + i] = s[i];
  text->used += n;
  text->data[text->used] = '\0';
}

void otrace_crash_text_put(struct crash_text *text, const char *s) { otrace_crash_text_put_n(text, s, strlen(s)); }

void otrace_crash_text_put_hex(struct crash_text *text, uintptr_t value) {
  char digits[2 + 2 * sizeof value];
  size_t at = sizeof digits;
  do {
    digits[--at] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  digits[--at] = 'x';
  digits[--at] = '0';
  otrace_crash_text_put_n(text, digits + at, sizeof digits - at);
}

void otrace_crash_text_put_dec(struct crash_text *text, unsigned long long value) {
  char digits[20];
  size_t at = sizeof digits;
  do {
    digits[--at] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  otrace_crash_text_put_n(text, digits + at, sizeof digits - at);
}

int otrace_crash_text_put_frame(struct crash_text *text, int index, uintptr_t address, const char *module,
                                uintptr_t offset, int replaced) {
  static const char kReplaced[] = " (replaced on disk)";
  char buffer[CRASH_FRAME_LINE_SIZE + 1];
  struct crash_text line;
  otrace_crash_text_init(&line, buffer, sizeof buffer);
  otrace_crash_text_put(&line, "\n#");
  otrace_crash_text_put_dec(&line, (unsigned long long)index);
  otrace_crash_text_put(&line, " ");
  otrace_crash_text_put_hex(&line, address);
  otrace_crash_text_put(&line, " ");
  if (module == NULL || module[0] == '\0') {
    otrace_crash_text_put(&line, "?");
  } else {
    /* Keep room for "+0x", 16 digits and the note; a longer path keeps its
     * end, which names the file. */
    static const char kCut[] = "...";
    const size_t tail = 3 + 2 * sizeof offset + (replaced ? sizeof kReplaced - 1 : 0);
    const size_t room = otrace_crash_text_room(&line) > tail ? otrace_crash_text_room(&line) - tail : 0;
    const size_t length = strlen(module);
    if (length > room && room > sizeof kCut - 1) {
      otrace_crash_text_put(&line, kCut);
      module += length - (room - (sizeof kCut - 1));
    }
    otrace_crash_text_put(&line, module);
    otrace_crash_text_put(&line, "+");
    otrace_crash_text_put_hex(&line, offset);
    if (replaced) otrace_crash_text_put(&line, kReplaced);
  }
  if (line.used > otrace_crash_text_room(text)) return 0;
  otrace_crash_text_put_n(text, line.data, line.used);
  return 1;
}

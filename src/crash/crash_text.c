#include "crash_text.h"

#include <string.h>

/* The size must be at least 1: the NUL is stored at once, and the room is worked out as size - 1 -
   used, which would wrap around for 0. */
void otrace_crash_text_init(struct crash_text *text, char *buffer, size_t size) {
  text->data = buffer;
  text->size = size;
  text->used = 0;
  buffer[0] = '\0';
}

size_t otrace_crash_text_room(const struct crash_text *text) { return text->size - 1 - text->used; }

void otrace_crash_text_put_n(struct crash_text *text, const char *s, size_t n) {
  const size_t room = otrace_crash_text_room(text);
  /* Clipping here keeps used at size - 1 or less, so the NUL stored below stays inside the buffer. */
  if (n > room) n = room;
  for (size_t i = 0; i < n; ++i) text->data[text->used + i] = s[i];
  text->used += n;
  text->data[text->used] = '\0';
}

void otrace_crash_text_put(struct crash_text *text, const char *s) { otrace_crash_text_put_n(text, s, strlen(s)); }

void otrace_crash_text_put_hex(struct crash_text *text, uintptr_t value) {
  char digits[2 + 2 * sizeof value];
  size_t at = sizeof digits;
  /* Digits are filled in from the end of the array, and the test comes after the first one, so 0
     gives "0x0". */
  do {
    digits[--at] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  digits[--at] = 'x';
  digits[--at] = '0';
  otrace_crash_text_put_n(text, digits + at, sizeof digits - at);
}

void otrace_crash_text_put_dec(struct crash_text *text, unsigned long long value) {
  /* Twenty digits hold the largest 64-bit value, 18446744073709551615. */
  char digits[20];
  size_t at = sizeof digits;
  do {
    digits[--at] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  otrace_crash_text_put_n(text, digits + at, sizeof digits - at);
}

/* Must agree with what otrace_crash_text_put_hex writes, "0x" included: 16 has two digits, so the
   result is 4, the length of "0x10". */
static size_t hex_length(uintptr_t value) {
  size_t digits = 1;
  while ((value >>= 4) != 0) ++digits;
  return 2 + digits;
}

static size_t dec_length(unsigned long long value) {
  size_t digits = 1;
  while ((value /= 10) != 0) ++digits;
  return digits;
}

static size_t min_size(size_t a, size_t b) { return a < b ? a : b; }

size_t otrace_crash_text_share(const struct crash_text *text, size_t reserve, unsigned lines) {
  const size_t room = otrace_crash_text_room(text);
  /* Testing first keeps the subtraction from wrapping and the division from a zero divisor. With
     1000 characters of room, 200 in reserve and 4 lines, each line gets 200. A share of 0 means no
     room, while a limit of 0 means no limit to the line writers, so a caller must not pass it on
     unchecked. */
  if (room <= reserve || lines == 0) return 0;
  return min_size((room - reserve) / lines, CRASH_FRAME_LINE_SIZE);
}

static const char kCut[] = "...";
static const char kReplaced[] = " (replaced on disk)";
static const char kInterrupted[] = " (interrupted)";
static const char kScanned[] = " (found by scanning)";
#define CUT_LENGTH (sizeof kCut - 1)

/* A path shown in `shown` characters keeps its end, after "...". */
static void put_path_end(struct crash_text *text, const char *path, size_t length, size_t shown) {
  if (shown < length) {
    otrace_crash_text_put(text, kCut);
    /* A cut path needs shown to be at least CUT_LENGTH, or the subtraction wraps. A path of 20
       characters shown in 16 skips its first 7 and keeps the last 13 after the dots. */
    path += length - (shown - CUT_LENGTH);
    length = shown - CUT_LENGTH;
  }
  otrace_crash_text_put_n(text, path, length);
}

/* A name shown in `shown` characters keeps its start, before "...". Names
 * come from files that may be damaged: nothing in them breaks the line. */
static void put_name_start(struct crash_text *text, const char *name, size_t length, size_t shown) {
  const size_t kept = shown < length ? shown - CUT_LENGTH : length;
  for (size_t i = 0; i < kept; ++i) {
    /* A space reads "?" too, so a name stays one word on its line. Bytes above 0x7f fail one of
       the two tests whether char is signed or not. */
    const int printable = name[i] > ' ' && name[i] < 0x7f;
    otrace_crash_text_put_n(text, printable ? &name[i] : "?", 1);
  }
  if (kept < length) otrace_crash_text_put(text, kCut);
}

/* Cuts *length down towards `least`, by no more than *over. */
static void give_up(size_t *length, size_t least, size_t *over) {
  if (*length <= least) return;
  const size_t cut = min_size(*over, *length - least);
  *length -= cut;
  *over -= cut;
}

static const char *mark_text(int mark) {
  switch (mark) {
    case CRASH_FRAME_INTERRUPTED:
      return kInterrupted;
    case CRASH_FRAME_SCANNED:
      return kScanned;
    default:
      return "";
  }
}

int otrace_crash_text_put_frame_line(struct crash_text *text, const struct crash_frame_line *line, size_t limit) {
  const char *mark = mark_text(line->mark);
  const int has_module = line->module != NULL && line->module[0] != '\0';
  const int has_name = has_module && line->name != NULL && line->name[0] != '\0';
  const unsigned long repeat = line->repeat > 1 ? line->repeat : 1;
  const size_t module_length = has_module ? strlen(line->module) : 0;
  const size_t name_length = has_name ? strlen(line->name) : 0;
  size_t module_shown = min_size(module_length, CRASH_MODULE_SHOWN);
  size_t name_shown = min_size(name_length, CRASH_NAME_SHOWN);

  size_t fixed = 2 + dec_length(line->index) + 1 + hex_length(line->address) + 1;
  if (repeat > 1) fixed += 3 + dec_length(line->index + repeat - 1) + 2 + dec_length(repeat) + 7;
  fixed += has_module ? 1 + hex_length(line->offset) : 1;
  if (has_module && line->replaced) fixed += sizeof kReplaced - 1;
  fixed += strlen(mark);
  const size_t name_fixed = has_name ? 1 + 1 + hex_length(line->name_offset) : 0;

  const size_t room = otrace_crash_text_room(text);
  if (limit == 0 || limit > room) limit = room;
  size_t total = fixed + module_shown + name_fixed + name_shown;
  if (total > limit) {
    size_t over = total - limit;
    give_up(&name_shown, CRASH_NAME_SHOWN_LEAST, &over);
    give_up(&module_shown, CRASH_MODULE_SHOWN_LEAST, &over);
    if (over > 0 && has_name) {
      /* Without the name the line may fit, and the path may get back what
       * it gave up. */
      const size_t freed = name_fixed + name_shown;
      name_shown = 0;
      if (freed >= over) {
        module_shown = min_size(module_length, min_size(CRASH_MODULE_SHOWN, module_shown + freed - over));
        over = 0;
      } else {
        over -= freed;
      }
    }
    if (over > 0) return 0;
  }
  const int show_name = has_name && name_shown > 0;

  otrace_crash_text_put(text, "\n#");
  otrace_crash_text_put_dec(text, line->index);
  if (repeat > 1) {
    otrace_crash_text_put(text, "..#");
    otrace_crash_text_put_dec(text, line->index + repeat - 1);
  }
  otrace_crash_text_put(text, " ");
  otrace_crash_text_put_hex(text, line->address);
  otrace_crash_text_put(text, " ");
  if (has_module) {
    put_path_end(text, line->module, module_length, module_shown);
    otrace_crash_text_put(text, "+");
    otrace_crash_text_put_hex(text, line->offset);
  } else {
    otrace_crash_text_put(text, "?");
  }
  if (show_name) {
    otrace_crash_text_put(text, " ");
    put_name_start(text, line->name, name_length, name_shown);
    otrace_crash_text_put(text, "+");
    otrace_crash_text_put_hex(text, line->name_offset);
  }
  if (has_module && line->replaced) otrace_crash_text_put(text, kReplaced);
  otrace_crash_text_put(text, mark);
  if (repeat > 1) {
    otrace_crash_text_put(text, " (");
    otrace_crash_text_put_dec(text, repeat);
    otrace_crash_text_put(text, " times)");
  }
  return 1;
}

int otrace_crash_text_put_frame(struct crash_text *text, int index, uintptr_t address, const char *module,
                                uintptr_t offset, int replaced) {
  struct crash_frame_line line = {0};
  line.index = index < 0 ? 0 : (unsigned long)index;
  line.address = address;
  line.module = module;
  line.offset = offset;
  line.replaced = replaced;
  /* The line length these frames always had, so that 32 of them still fit
   * in one message. */
  return otrace_crash_text_put_frame_line(text, &line, 120);
}

int otrace_crash_text_put_left_out(struct crash_text *text, unsigned long count) {
  const char *what = count == 1 ? " frame left out ..." : " frames left out ...";
  /* The 5 counts "\n... ", the part put before the number. */
  if (5 + dec_length(count) + strlen(what) > otrace_crash_text_room(text)) return 0;
  otrace_crash_text_put(text, "\n... ");
  otrace_crash_text_put_dec(text, count);
  otrace_crash_text_put(text, what);
  return 1;
}

int otrace_crash_text_put_module(struct crash_text *text, const char *path, const char *identity, size_t limit) {
  static const char kHead[] = "\nModule: ";
  const size_t path_length = strlen(path);
  /* The identity counts as fixed because a shortened one could not be matched to a build. With a
     49-character identity this is 59; a path of 60 under a limit of 100 is then 19 over and is
     shown in 41. */
  const size_t fixed = (sizeof kHead - 1) + 1 + strlen(identity);
  const size_t room = otrace_crash_text_room(text);
  if (limit == 0 || limit > room) limit = room;
  size_t shown = min_size(path_length, CRASH_MODULE_SHOWN);
  if (fixed + shown > limit) {
    size_t over = fixed + shown - limit;
    give_up(&shown, CRASH_MODULE_SHOWN_LEAST, &over);
    if (over > 0) return 0;
  }
  otrace_crash_text_put(text, kHead);
  put_path_end(text, path, path_length, shown);
  otrace_crash_text_put(text, " ");
  otrace_crash_text_put(text, identity);
  return 1;
}

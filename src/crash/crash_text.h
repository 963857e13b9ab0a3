/* The crash message, built without allocation or stdio into a buffer the
 * caller owns. Every append is bounded: what does not fit is dropped, and
 * the text stays NUL-terminated. */
#ifndef OTRACE_CRASH_TEXT_H
#define OTRACE_CRASH_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include "otrace.h"

/* The most a crash message holds, its NUL included: it stays within the
 * message size that OErrr writes without allocating. */
#define CRASH_MESSAGE_SIZE OTRACE_SAFE_MESSAGE_SIZE
/* The most one frame line holds, its line end included: 32 of them and the
 * lines above them fit in one message. */
#define CRASH_FRAME_LINE_SIZE 120
/* Frames a crash log shows at most. */
#define CRASH_MAX_FRAMES 32

struct crash_text {
  char *data;
  size_t size; /* of data, the NUL included; at least 1 */
  size_t used;
};

void otrace_crash_text_init(struct crash_text *text, char *buffer, size_t size);
/* Appends as much of s as fits. */
void otrace_crash_text_put(struct crash_text *text, const char *s);
void otrace_crash_text_put_n(struct crash_text *text, const char *s, size_t n);
/* "0x" and the value in lower-case hex, without leading zeros. */
void otrace_crash_text_put_hex(struct crash_text *text, uintptr_t value);
void otrace_crash_text_put_dec(struct crash_text *text, unsigned long long value);
/* Room left for characters. */
size_t otrace_crash_text_room(const struct crash_text *text);

/* Appends "\n#<index> 0x<address> <module>+0x<offset>" when the whole line
 * fits, or "?" in place of the module and offset when module is NULL or
 * empty; " (replaced on disk)" follows the offset when `replaced` is set.
 * A module path too long for one line keeps its end, after "...". Returns 0
 * when the line did not fit and nothing was appended. */
int otrace_crash_text_put_frame(struct crash_text *text, int index, uintptr_t address, const char *module,
                                uintptr_t offset, int replaced);

#endif /* OTRACE_CRASH_TEXT_H */

/* The crash message, built without allocation or stdio into a buffer the
 * caller owns. Every append is bounded: what does not fit is dropped, and
 * the text stays NUL-terminated.
 *
 * The frame and module lines, as the public header describes them:
 *
 *     #0 0x55d0c1a2b3c4 /usr/bin/host+0x1234 crash_here+0x14
 *     #1..#1000 0x55d0c1a2b402 /usr/bin/host+0x1302 recurse+0x32 (1000 times)
 *     ... 23960 frames left out ...
 *     #24961 0x55d0c1a2b500 /usr/bin/host+0x1400 main+0x20
 *     #24962 0x7f0c1a229d90 /usr/lib/x86_64-linux-gnu/libc.so.6+0x29d90 __libc_start_call_main+0x80
 *     Module: /usr/bin/host build-id 8f3c0d2a9e41b7c6d5e4f3a2b1c0d9e8f7a6b5c4
 *     Module: /usr/lib/x86_64-linux-gnu/libc.so.6 build-id 4f7b0c14ee4f9d8c1c4c7f3b3ed9f0b8f1e2d3c4
 *
 *   A frame line is its depth, its address, the module and the offset from
 *   the module's load base, and the function that holds it with the offset
 *   into it: the name as the module's symbol table spells it (mangled), from
 *   .symtab, else .dynsym (Linux), or the COFF symbol table, else the export
 *   table (Windows); for the frames after the first, the function that holds
 *   the address less one, the call, except for a frame a signal (or an
 *   exception) interrupted, whose address is the instruction itself. No
 *   function part when none is known; "?" for the module and the name when
 *   the address lies in no module file. After the name, " (replaced on
 *   disk)" for a module changed on disk since it was loaded, then how the
 *   frame was found when that matters to a reader: " (interrupted)" for the
 *   instruction a signal interrupted (never frame #0, which always is), or
 *   " (found by scanning)" for a return address found where unwinding
 *   failed (code without unwind information). A run of identical
 *   consecutive frames is one line with the depths it covers and its
 *   length, "#<first>..#<last> ... (<n> times)". At most
 *   40 frame lines: when more would be needed, frames are left out of the
 *   middle (the crash site keeps the first 27 lines, the outermost frames,
 *   main and below, the last 12), and one line says how many.
 *
 *   Then one line per module that the frames lie in, in the order of the
 *   frames, naming what identifies that build of it:
 *     Linux:   "Module: <path> build-id <GNU build id, lower-case hex>"
 *              ("build-id ?" when the file has none)
 *     Windows: "Module: <path> pdb <GUID, 32 upper-case hex digits><age, hex>"
 *              when the image has a CodeView (PDB) record, else
 *              "Module: <path> image <TimeDateStamp, 8 upper-case hex digits><SizeOfImage, hex>"
 *   which is the key symbol servers file its debug information under.
 *
 *   Lines are cut rather than dropped so that all of them fit in the
 *   message: a path keeps its end (after "..."), a name its start (before
 *   "..."), each line its share of the room left. */
#ifndef OTRACE_CRASH_TEXT_H
#define OTRACE_CRASH_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include "otrace.h"

/* The most a crash message holds, its NUL included: it stays within the
 * message size that OErrr writes without allocating. */
#define CRASH_MESSAGE_SIZE OTRACE_SAFE_MESSAGE_SIZE
/* How much of a frame's function name and module path a line shows at
 * most, and at least before it gives up the name: a longer name keeps its
 * start, a longer path its end, each marked by "...". */
#define CRASH_NAME_SHOWN 96
#define CRASH_NAME_SHOWN_LEAST 16
#define CRASH_MODULE_SHOWN 128
#define CRASH_MODULE_SHOWN_LEAST 16
/* The most one frame line can hold, its line end included: "\n#i..#j", the
 * address, module+offset, name+offset and " (n times)", each at its longest.
 * A line is usually far shorter, and the caller gives each line its share of
 * the message (otrace_crash_text_share) so that all lines fit. */
#define CRASH_FRAME_LINE_SIZE                                                                                      \
  (2 + 20 + 3 + 20 + 1 + 18 + 1 + CRASH_MODULE_SHOWN + 1 + 18 + 1 + CRASH_NAME_SHOWN + 1 + 18 + 19 + 20 + 2 + 20 + \
   7)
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

/* Room for `lines` more lines of equal share once `reserve` characters are
 * kept back for what follows them, at most CRASH_FRAME_LINE_SIZE each. */
size_t otrace_crash_text_share(const struct crash_text *text, size_t reserve, unsigned lines);

/* How a frame was found, as far as a reader of its line must know: it
 * tells whether the address is a return address (looked up less one) and
 * how far the frame can be trusted. */
enum crash_frame_mark {
  /* Found by unwinding: the crash site (#0), or a return address. */
  CRASH_FRAME_UNWOUND = 0,
  /* The instruction that a signal (or exception) interrupted, in a frame
   * after #0: the frame above a signal frame. Looked up at its address. */
  CRASH_FRAME_INTERRUPTED = 1,
  /* A return address found where unwinding failed: at the stack pointer of
   * a leaf, through the frame-pointer chain, or by scanning the stack. */
  CRASH_FRAME_SCANNED = 2
};

/* One frame line:
 *   "\n#<index> 0x<address> <module>+0x<offset> <name>+0x<name_offset>"
 * with "?" in place of module and offset when the module is unknown (and
 * then no name), no name part when the name is unknown, and for a run of
 * identical frames the indices it covers and its length:
 *   "\n#<index>..#<index+repeat-1> 0x<address> ... (<repeat> times)"
 * After the name, in this order: " (replaced on disk)" when the module was
 * replaced on disk since it was loaded, the mark (" (interrupted)" or
 * " (found by scanning)", also after "?"), then the run's length. */
struct crash_frame_line {
  unsigned long index;
  unsigned long repeat;  /* identical consecutive frames; 0 or 1 for one */
  uintptr_t address;
  const char *module;    /* NULL or "" when unknown */
  uintptr_t offset;      /* from the module's load base */
  const char *name;      /* the function, as the symbol table spells it; NULL or "" when unknown */
  uintptr_t name_offset; /* from the function's start */
  int replaced;          /* the module's file was replaced on disk since it was loaded */
  int mark;              /* enum crash_frame_mark */
};

/* Appends the line when it fits in `limit` characters (0: no limit but the
 * text's room) and in the text: the name is cut first, then the module
 * path, each down to its least, then the name is left out. Characters of
 * the name outside printable ASCII read "?". Returns 0 when the line did
 * not fit and nothing was appended. */
int otrace_crash_text_put_frame_line(struct crash_text *text, const struct crash_frame_line *line, size_t limit);

/* A frame line without a name: "\n#<index> 0x<address> <module>+0x<offset>". */
int otrace_crash_text_put_frame(struct crash_text *text, int index, uintptr_t address, const char *module,
                                uintptr_t offset, int replaced);

/* "\n... <count> frames left out ..." (or "1 frame"), when it fits whole. */
int otrace_crash_text_put_left_out(struct crash_text *text, unsigned long count);

/* "\nModule: <path> <identity>", the identity whole (for example
 * "build-id 1f2e..." or "image 5F3A1B2C1e000"), the path keeping its end
 * when the line would not fit in `limit` (0: no limit but the text's room).
 * Returns 0 when it did not fit and nothing was appended. */
int otrace_crash_text_put_module(struct crash_text *text, const char *path, const char *identity, size_t limit);

#endif /* OTRACE_CRASH_TEXT_H */

/* Going on where unwinding fails: a frame in code with no unwind
 * information (code generated at run time, or hand-written code without
 * tables) still leaves its caller's return address on the stack. The
 * caller is found as crash-dump stack walkers find it: the return address
 * at the stack pointer, for a leaf interrupted before it made a frame; the
 * frame-pointer chain; then a bounded scan of the stack for a word that
 * points just after a call instruction in an executable module file.
 *
 * Everything reads memory only inside mappings that /proc/self/maps listed
 * when the crash began (the stack holding the stack pointer, executable
 * code), so a bad stack pointer, frame pointer or stack word is refused
 * rather than read; nothing allocates. x86_64 only: elsewhere no step is
 * found and the walk ends where unwinding did. */
#ifndef OTRACE_CRASH_FRAME_SCAN_H
#define OTRACE_CRASH_FRAME_SCAN_H

#include <stddef.h>
#include <stdint.h>

/* Executable mappings kept at most; a process with more loses the frames
 * that lie in those past the last kept. */
#define CRASH_CODE_RANGES 512
/* Stack words read at most by one scan, and by all scans of one crash. */
#define CRASH_SCAN_WORDS 4096ul
#define CRASH_SCAN_BUDGET 65536ul

/* An executable, readable mapping. */
struct crash_code_range {
  uintptr_t start;
  uintptr_t end;
  int file; /* backed by a file (a module), not anonymous memory or [vdso] */
};

/* The executable mappings in address order, and the stack being walked. */
struct crash_code_map {
  int count;
  struct crash_code_range range[CRASH_CODE_RANGES];
  uintptr_t stack_low;  /* the readable, writable mapping that holds the */
  uintptr_t stack_high; /* stack pointer; 0, 0 when none does */
};

/* A frame's registers as far as walking on needs them: its program
 * counter, its stack pointer, and its frame pointer (rbp), which a caller's
 * unwind rules may read. Of the other registers a function keeps for its
 * caller, no rule of compiled code reads one to find a frame. */
struct crash_registers {
  uintptr_t pc;
  uintptr_t sp;
  uintptr_t bp;
};

/* Fills the map from /proc/self/maps (open and read alone), the stack
 * being the mapping that holds sp. Returns 0 when the file cannot be read. */
int otrace_crash_code_map_read(struct crash_code_map *map, uintptr_t sp);

/* Adds one range, keeping the map in address order (for tests, and for the
 * reader). Returns 0 when the map is full. */
int otrace_crash_code_map_add(struct crash_code_map *map, uintptr_t start, uintptr_t end, int file);

/* The range that holds address, or NULL. */
const struct crash_code_range *otrace_crash_code_map_find(const struct crash_code_map *map, uintptr_t address);

/* 1 when the `size` bytes that end just before a return address (at most
 * 8 are looked at) end with a call instruction: a direct call (E8 rel32) or
 * an indirect one (FF /2, any addressing form, with or without a REX
 * prefix). */
int otrace_crash_ends_in_call(const unsigned char *before, size_t size);

/* 1 when address could be a return address: inside an executable mapping
 * (a module file when file_only), with a call instruction just before it. */
int otrace_crash_is_return_address(const struct crash_code_map *map, uintptr_t address, int file_only);

/* How a caller was found. */
enum crash_scan_step { CRASH_STEP_NONE = 0, CRASH_STEP_LEAF, CRASH_STEP_FRAME_POINTER, CRASH_STEP_SCAN };

/* One step out of the frame `from`, whose code has no unwind information,
 * into its caller, written to `to`: the return address at the stack pointer
 * when `interrupted` (from.pc is the instruction a signal interrupted, so
 * the function may not have made a frame yet); else through the frame
 * pointer when it points into the stack above sp; else the first word of
 * the stack above sp, up to CRASH_SCAN_WORDS and what is left of *budget
 * (which the scan consumes), that is a return address into a module file;
 * then, when the word just below it points up the stack, it is taken for
 * the frame pointer that the callee pushed on entry. Registers the step
 * cannot know keep their values. Never reads past the stack's end.
 * Returns how the caller was found, CRASH_STEP_NONE when it was not. */
enum crash_scan_step otrace_crash_scan_step(const struct crash_code_map *map, const struct crash_registers *from,
                                            int interrupted, struct crash_registers *to, unsigned long *budget);

#endif /* OTRACE_CRASH_FRAME_SCAN_H */

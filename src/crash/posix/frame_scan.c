#include "frame_scan.h"

#include <string.h>

#include "crash_posix.h"

int otrace_crash_code_map_add(struct crash_code_map *map, uintptr_t start, uintptr_t end, int file) {
  if (map->count >= CRASH_CODE_RANGES || start >= end) return 0;
  int at = map->count;
  /* /proc/self/maps lists mappings in address order: this is almost always
   * an append. */
  while (at > 0 && map->range[at - 1].start > start) {
    map->range[at] = map->range[at - 1];
    --at;
  }
  map->range[at].start = start;
  map->range[at].end = end;
  map->range[at].file = file;
  ++map->count;
  return 1;
}

const struct crash_code_range *otrace_crash_code_map_find(const struct crash_code_map *map, uintptr_t address) {
  int low = 0;
  int high = map->count;
  while (low < high) {
    const int middle = low + (high - low) / 2;
    if (map->range[middle].end <= address) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low < map->count && map->range[low].start <= address && address < map->range[low].end) return &map->range[low];
  return NULL;
}

/* ---- Reading /proc/self/maps --------------------------------------------------------- */

struct code_map_reader {
  struct crash_code_map *map;
  uintptr_t sp;
  /* The line's start: addresses, permissions, offset, device, inode, and
   * the path's first character, which the kernel puts at column 73 at the
   * latest for 64-bit addresses. */
  char line[128];
  size_t used;
};

static const char *skip_field(const char *at) {
  while (*at != ' ' && *at != '\0') ++at;
  while (*at == ' ') ++at;
  return at;
}

/* "start-end perms offset dev inode   path" */
static void take_line(struct code_map_reader *r) {
  uintptr_t start = 0;
  uintptr_t end = 0;
  const char *at = otrace_crash_parse_hex(r->line, &start);
  if (*at != '-') return;
  at = otrace_crash_parse_hex(at + 1, &end);
  if (at[0] != ' ' || at[1] == '\0' || at[2] == '\0' || at[3] == '\0') return;
  const int readable = at[1] == 'r';
  const int writable = at[2] == 'w';
  const int executable = at[3] == 'x';
  if (readable && writable && start <= r->sp && r->sp < end) {
    r->map->stack_low = start;
    r->map->stack_high = end;
  }
  if (!readable || !executable) return;
  const char *path = skip_field(skip_field(skip_field(skip_field(at + 1))));
  (void)otrace_crash_code_map_add(r->map, start, end, path[0] == '/');
}

static void put_char(void *reader, char c) {
  struct code_map_reader *r = reader;
  if (r->used < sizeof r->line - 1) r->line[r->used++] = c;
}

static void end_line(void *reader) {
  struct code_map_reader *r = reader;
  r->line[r->used] = '\0';
  take_line(r);
  r->used = 0;
}

int otrace_crash_code_map_read(struct crash_code_map *map, uintptr_t sp) {
  struct code_map_reader reader;
  map->count = 0;
  map->stack_low = 0;
  map->stack_high = 0;
  reader.map = map;
  reader.sp = sp;
  reader.used = 0;
  return otrace_crash_read_maps(put_char, end_line, &reader);
}

/* ---- Return addresses ------------------------------------------------------------------ */

/* The length of an FF /2 call from its opcode on, from its ModRM byte and
 * the SIB byte when there is one; 0 when the ModRM is not that of a call. */
static size_t indirect_call_length(unsigned char modrm, unsigned char sib, int has_sib_byte) {
  if (((modrm >> 3) & 7) != 2) return 0;
  const unsigned mod = modrm >> 6;
  const unsigned rm = modrm & 7;
  if (mod == 3) return 2;
  if (rm == 4 && !has_sib_byte) return 0;
  size_t length = 2 + (rm == 4 ? 1 : 0);
  if (mod == 1) return length + 1;
  if (mod == 2) return length + 4;
  /* mod 0: rip-relative, or a SIB with no base, take a 32-bit displacement. */
  if (rm == 5 || (rm == 4 && (sib & 7) == 5)) return length + 4;
  return length;
}

int otrace_crash_ends_in_call(const unsigned char *before, size_t size) {
  if (size >= 5 && before[size - 5] == 0xe8) return 1;
  /* FF /2 is 2 to 7 bytes long, 8 with a REX prefix. */
  for (size_t length = 2; length <= 8 && length <= size; ++length) {
    const unsigned char *at = before + size - length;
    size_t left = length;
    if (*at >= 0x40 && *at <= 0x4f) {
      ++at;
      --left;
    }
    if (left < 2 || at[0] != 0xff) continue;
    if (indirect_call_length(at[1], left > 2 ? at[2] : 0, left > 2) == left) return 1;
  }
  return 0;
}

int otrace_crash_is_return_address(const struct crash_code_map *map, uintptr_t address, int file_only) {
  const struct crash_code_range *range = otrace_crash_code_map_find(map, address);
  if (range == NULL || (file_only && !range->file)) return 0;
  /* The call lies in the same mapping; a call cut by the mapping's start is
   * looked at as far as it goes. */
  const size_t size = address - range->start < 8 ? (size_t)(address - range->start) : 8;
  return otrace_crash_ends_in_call((const unsigned char *)(address - size), size); /* NOLINT(performance-no-int-to-ptr) */
}

/* ---- One step ------------------------------------------------------------------------------ */

/* A word of the stack, when the whole word lies inside it. */
static int read_stack(const struct crash_code_map *map, uintptr_t at, uintptr_t *value) {
  if (at < map->stack_low || at >= map->stack_high || map->stack_high - at < sizeof(uintptr_t) ||
      at % sizeof(uintptr_t) != 0) {
    return 0;
  }
  *value = *(const uintptr_t *)at; /* NOLINT(performance-no-int-to-ptr): a stack word */
  return 1;
}

enum crash_scan_step otrace_crash_scan_step(const struct crash_code_map *map, const struct crash_registers *from,
                                            int interrupted, struct crash_registers *to, unsigned long *budget) {
#if defined(__x86_64__)
  const uintptr_t sp = from->sp;
  uintptr_t word = 0;
  *to = *from;
  if (map->stack_low >= map->stack_high || sp < map->stack_low || sp >= map->stack_high) return CRASH_STEP_NONE;

  /* A leaf interrupted before it pushed anything: its return address is
   * where the stack pointer points. */
  if (interrupted && read_stack(map, sp, &word) && otrace_crash_is_return_address(map, word, 0)) {
    to->pc = word;
    to->sp = sp + sizeof word;
    return CRASH_STEP_LEAF;
  }

  /* push rbp; mov rsp, rbp: the caller's frame pointer, then the return
   * address. The chain must lead up the stack. */
  uintptr_t caller_bp = 0;
  if (from->bp >= sp && read_stack(map, from->bp, &caller_bp) &&
      read_stack(map, from->bp + sizeof word, &word) && otrace_crash_is_return_address(map, word, 0)) {
    to->pc = word;
    to->sp = from->bp + 2 * sizeof word;
    to->bp = caller_bp;
    return CRASH_STEP_FRAME_POINTER;
  }

  /* The first word above sp that points just after a call in a module. */
  unsigned long words = *budget < CRASH_SCAN_WORDS ? *budget : CRASH_SCAN_WORDS;
  for (uintptr_t at = sp; words > 0 && read_stack(map, at, &word); at += sizeof word) {
    --words;
    --*budget;
    if (otrace_crash_is_return_address(map, word, 1)) {
      to->pc = word;
      to->sp = at + sizeof word;
      /* A function that uses rbp for itself pushes the caller's first
       * thing, just below its return address, and the caller's unwind rules
       * may need it back: a word there that points up the stack is taken
       * for it. */
      if (at > sp && read_stack(map, at - sizeof word, &caller_bp) && caller_bp >= to->sp &&
          caller_bp < map->stack_high) {
        to->bp = caller_bp;
      }
      return CRASH_STEP_SCAN;
    }
  }
  return CRASH_STEP_NONE;
#else
  (void)map;
  (void)interrupted;
  (void)budget;
  *to = *from;
  return CRASH_STEP_NONE;
#endif
}

/* Frames come from the unwinder's _Unwind_Backtrace, which follows the
 * unwind tables through the signal frame into the crashed code, so it works
 * without frame pointers, and lets a deep stack be walked to its end while
 * only both of its ends are kept. The first walk may set up what the
 * unwinder needs: that happens at install time. The unwinder finds each
 * module's tables with _dl_find_object, which takes no lock. Modules are looked up in
 * /proc/self/maps rather than with dladdr or dl_iterate_phdr, which take the
 * loader's lock. */
#include "frames.h"

#include <elf.h>
#include <link.h>
#include <string.h>
#include <unwind.h>

#include "crash_posix.h"

static _Unwind_Reason_Code count_one(struct _Unwind_Context *context, void *seen) {
  (void)context;
  return ++*(int *)seen < 2 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

void otrace_crash_frames_warm_up(void) {
  int seen = 0;
  (void)_Unwind_Backtrace(count_one, &seen);
}

void otrace_crash_frames_add(struct crash_frames *frames, uintptr_t address) {
  if (frames->count >= CRASH_KEPT_FRAMES) return;
  frames->address[frames->count] = address;
  frames->module[frames->count][0] = '\0';
  frames->offset[frames->count] = 0;
  frames->replaced[frames->count] = 0;
  ++frames->count;
}

/* A walk in progress: the frames before pc are the handler's own. */
struct walk {
  struct crash_frames *frames;
  uintptr_t pc;
  int found;
  int inner;             /* frames kept at the start of frames->address */
  unsigned long walked;  /* frames from pc on */
  uintptr_t ring[CRASH_OUTER_FRAMES];
};

static _Unwind_Reason_Code take_frame(struct _Unwind_Context *context, void *arg) {
  struct walk *w = arg;
  const uintptr_t ip = (uintptr_t)_Unwind_GetIP(context);
  if (!w->found) {
    if (ip != w->pc) return _URC_NO_REASON;
    w->found = 1;
  }
  /* No caller: the outermost frame was the last. */
  if (w->walked >= CRASH_WALK_LIMIT || (ip == 0 && w->walked > 0)) return _URC_END_OF_STACK;
  if (w->inner < CRASH_INNER_FRAMES) {
    otrace_crash_frames_add(w->frames, ip);
    ++w->inner;
  } else {
    w->ring[(w->walked - CRASH_INNER_FRAMES) % CRASH_OUTER_FRAMES] = ip;
  }
  ++w->walked;
  return _URC_NO_REASON;
}

void otrace_crash_frames_capture(struct crash_frames *frames, uintptr_t pc) {
  static struct walk w;
  w.frames = frames;
  w.pc = pc;
  w.found = 0;
  w.inner = 0;
  w.walked = 0;
  const int before = frames->count;
  (void)_Unwind_Backtrace(take_frame, &w);
  if (!w.found) {
    otrace_crash_frames_add(frames, pc);
    return;
  }
  if (w.walked <= CRASH_INNER_FRAMES) return;
  const unsigned long outer = w.walked - CRASH_INNER_FRAMES;
  const unsigned long kept = outer < CRASH_OUTER_FRAMES ? outer : CRASH_OUTER_FRAMES;
  if (outer > kept) {
    frames->missing_at = before + CRASH_INNER_FRAMES;
    frames->missing = outer - kept;
  }
  for (unsigned long i = outer - kept; i < outer; ++i) {
    otrace_crash_frames_add(frames, w.ring[i % CRASH_OUTER_FRAMES]);
  }
}

/* One line of /proc/self/maps. */
struct mapping {
  uintptr_t start;
  uintptr_t end;
  uintptr_t file_offset;
  int readable;
  int replaced;     /* the kernel marked the file " (deleted)" */
  const char *path; /* "" for anonymous memory */
};

static const char *skip_field(const char *at) {
  while (*at != ' ' && *at != '\0') ++at;
  while (*at == ' ') ++at;
  return at;
}

/* "start-end perms offset dev inode   path" */
static int parse_mapping(const char *line, struct mapping *m) {
  const char *at = otrace_crash_parse_hex(line, &m->start);
  if (*at != '-') return 0;
  at = otrace_crash_parse_hex(at + 1, &m->end);
  if (*at != ' ') return 0;
  m->readable = at[1] == 'r';
  at = skip_field(at + 1);
  at = otrace_crash_parse_hex(at, &m->file_offset);
  at = skip_field(at);       /* offset's end */
  at = skip_field(at);       /* dev */
  m->path = skip_field(at);  /* inode */
  m->replaced = 0;
  return 1;
}

#if UINTPTR_MAX > 0xffffffffu
typedef Elf64_Ehdr crash_ehdr;
typedef Elf64_Phdr crash_phdr;
#define CRASH_ELF_CLASS ELFCLASS64
#else
typedef Elf32_Ehdr crash_ehdr;
typedef Elf32_Phdr crash_phdr;
#define CRASH_ELF_CLASS ELFCLASS32
#endif

/* What addr2line's offsets are relative to: 0 for a fixed-address
 * executable, the load address for a position-independent one or a shared
 * library. The ELF header lies at the start of the module's first mapping. */
static uintptr_t load_bias(const struct mapping *first) {
  const crash_ehdr *header = (const crash_ehdr *)first->start; /* NOLINT(performance-no-int-to-ptr): a mapping's address */
  const uintptr_t size = first->end - first->start;
  if (!first->readable || size < sizeof *header) return first->start;
  if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != CRASH_ELF_CLASS) {
    return first->start;
  }
  if (header->e_type == ET_EXEC) return 0;
  if (header->e_phentsize != sizeof(crash_phdr) || header->e_phoff > size ||
      (size - header->e_phoff) / sizeof(crash_phdr) < header->e_phnum) {
    return first->start;
  }
  const crash_phdr *program =
      (const crash_phdr *)(first->start + header->e_phoff); /* NOLINT(performance-no-int-to-ptr) */
  for (int i = 0; i < header->e_phnum; ++i) {
    if (program[i].p_type != PT_LOAD) continue;
    /* The first loadable segment is the one mapped at file offset 0. */
    return first->start - (uintptr_t)(program[i].p_vaddr - program[i].p_offset);
  }
  return first->start;
}

/* Keeps the end of a path too long for its buffer, after "...". */
static void copy_path(char *to, const char *from) {
  static const char kCut[] = "...";
  size_t length = strlen(from);
  size_t at = 0;
  if (length >= CRASH_MODULE_PATH_SIZE) {
    memcpy(to, kCut, sizeof kCut - 1);
    at = sizeof kCut - 1;
    from += length - (CRASH_MODULE_PATH_SIZE - 1 - at);
    length = CRASH_MODULE_PATH_SIZE - 1 - at;
  }
  memcpy(to + at, from, length);
  to[at + length] = '\0';
}

/* The mapping at file offset 0 of the module being read. */
struct module_start {
  struct mapping mapping;
  char path[CRASH_MODULE_PATH_SIZE];
  int known;
};

static void take_mapping(struct crash_frames *frames, const struct mapping *m, struct module_start *module) {
  if (m->path[0] == '\0') return;
  char path[CRASH_MODULE_PATH_SIZE];
  copy_path(path, m->path);
  if (m->file_offset == 0) {
    module->mapping = *m;
    memcpy(module->path, path, sizeof path);
    module->mapping.path = module->path;
    module->known = 1;
  }
  for (int i = 0; i < frames->count; ++i) {
    const uintptr_t address = frames->address[i];
    if (address < m->start || address >= m->end || frames->module[i][0] != '\0') continue;
    memcpy(frames->module[i], path, sizeof path);
    frames->replaced[i] = (unsigned char)m->replaced;
    if (module->known && strcmp(module->path, path) == 0) {
      frames->offset[i] = address - load_bias(&module->mapping);
    } else {
      frames->offset[i] = address - m->start + m->file_offset;
    }
  }
}

/* What the kernel puts after the path of a file that was replaced or
 * deleted while mapped. */
static const char kDeleted[] = " (deleted)";

static void drop_deleted(char *path, size_t length, int *replaced) {
  const size_t mark = sizeof kDeleted - 1;
  *replaced = length > mark && memcmp(path + length - mark, kDeleted, mark) == 0;
  if (*replaced) path[length - mark] = '\0';
}

/* A line as it is read: its start in `head`, and its last characters in a
 * ring, which hold the end of a path too long for `head`. */
struct line_reader {
  char head[512];
  size_t used;
  int overflowed;
  char ring[CRASH_MODULE_PATH_SIZE];
  size_t ring_at;
  char path[CRASH_MODULE_PATH_SIZE];
};

static void line_put(struct line_reader *r, char c) {
  if (r->used < sizeof r->head - 1) {
    r->head[r->used++] = c;
  } else {
    r->overflowed = 1;
  }
  r->ring[r->ring_at++ % sizeof r->ring] = c;
}

/* Parses the line read so far and starts the next one. A path cut short in
 * `head` is taken from the ring instead, its end kept after "...". */
static int line_end(struct line_reader *r, struct mapping *m) {
  r->head[r->used] = '\0';
  const int overflowed = r->overflowed;
  const size_t ring_at = r->ring_at;
  r->used = 0;
  r->overflowed = 0;
  r->ring_at = 0;
  if (!parse_mapping(r->head, m)) return 0;
  char *path = r->head + (m->path - r->head);
  if (overflowed && path[0] != '\0') {
    static const char kCut[] = "...";
    const size_t keep = sizeof r->path - sizeof kCut; /* ring characters that fit */
    memcpy(r->path, kCut, sizeof kCut - 1);
    for (size_t i = 0; i < keep; ++i) {
      r->path[sizeof kCut - 1 + i] = r->ring[(ring_at - keep + i) % sizeof r->ring];
    }
    r->path[sizeof r->path - 1] = '\0';
    path = r->path;
  }
  drop_deleted(path, strlen(path), &m->replaced);
  m->path = path;
  return 1;
}

/* The reader and the module being put together, with the frames they
 * fill; static, for the handler's small stack. */
struct modules_reader {
  struct line_reader line;
  struct module_start module;
  struct crash_frames *frames;
};

static void put_char(void *reader, char c) { line_put(&((struct modules_reader *)reader)->line, c); }

static void end_line(void *reader) {
  struct modules_reader *r = reader;
  struct mapping m;
  if (line_end(&r->line, &m)) take_mapping(r->frames, &m, &r->module);
}

void otrace_crash_frames_find_modules(struct crash_frames *frames) {
  static struct modules_reader reader;
  reader.line.used = 0;
  reader.line.overflowed = 0;
  reader.line.ring_at = 0;
  reader.module.known = 0;
  reader.frames = frames;
  (void)otrace_crash_read_maps(put_char, end_line, &reader);
}

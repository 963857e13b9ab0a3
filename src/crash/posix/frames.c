/* Frames come from the unwinder's _Unwind_Backtrace, which follows the
 * unwind tables through the signal frame into the crashed code, so it works
 * without frame pointers, and lets a deep stack be walked to its end while
 * only both of its ends are kept. The first walk may set up what the
 * unwinder needs: that happens at install time. The unwinder finds each
 * module's tables with _dl_find_object, which takes no lock. Modules are
 * looked up in /proc/self/maps rather than with dladdr or dl_iterate_phdr,
 * which take the loader's lock.
 *
 * The unwinder also says which frames a signal interrupted (the frame above
 * a signal frame, whose address is the instruction itself, not a return
 * address): a host's handler that aborts after a fault leaves one on the
 * stack. Where it stops in code with no unwind information (code made at
 * run time), frame_scan.c finds the caller, and the unwinder goes on from
 * there. */
#include "frames.h"

#include <elf.h>
#include <link.h>
#include <stddef.h>
#include <string.h>
#include <ucontext.h>
#include <unwind.h>

#include "crash_posix.h"
#include "frame_scan.h"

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
  frames->mark[frames->count] = CRASH_FRAME_UNWOUND;
  ++frames->count;
}

/* Where unwinding gives up, the walk goes on by scanning this many times at
 * most: each step costs a read of the stack and another unwinder walk, so
 * the time stays bounded on a stack of any shape. */
#define CRASH_SCAN_STEPS 4096

/* A walk in progress: the frames before `from` are the handler's own (or,
 * going on after a frame found by scanning, those of the way back in). */
struct walk {
  struct crash_frames *frames;
  uintptr_t from;
  int found;
  int resuming;          /* the frame after `from` is the one found by scanning */
  uintptr_t resumed_pc;  /* ... whose return address is this */
  int from_is_return;    /* `from` is a return address, not the crash site */
  int inner;             /* frames kept at the start of frames->address */
  unsigned long walked;  /* frames from the crash site on */
  int ended;             /* the outermost frame was passed, or the limit */
  /* The last frame walked: its registers, and whether its address is the
   * instruction a signal interrupted (the crash site included). */
  struct crash_registers last;
  int last_interrupted;
  uintptr_t ring[CRASH_OUTER_FRAMES];
  unsigned char ring_mark[CRASH_OUTER_FRAMES];
};

/* Keeps one frame: the first ones at the start, the latest in the ring. */
static void keep(struct walk *w, uintptr_t ip, unsigned char mark) {
  if (w->inner < CRASH_INNER_FRAMES) {
    otrace_crash_frames_add(w->frames, ip);
    w->frames->mark[w->frames->count - 1] = mark;
    ++w->inner;
  } else {
    const unsigned long at = (w->walked - CRASH_INNER_FRAMES) % CRASH_OUTER_FRAMES;
    w->ring[at] = ip;
    w->ring_mark[at] = mark;
  }
  ++w->walked;
}

/* Noted for every frame, since only the unwinder knows which is the last:
 * two reads, a few nanoseconds a frame. */
static void note_registers(struct walk *w, struct _Unwind_Context *context, uintptr_t ip, int interrupted) {
  w->last.pc = ip;
  /* The CFA the unwinder gives a frame is the stack pointer its callee
   * returns it (the callee's CFA); its rbp is the one the callees kept. */
  w->last.sp = (uintptr_t)_Unwind_GetCFA(context);
#if defined(__x86_64__)
  w->last.bp = (uintptr_t)_Unwind_GetGR(context, 6);
#endif
  w->last_interrupted = interrupted;
}

static _Unwind_Reason_Code take_frame(struct _Unwind_Context *context, void *arg) {
  struct walk *w = arg;
  int before_instruction = 0;
  uintptr_t ip = (uintptr_t)_Unwind_GetIPInfo(context, &before_instruction);
  unsigned char mark = before_instruction ? CRASH_FRAME_INTERRUPTED : CRASH_FRAME_UNWOUND;
  if (!w->found) {
    if (ip != w->from) return _URC_NO_REASON;
    w->found = 1;
    if (w->resuming) return _URC_NO_REASON; /* the way back in itself */
    /* The crash site, or the caller a call to nowhere was stepped out to
     * (a return address, though the unwinder took it from the signal's
     * context): neither is shown as interrupted, but the crash site is the
     * instruction the signal interrupted, whatever the unwinder says. */
    mark = CRASH_FRAME_UNWOUND;
    before_instruction = !w->from_is_return;
  } else if (w->resuming) {
    /* The frame found by scanning, handed to the unwinder as interrupted
     * one byte into its call so that its unwind rules are those of the
     * call: it is the return address after it. */
    w->resuming = 0;
    ip = w->resumed_pc;
    mark = CRASH_FRAME_SCANNED;
  }
  /* No caller: the outermost frame was the last. */
  if (w->walked >= CRASH_WALK_LIMIT || (ip == 0 && w->walked > 0)) {
    w->ended = 1;
    return _URC_END_OF_STACK;
  }
  keep(w, ip, mark);
  note_registers(w, context, ip, before_instruction && mark != CRASH_FRAME_SCANNED);
  return _URC_NO_REASON;
}

#if defined(__x86_64__) && defined(__ELF__)
/* The way back into the unwinder after a frame found by scanning: it can
 * only walk from where it is called, so it is called from a frame whose
 * caller looks to it like a signal frame holding the registers found. The
 * unwinder takes code with no unwind information that is the system's
 * signal return (mov $15, %rax; syscall) for a signal frame, with the
 * interrupted registers in a ucontext at its caller's CFA: resume_walk makes
 * its CFA that ucontext, and its return address such code. The code is
 * never run, and no unwind table covers it. */
__asm__(
    ".pushsection .text.otrace_crash_resume,\"ax\",@progbits\n"
    "  .byte 0x90\n"
    "otrace_crash_signal_return:\n"
    "  .byte 0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00\n" /* mov $15, %rax */
    "  .byte 0x0f, 0x05\n"                               /* syscall */
    "  .byte 0x0f, 0x0b\n"                               /* ud2 */
    "  .p2align 4\n"
    "  .globl otrace_crash_resume_walk\n"
    "  .hidden otrace_crash_resume_walk\n"
    "  .type otrace_crash_resume_walk, @function\n"
    /* int otrace_crash_resume_walk(ucontext_t *uc, trace, argument): the
     * word before uc holds the address of otrace_crash_signal_return. */
    "otrace_crash_resume_walk:\n"
    "  .cfi_startproc\n"
    "  pushq %rbx\n"
    "  .cfi_adjust_cfa_offset 8\n"
    "  pushq %r12\n"
    "  .cfi_adjust_cfa_offset 8\n"
    "  movq %rsp, %r12\n"
    "  movq %rdi, %rbx\n"
    "  .cfi_def_cfa %rbx, 0\n"
    "  .cfi_offset %rip, -8\n"
    "  andq $-16, %rsp\n"
    "  movq %rsi, %rdi\n"
    "  movq %rdx, %rsi\n"
    "  call _Unwind_Backtrace@PLT\n"
    "  movq %r12, %rsp\n"
    "  .cfi_def_cfa %rsp, 24\n"
    "  .cfi_offset %rip, -8\n"
    "  popq %r12\n"
    "  .cfi_adjust_cfa_offset -8\n"
    "  popq %rbx\n"
    "  .cfi_adjust_cfa_offset -8\n"
    "  ret\n"
    "  .cfi_endproc\n"
    "  .size otrace_crash_resume_walk, .-otrace_crash_resume_walk\n"
    ".popsection\n");
int otrace_crash_resume_walk(ucontext_t *uc, _Unwind_Trace_Fn trace, void *argument);
extern const char otrace_crash_signal_return[];

/* What the unwinder finds at the CFA of the way back in. */
static struct {
  uintptr_t return_to;
  ucontext_t uc;
} resume_frame;
_Static_assert(offsetof(__typeof__(resume_frame), uc) == sizeof(uintptr_t), "the return address just below uc");

/* Walks on from registers found by scanning, as one more frame of w. 0 when
 * the unwinder did not take the way back in (another unwinder than the
 * compiler's own may not), and nothing was kept. */
static int resume(struct walk *w, const struct crash_registers *at) {
  memset(&resume_frame, 0, sizeof resume_frame);
  resume_frame.return_to = (uintptr_t)otrace_crash_signal_return;
  greg_t *regs = resume_frame.uc.uc_mcontext.gregs;
  regs[REG_RIP] = (greg_t)(at->pc - 1);
  regs[REG_RSP] = (greg_t)at->sp;
  regs[REG_RBP] = (greg_t)at->bp;
  w->from = (uintptr_t)otrace_crash_signal_return;
  w->found = 0;
  w->resuming = 1;
  w->resumed_pc = at->pc;
  const unsigned long walked = w->walked;
  (void)otrace_crash_resume_walk(&resume_frame.uc, take_frame, w);
  w->resuming = 0;
  return w->walked > walked;
}
#else
static int resume(struct walk *w, const struct crash_registers *at) {
  (void)w;
  (void)at;
  return 0;
}
#endif

/* The libgcc (and LLVM libunwind) lookup of the unwind entry that holds an
 * address, which the unwinder makes for every frame: through
 * _dl_find_object, without a lock. */
struct crash_eh_bases {
  void *tbase;
  void *dbase;
  void *func;
};
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the unwinder's name */
extern const void *_Unwind_Find_FDE(void *pc, struct crash_eh_bases *bases);

static int has_unwind_info(uintptr_t pc, int interrupted) {
  struct crash_eh_bases bases;
  return _Unwind_Find_FDE((void *)(pc - (interrupted ? 0 : 1)), &bases) != NULL; /* NOLINT(performance-no-int-to-ptr) */
}

/* Read when the walk first reaches code without unwind information; static,
 * for the handler's small stack. */
static struct crash_code_map code_map;

/* The walk stopped at w->last without reaching the outermost frame: where
 * its code has no unwind information, goes on by the steps of frame_scan.h,
 * and by unwinding again from each frame they find in code that has. */
static void walk_on_without_unwind_info(struct walk *w) {
  if (w->ended || has_unwind_info(w->last.pc, w->last_interrupted)) return;
  if (!otrace_crash_code_map_read(&code_map, w->last.sp)) return;
  unsigned long budget = CRASH_SCAN_BUDGET;
  for (int steps = 0; steps < CRASH_SCAN_STEPS && !w->ended; ++steps) {
    struct crash_registers caller;
    if (otrace_crash_scan_step(&code_map, &w->last, w->last_interrupted, &caller, &budget) == CRASH_STEP_NONE) return;
    if (w->walked >= CRASH_WALK_LIMIT) return;
    if (has_unwind_info(caller.pc, 0) && resume(w, &caller)) {
      if (w->ended || has_unwind_info(w->last.pc, w->last_interrupted)) return;
      continue;
    }
    keep(w, caller.pc, CRASH_FRAME_SCANNED);
    w->last = caller;
    w->last_interrupted = 0;
  }
}

void otrace_crash_frames_capture(struct crash_frames *frames, uintptr_t pc) {
  static struct walk w;
  memset(&w, 0, sizeof w);
  w.frames = frames;
  w.from = pc;
  const int before = frames->count;
  /* A call to nowhere stepped out of: the crash site is frame #0 already. */
  w.from_is_return = before > 0;
  (void)_Unwind_Backtrace(take_frame, &w);
  if (!w.found) {
    otrace_crash_frames_add(frames, pc);
    return;
  }
  walk_on_without_unwind_info(&w);
  if (w.walked <= CRASH_INNER_FRAMES) return;
  const unsigned long outer = w.walked - CRASH_INNER_FRAMES;
  const unsigned long kept = outer < CRASH_OUTER_FRAMES ? outer : CRASH_OUTER_FRAMES;
  if (outer > kept) {
    frames->missing_at = before + CRASH_INNER_FRAMES;
    frames->missing = outer - kept;
  }
  for (unsigned long i = outer - kept; i < outer; ++i) {
    otrace_crash_frames_add(frames, w.ring[i % CRASH_OUTER_FRAMES]);
    frames->mark[frames->count - 1] = w.ring_mark[i % CRASH_OUTER_FRAMES];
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

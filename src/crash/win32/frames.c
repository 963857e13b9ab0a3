/* Frames on Windows. On x86_64 a crash's frames are walked with the unwind
 * tables from the exception's context, on the crashed thread itself: inside
 * the filter, or for a stack overflow on the handler's own stack, because
 * the overflowed thread has no stack left to walk with. The walk keeps the
 * first frames and the last ones, so that a deep stack still shows main.
 *
 * A walk that passes through the system's exception dispatcher (a host's
 * vectored handler that calls abort() after a fault leaves one on the
 * stack) comes out of it at the interrupted thread's context: the next
 * frame's address is the faulting instruction itself, not a return
 * address, so its unwind entry and its name are looked up at the address,
 * and it is marked interrupted. */
#include "frames.h"

#include <string.h>

/* Keeps the first CRASH_HEAD_FRAMES frames, and of the frames after them
 * the last CRASH_TAIL_FRAMES, in a ring after the first ones. */
static void keep(struct crash_frames *frames, unsigned long *total, uintptr_t address, unsigned char mark) {
  const unsigned long at =
      *total < CRASH_HEAD_FRAMES ? *total : CRASH_HEAD_FRAMES + (*total - CRASH_HEAD_FRAMES) % CRASH_TAIL_FRAMES;
  frames->address[at] = address;
  frames->mark[at] = mark;
  ++*total;
}

static void reverse(uintptr_t *address, unsigned char *mark, int count) {
  for (int i = 0, j = count - 1; i < j; ++i, --j) {
    const uintptr_t swap = address[i];
    address[i] = address[j];
    address[j] = swap;
    const unsigned char swap_mark = mark[i];
    mark[i] = mark[j];
    mark[j] = swap_mark;
  }
}

/* Puts the ring of outermost frames in order and counts the frames that
 * lay between the two ends. */
static void finish(struct crash_frames *frames, unsigned long total) {
  frames->missing = 0;
  if (total <= CRASH_HEAD_FRAMES + CRASH_TAIL_FRAMES) {
    frames->count = (int)total;
    frames->missing_at = frames->count;
    return;
  }
  const unsigned long after_head = total - CRASH_HEAD_FRAMES;
  const int oldest = (int)(after_head % CRASH_TAIL_FRAMES);
  uintptr_t *ring = frames->address + CRASH_HEAD_FRAMES;
  unsigned char *marks = frames->mark + CRASH_HEAD_FRAMES;
  reverse(ring, marks, oldest);
  reverse(ring + oldest, marks + oldest, CRASH_TAIL_FRAMES - oldest);
  reverse(ring, marks, CRASH_TAIL_FRAMES);
  frames->count = CRASH_HEAD_FRAMES + CRASH_TAIL_FRAMES;
  frames->missing_at = CRASH_HEAD_FRAMES;
  frames->missing = after_head - CRASH_TAIL_FRAMES;
}

static void only_frame(struct crash_frames *frames, uintptr_t address) {
  frames->address[0] = address;
  frames->mark[0] = CRASH_FRAME_UNWOUND;
  frames->count = 1;
  frames->missing_at = 1;
  frames->missing = 0;
}

/* Reads a stack without faulting on a bad address. */
static int read_stack(uintptr_t address, void *value, size_t size) {
  SIZE_T done = 0;
  return ReadProcessMemory(GetCurrentProcess(), (LPCVOID)address, value, size, &done) && done == size;
}

#if defined(_M_X64) || defined(__x86_64__)
/* Walking state lives here rather than on the stack: one crash is logged
 * at a time. CONTEXT is declared 16-byte aligned, as RtlCaptureContext
 * needs. */
static CONTEXT walk_context;

/* The dispatchers the system enters user code through with a thread's
 * interrupted context: unwinding one of them restores that context. Looked
 * up once, at the first walk, through the loader, as the frames' modules
 * are. */
static uintptr_t dispatchers[2];
static volatile LONG dispatchers_known;

static void find_dispatchers(void) {
  if (dispatchers_known) return;
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll != NULL) {
    FARPROC exception = GetProcAddress(ntdll, "KiUserExceptionDispatcher");
    FARPROC apc = GetProcAddress(ntdll, "KiUserApcDispatcher");
    dispatchers[0] = (uintptr_t)exception;
    dispatchers[1] = (uintptr_t)apc;
  }
  InterlockedExchange(&dispatchers_known, 1);
}

static int is_dispatcher(uintptr_t start) {
  return start != 0 && (start == dispatchers[0] || start == dispatchers[1]);
}

/* Walks from the context in walk_context, keeping the frames from the first
 * one at `from` (0: from the start). Only where the walk starts, or past a
 * dispatcher, may a function lack an unwind entry (a leaf, or a call
 * through a bad pointer): every function that made a call has one, so
 * elsewhere a missing entry means junk beyond the thread's start, or code
 * without tables, and the walk ends there. */
static void walk_from(struct crash_frames *frames, uintptr_t from) {
  CONTEXT *context = &walk_context;
  unsigned long total = 0;
  int skipping = from != 0;
  /* The context is one a signal interrupted: the walk's start, or what a
   * dispatcher's unwinding gave back. */
  int interrupted = 1;
  find_dispatchers();
  for (unsigned long step = 0; step < CRASH_WALK_LIMIT; ++step) {
    const DWORD64 pc = context->Rip;
    if (pc == 0 && step > 0) break;
    if (skipping && pc == from) {
      skipping = 0;
      /* The first frame kept (the crash site, or the caller that abort()
       * returns to) is never shown as interrupted. */
      interrupted = step == 0;
    }
    if (!skipping) {
      keep(frames, &total, (uintptr_t)pc, interrupted && total > 0 ? CRASH_FRAME_INTERRUPTED : CRASH_FRAME_UNWOUND);
    }
    DWORD64 image_base = 0;
    /* A return address may lie just past its function, after a call that
     * does not return. */
    PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(interrupted ? pc : pc - 1, &image_base, NULL);
    const DWORD64 sp = context->Rsp;
    if (function == NULL) {
      DWORD64 return_address = 0;
      if (!interrupted || !read_stack((uintptr_t)sp, &return_address, sizeof return_address)) break;
      context->Rip = return_address;
      context->Rsp = sp + sizeof return_address;
      interrupted = 0;
      continue;
    }
    PVOID handler_data = NULL;
    DWORD64 establisher_frame = 0;
    (void)RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, pc, function, context, &handler_data, &establisher_frame,
                           NULL);
    interrupted = is_dispatcher((uintptr_t)(image_base + function->BeginAddress));
    if (context->Rsp <= sp) break;
  }
  finish(frames, total);
}

void otrace_crash_frames_capture(struct crash_frames *frames, uintptr_t from) {
  RtlCaptureContext(&walk_context);
  walk_from(frames, from);
  if (frames->count == 0) only_frame(frames, from);
}

void otrace_crash_frames_walk(struct crash_frames *frames, const CONTEXT *start) {
  walk_context = *start;
  walk_from(frames, 0);
}

void otrace_crash_frames_from_exception(struct crash_frames *frames, const EXCEPTION_POINTERS *pointers) {
  otrace_crash_frames_walk(frames, pointers->ContextRecord);
}
#else
/* x86 keeps no unwind tables: the frames come from RtlCaptureStackBackTrace
 * (at most 62 at once on older systems), and another thread's from its frame
 * pointers, which code built without them does not keep. */
void otrace_crash_frames_capture(struct crash_frames *frames, uintptr_t from) {
  void *raw[62];
  const int captured = RtlCaptureStackBackTrace(0, (DWORD)(sizeof raw / sizeof raw[0]), raw, NULL);
  int first = 0;
  while (first < captured && (uintptr_t)raw[first] != from) ++first;
  if (first == captured) {
    only_frame(frames, from);
    return;
  }
  unsigned long total = 0;
  /* Past a null return address lies what was on the stack before the
   * thread started, not frames. Which of them an exception interrupted
   * cannot be told from addresses alone. */
  for (int i = first; i < captured && raw[i] != NULL; ++i) {
    keep(frames, &total, (uintptr_t)raw[i], CRASH_FRAME_UNWOUND);
  }
  finish(frames, total);
}

void otrace_crash_frames_walk(struct crash_frames *frames, const CONTEXT *start) {
  uintptr_t frame = start->Ebp;
  unsigned long total = 0;
  keep(frames, &total, start->Eip, CRASH_FRAME_UNWOUND);
  while (total < CRASH_WALK_LIMIT) {
    uintptr_t link[2]; /* the caller's frame, then the return address */
    if (!read_stack(frame, link, sizeof link) || link[1] == 0 || link[0] <= frame) break;
    keep(frames, &total, link[1], CRASH_FRAME_UNWOUND);
    frame = link[0];
  }
  finish(frames, total);
}

void otrace_crash_frames_from_exception(struct crash_frames *frames, const EXCEPTION_POINTERS *pointers) {
  otrace_crash_frames_capture(frames, (uintptr_t)pointers->ExceptionRecord->ExceptionAddress);
}
#endif

/* The size of the module's image, from its PE headers. */
static uintptr_t image_size(HMODULE module) {
  const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)module;
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return 0;
  const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)((const char *)module + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return 0;
  return nt->OptionalHeader.SizeOfImage;
}

/* The module that holds address: its path and load base. An address
 * outside the image of the module it is said to be in (junk beyond a
 * thread's start) keeps "". */
static void find_module(uintptr_t address, char *path, uintptr_t *base) {
  HMODULE module = NULL;
  path[0] = '\0';
  *base = 0;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          (LPCSTR)address, &module)) {
    return;
  }
  const uintptr_t start = (uintptr_t)module;
  if (address < start || address - start >= image_size(module)) return;
  const DWORD length = GetModuleFileNameA(module, path, CRASH_MODULE_PATH_SIZE);
  if (length == 0) {
    path[0] = '\0';
    return;
  }
  if (length >= CRASH_MODULE_PATH_SIZE) path[CRASH_MODULE_PATH_SIZE - 1] = '\0';
  *base = start;
}

/* Each line's module, and the function its frame lies in: for the frames
 * after the first, a return address, the function of the call before it,
 * unless the frame is the instruction an exception interrupted. */
static void find_lines(struct crash_frames *frames) {
  const struct crash_frame_plan *plan = &frames->plan;
  for (int i = 0; i < plan->spans; ++i) {
    const int at = plan->span[i].at;
    const uintptr_t address = frames->address[at];
    find_module(address, frames->module[i], &frames->base[i]);
    frames->paths[i] = frames->module[i];
    frames->offset[i] = frames->module[i][0] != '\0' ? address - frames->base[i] : 0;
    struct crash_pe_query *query = &frames->query[i];
    const int is_return = plan->span[i].index > 0 && frames->mark[at] != CRASH_FRAME_INTERRUPTED;
    const uintptr_t back = is_return && frames->offset[i] > 0 ? 1 : 0;
    query->rva = (uint32_t)(frames->offset[i] - back);
  }
  otrace_crash_pe_name_frames(&frames->pe, frames->paths, frames->base, frames->query, plan->spans);
}

/* Room kept back for the module lines: each path as shown, and the
 * longest identity, but at most half of what is left, so that frames over
 * many modules with long paths still leave the frame lines their room. */
static size_t module_room(const struct crash_frames *frames, const struct crash_text *text) {
  size_t room = 0;
  for (int i = 0; i < frames->plan.spans; ++i) {
    if (!otrace_crash_module_is_first(frames->paths, i)) continue;
    const size_t length = strlen(frames->paths[i]);
    room += sizeof "\nModule:  " - 1 + (length < CRASH_MODULE_SHOWN ? length : CRASH_MODULE_SHOWN) +
            CRASH_PE_IDENTITY_SIZE;
  }
  const size_t half = otrace_crash_text_room(text) / 2;
  return room < half ? room : half;
}

void otrace_crash_frames_put(struct crash_frames *frames, struct crash_text *text) {
  struct crash_frame_plan *plan = &frames->plan;
  otrace_crash_frames_shape(frames->address, frames->mark, frames->count, frames->missing_at, frames->missing,
                            plan);
  find_lines(frames);
  const size_t reserve = module_room(frames, text);
  unsigned lines_left = (unsigned)plan->spans + (plan->left_out_before >= 0 ? 1u : 0u);
  for (int i = 0; i <= plan->spans; ++i) {
    if (i == plan->left_out_before) {
      (void)otrace_crash_text_put_left_out(text, plan->left_out);
      --lines_left;
    }
    if (i == plan->spans) break;
    const struct crash_frame_span *span = &plan->span[i];
    const struct crash_pe_query *query = &frames->query[i];
    struct crash_frame_line line = {0};
    line.index = span->index;
    line.repeat = span->count;
    line.address = frames->address[span->at];
    line.module = frames->module[i];
    line.offset = frames->offset[i];
    line.mark = frames->mark[span->at];
    if (query->found) {
      line.name = query->name;
      /* From the function's start to the address itself, not the byte
       * before it that was looked up. */
      line.name_offset = query->name_offset + (frames->offset[i] - query->rva);
    }
    (void)otrace_crash_text_put_frame_line(text, &line, otrace_crash_text_share(text, reserve, lines_left));
    --lines_left;
  }
  otrace_crash_pe_put_modules(text, frames->paths, frames->base, plan->spans);
}

/* Frames on Windows. A crash inside a filter is captured on the crashed
 * thread itself with RtlCaptureStackBackTrace; a stack overflow is walked by
 * the worker thread from the overflowed thread's context, because the
 * overflowed thread has no stack left to capture with. */
#include "frames.h"

#include <string.h>

/* Room for the system's exception dispatch and the handler's frames above
 * the crash site (Wine puts the crash site near frame 8). */
#define CRASH_DISPATCH_FRAMES 30

void otrace_crash_frames_capture(struct crash_frames *frames, uintptr_t from) {
  void *raw[CRASH_MAX_FRAMES + CRASH_DISPATCH_FRAMES];
  const int captured = RtlCaptureStackBackTrace(0, (DWORD)(sizeof raw / sizeof raw[0]), raw, NULL);
  int first = 0;
  while (first < captured && (uintptr_t)raw[first] != from) ++first;
  frames->count = 0;
  if (first == captured) {
    frames->address[0] = from;
    frames->count = 1;
    return;
  }
  /* Past a null return address lies what was on the stack before the
   * thread started, not frames. */
  for (int i = first; i < captured && raw[i] != NULL && frames->count < CRASH_MAX_FRAMES; ++i) {
    frames->address[frames->count++] = (uintptr_t)raw[i];
  }
}

/* Reads another thread's stack without faulting on a bad address. */
static int read_stack(uintptr_t address, void *value, size_t size) {
  SIZE_T done = 0;
  return ReadProcessMemory(GetCurrentProcess(), (LPCVOID)address, value, size, &done) && done == size;
}

#if defined(_M_X64) || defined(__x86_64__)
void otrace_crash_frames_walk(struct crash_frames *frames, const CONTEXT *start) {
  CONTEXT context = *start;
  frames->count = 0;
  while (frames->count < CRASH_MAX_FRAMES && context.Rip != 0) {
    const DWORD64 pc = context.Rip;
    frames->address[frames->count++] = (uintptr_t)pc;
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(pc, &image_base, NULL);
    if (function == NULL) {
      /* A leaf function: the return address is on top of the stack. */
      DWORD64 return_address = 0;
      if (!read_stack((uintptr_t)context.Rsp, &return_address, sizeof return_address)) break;
      context.Rip = return_address;
      context.Rsp += sizeof return_address;
      continue;
    }
    PVOID handler_data = NULL;
    DWORD64 establisher_frame = 0;
    (void)RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, pc, function, &context, &handler_data,
                           &establisher_frame, NULL);
  }
}
#else
void otrace_crash_frames_walk(struct crash_frames *frames, const CONTEXT *start) {
  uintptr_t frame = start->Ebp;
  frames->count = 0;
  frames->address[frames->count++] = start->Eip;
  while (frames->count < CRASH_MAX_FRAMES) {
    uintptr_t link[2]; /* the caller's frame, then the return address */
    if (!read_stack(frame, link, sizeof link) || link[1] == 0 || link[0] <= frame) break;
    frames->address[frames->count++] = link[1];
    frame = link[0];
  }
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

static void find_module(uintptr_t address, char *path, uintptr_t *offset) {
  HMODULE module = NULL;
  path[0] = '\0';
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          (LPCSTR)address, &module)) {
    return;
  }
  const uintptr_t base = (uintptr_t)module;
  if (address < base || address - base >= image_size(module)) return;
  const DWORD length = GetModuleFileNameA(module, path, CRASH_MODULE_PATH_SIZE);
  if (length == 0 || length >= CRASH_MODULE_PATH_SIZE) {
    path[length == 0 ? 0 : CRASH_MODULE_PATH_SIZE - 1] = '\0';
    if (length == 0) return;
  }
  *offset = address - base;
}

void otrace_crash_frames_find_modules(struct crash_frames *frames) {
  for (int i = 0; i < frames->count; ++i) find_module(frames->address[i], frames->module[i], &frames->offset[i]);
}

void otrace_crash_frames_put(const struct crash_frames *frames, struct crash_text *text) {
  for (int i = 0; i < frames->count; ++i) {
    if (!otrace_crash_text_put_frame(text, i, frames->address[i], frames->module[i], frames->offset[i], 0)) return;
  }
}

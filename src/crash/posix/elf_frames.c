/* The ELF lookups over a crash's frames: names and module lines. */
#include <string.h>

#include "crash_text.h"
#include "elf_file.h"
#include "frame_shape.h"

void otrace_crash_elf_name_frames(struct crash_elf *elf, const char *const *paths, struct crash_elf_query *queries,
                                  int count) {
  for (int i = 0; i < count; ++i) {
    /* Cleared for the whole array up front, so a query whose path is NULL or whose file won't open
       still ends as not found with an empty name. */
    queries[i].found = 0;
    queries[i].name[0] = '\0';
  }
  for (int i = 0; i < count; ++i) {
    if (!otrace_crash_module_is_first(paths, i) || paths[i] == NULL) continue;
    for (int j = 0; j < count; ++j) {
      /* Leaves only this module's queries active, so names found in earlier passes survive. With
         paths a, b, a, the first pass looks up queries 0 and 2, the second query 1. */
      queries[j].skip = paths[j] == NULL || strcmp(paths[j], paths[i]) != 0;
    }
    if (otrace_crash_elf_open(elf, paths[i]) != 0) continue;
    (void)otrace_crash_elf_lookup(elf, queries, count);
    otrace_crash_elf_close(elf);
  }
  for (int i = 0; i < count; ++i) queries[i].skip = 0;
}

void otrace_crash_elf_put_modules(struct crash_text *text, const char *const *paths, int count,
                                  struct crash_elf *elf) {
  int left = otrace_crash_module_count(paths, count);
  for (int i = 0; i < count; ++i) {
    if (!otrace_crash_module_is_first(paths, i)) continue;
    /* 10 + 128 = 138 bytes: after the 9-character prefix, 129 remain for 128 hex digits and the
       NUL. */
    char identity[sizeof "build-id " + 2 * (size_t)CRASH_BUILD_ID_MAX] = "build-id ";
    const size_t head = sizeof "build-id " - 1;
    if (otrace_crash_elf_open(elf, paths[i]) != 0 ||
        otrace_crash_elf_build_id(elf, identity + head, sizeof identity - head) == 0) {
      /* Two bytes, so the NUL is copied too. */
      memcpy(identity + head, "?", 2);
    }
    otrace_crash_elf_close(elf);
    (void)otrace_crash_text_put_module(text, paths[i], identity, otrace_crash_text_share(text, 0, (unsigned)left));
    /* Lowered per line written, so the next share is divided among the modules still to come. */
    --left;
  }
}

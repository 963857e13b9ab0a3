/* Function names and build ids of ELF modules, read from their files at
 * crash time: open, fstat, pread and close only, into the buffer inside
 * struct crash_elf, with nothing allocated and no lock taken. Every read is
 * checked against the file's size, so a damaged or cut file yields "not
 * found", never a fault, and the symbol table read is capped so that the
 * cost stays bounded on any binary. One struct crash_elf serves one caller
 * at a time; the crash handler keeps one in static storage. */
#ifndef OTRACE_CRASH_ELF_FILE_H
#define OTRACE_CRASH_ELF_FILE_H

#include <stddef.h>
#include <stdint.h>

/* Bytes read from the file at once. */
#define CRASH_ELF_CHUNK 65536
/* Symbol table bytes read at most per lookup: about 1.4 million 64-bit
 * symbols, more than a 100 MB program has. */
#define CRASH_ELF_SCAN_LIMIT (32u << 20)
/* A name kept for a frame, its NUL included; a longer one is cut. */
#define CRASH_SYMBOL_NAME_SIZE 128
/* The longest build id read, in bytes. */
#define CRASH_BUILD_ID_MAX 64

struct crash_elf {
  int fd;
  int is64;
  uint16_t machine;
  uint16_t type;
  uint64_t file_size;
  /* The address the file is linked to have at its start (where the lowest
   * mapping of the module begins): an address less the module's lowest
   * mapping, plus link_base, is the address the symbol table speaks of. */
  uint64_t link_base;
  uint64_t phoff;
  uint64_t shoff;
  uint32_t phnum;
  uint32_t shnum;
  uint16_t phentsize;
  uint16_t shentsize;
  unsigned char chunk[CRASH_ELF_CHUNK];
};

/* One address to name. */
struct crash_elf_query {
  uint64_t address;      /* in: as the module's file sees it (what the log prints after "module+") */
  int skip;              /* in: 1 to leave this query as it is */
  int found;             /* out: 1 when named */
  uint64_t name_offset;  /* out: address less the function's start */
  char name[CRASH_SYMBOL_NAME_SIZE]; /* out: the name as in the file (mangled), cut to fit */
  /* The lookup's own notes. */
  uint64_t best_start;
  uint32_t best_name;
  int best_rank;
  uint32_t section;
};

/* Opens a module's file and reads its ELF header (either class, the host's
 * byte order). 0 when it is one, -1 otherwise (nothing left open). */
int otrace_crash_elf_open(struct crash_elf *elf, const char *path);
void otrace_crash_elf_close(struct crash_elf *elf);

/* Names each query's address, in one pass over the symbol table: .symtab
 * when the file has one, else .dynsym. The function that holds the address
 * (STT_FUNC or STT_GNU_IFUNC with a size); failing that, the nearest
 * size-less function or global label below it in the same section, unless
 * the unwind table (.eh_frame_hdr) knows a function that starts between
 * them: a stripped file's static functions are left unnamed rather than
 * named after the symbol below them. Returns how many were named. */
int otrace_crash_elf_lookup(struct crash_elf *elf, struct crash_elf_query *queries, int count);

/* The GNU build id (NT_GNU_BUILD_ID) as lower-case hex, from the note
 * segments, else the note sections. Returns the digits written, 0 when the
 * file has none or hex (its NUL included) is too small. */
size_t otrace_crash_elf_build_id(struct crash_elf *elf, char *hex, size_t size);

/* The same from a loaded module's memory, its ELF header at base (its lowest
 * mapping). Reads only what the headers point to inside the module, but a
 * module in ruins may still fault: call it under the handler's guard. */
size_t otrace_crash_elf_build_id_in_memory(uintptr_t base, char *hex, size_t size);

/* Names frames over several modules, opening each distinct module once:
 * queries[i] is looked up in paths[i] (NULL or "" for none, left not
 * found). The caller sets each address, less one for a return address so
 * that the name is the caller's. */
void otrace_crash_elf_name_frames(struct crash_elf *elf, const char *const *paths, struct crash_elf_query *queries,
                                  int count);

struct crash_text;
/* "\nModule: <path> build-id <hex>" (or "build-id ?" when the file has
 * none or cannot be read), once per distinct module in paths, in the order
 * they first appear, each within its share of the text's room. */
void otrace_crash_elf_put_modules(struct crash_text *text, const char *const *paths, int count,
                                  struct crash_elf *elf);

#endif /* OTRACE_CRASH_ELF_FILE_H */

/* ELF files read the way a crash handler may: see elf_file.h. Both classes
 * are read through one form of each header, widened to 64 bits; the host's
 * byte order only, which is the order of every module it can load. */
#include "elf_file.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Headers past these are not read: no real file has that many, and a
 * damaged one must not make the handler read on and on. */
#define CRASH_ELF_MAX_SECTIONS 8192
/* The file reader clamps a larger count to this, while the in-memory reader turns such a header
   down altogether. */
#define CRASH_ELF_MAX_SEGMENTS 1024

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
/* read_header compares this with the file's EI_DATA byte, so the multi-byte fields can later be
   copied out without swapping. */
#define CRASH_ELF_DATA ELFDATA2LSB
#else
#define CRASH_ELF_DATA ELFDATA2MSB
#endif

/* A section header of either class, filled by read_section. For a symbol table, link is the index
   of the section holding its strings. */
struct section {
  uint32_t type;
  uint32_t link;
  uint64_t flags;
  uint64_t addr;
  uint64_t offset;
  uint64_t size;
  uint64_t align;
  uint64_t entsize;
};

/* A program header of either class, filled by read_segment. The file readers go by offset and
   filesz; vaddr gives link-time addresses. */
struct segment {
  uint32_t type;
  uint64_t offset;
  uint64_t vaddr;
  uint64_t filesz;
  uint64_t memsz;
  uint64_t align;
};

/* Reads size bytes at offset, all of them inside the file. */
static int read_at(const struct crash_elf *elf, uint64_t offset, void *to, size_t size) {
  /* Comparing size with what is left, instead of adding it to offset, keeps a huge offset from a
     damaged header from wrapping around. With a 120-byte file, offset 100 and size 30, 30 > 20
     fails. */
  if (offset > elf->file_size || size > elf->file_size - offset) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(elf->fd, (char *)to + done, size - done, (off_t)(offset + done));
    if (got < 0 && errno == EINTR) continue;
    /* Zero here means that the file became shorter after its size was taken; treating it as a
       failure also keeps the loop from spinning. */
    if (got <= 0) return 0;
    done += (size_t)got;
  }
  return 1;
}

/* These three copy with memcpy because the fields sit in plain byte buffers, where a cast pointer
   could be misaligned. */
static uint16_t u16(const unsigned char *at) {
  uint16_t value = 0;
  memcpy(&value, at, sizeof value);
  return value;
}

static uint32_t u32(const unsigned char *at) {
  uint32_t value = 0;
  memcpy(&value, at, sizeof value);
  return value;
}

static uint64_t u64(const unsigned char *at) {
  uint64_t value = 0;
  memcpy(&value, at, sizeof value);
  return value;
}

/* Needs shoff, shentsize and shnum to be set in elf already. On failure it returns 0 and leaves *s
   as it was, so callers must not use *s then. */
static int read_section(const struct crash_elf *elf, uint32_t i, struct section *s) {
  unsigned char raw[sizeof(Elf64_Shdr)];
  const size_t size = elf->is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  /* shnum is nonzero only when shentsize equals the class's header size, so stepping by shentsize
     and reading size bytes agree. */
  if (i >= elf->shnum || !read_at(elf, elf->shoff + (uint64_t)i * elf->shentsize, raw, size)) return 0;
  if (elf->is64) {
    s->type = u32(raw + offsetof(Elf64_Shdr, sh_type));
    s->flags = u64(raw + offsetof(Elf64_Shdr, sh_flags));
    s->addr = u64(raw + offsetof(Elf64_Shdr, sh_addr));
    s->offset = u64(raw + offsetof(Elf64_Shdr, sh_offset));
    s->size = u64(raw + offsetof(Elf64_Shdr, sh_size));
    s->link = u32(raw + offsetof(Elf64_Shdr, sh_link));
    s->align = u64(raw + offsetof(Elf64_Shdr, sh_addralign));
    s->entsize = u64(raw + offsetof(Elf64_Shdr, sh_entsize));
  } else {
    s->type = u32(raw + offsetof(Elf32_Shdr, sh_type));
    s->flags = u32(raw + offsetof(Elf32_Shdr, sh_flags));
    s->addr = u32(raw + offsetof(Elf32_Shdr, sh_addr));
    s->offset = u32(raw + offsetof(Elf32_Shdr, sh_offset));
    s->size = u32(raw + offsetof(Elf32_Shdr, sh_size));
    s->link = u32(raw + offsetof(Elf32_Shdr, sh_link));
    s->align = u32(raw + offsetof(Elf32_Shdr, sh_addralign));
    s->entsize = u32(raw + offsetof(Elf32_Shdr, sh_entsize));
  }
  return 1;
}

/* The counterpart of read_section for program headers, with the same rule: index below phnum, and
   *s untouched on failure. */
static int read_segment(const struct crash_elf *elf, uint32_t i, struct segment *s) {
  unsigned char raw[sizeof(Elf64_Phdr)];
  const size_t size = elf->is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  if (i >= elf->phnum || !read_at(elf, elf->phoff + (uint64_t)i * elf->phentsize, raw, size)) return 0;
  if (elf->is64) {
    s->type = u32(raw + offsetof(Elf64_Phdr, p_type));
    s->offset = u64(raw + offsetof(Elf64_Phdr, p_offset));
    s->vaddr = u64(raw + offsetof(Elf64_Phdr, p_vaddr));
    s->filesz = u64(raw + offsetof(Elf64_Phdr, p_filesz));
    s->memsz = u64(raw + offsetof(Elf64_Phdr, p_memsz));
    s->align = u64(raw + offsetof(Elf64_Phdr, p_align));
  } else {
    s->type = u32(raw + offsetof(Elf32_Phdr, p_type));
    s->offset = u32(raw + offsetof(Elf32_Phdr, p_offset));
    s->vaddr = u32(raw + offsetof(Elf32_Phdr, p_vaddr));
    s->filesz = u32(raw + offsetof(Elf32_Phdr, p_filesz));
    s->memsz = u32(raw + offsetof(Elf32_Phdr, p_memsz));
    s->align = u32(raw + offsetof(Elf32_Phdr, p_align));
  }
  return 1;
}

/* Reads the identification bytes first, because the class found there decides how long the rest of
   the header is and where its fields lie. Returns 0 for a file that is not ELF, or is of another
   byte order, version or class. */
static int read_header(struct crash_elf *elf) {
  unsigned char raw[sizeof(Elf64_Ehdr)];
  if (!read_at(elf, 0, raw, EI_NIDENT) || memcmp(raw, ELFMAG, SELFMAG) != 0) return 0;
  if (raw[EI_DATA] != CRASH_ELF_DATA || raw[EI_VERSION] != EV_CURRENT) return 0;
  if (raw[EI_CLASS] != ELFCLASS64 && raw[EI_CLASS] != ELFCLASS32) return 0;
  elf->is64 = raw[EI_CLASS] == ELFCLASS64;
  uint16_t shnum = 0;
  uint16_t phnum = 0;
  if (elf->is64) {
    if (!read_at(elf, 0, raw, sizeof(Elf64_Ehdr))) return 0;
    elf->type = u16(raw + offsetof(Elf64_Ehdr, e_type));
    elf->machine = u16(raw + offsetof(Elf64_Ehdr, e_machine));
    elf->phoff = u64(raw + offsetof(Elf64_Ehdr, e_phoff));
    elf->shoff = u64(raw + offsetof(Elf64_Ehdr, e_shoff));
    elf->phentsize = u16(raw + offsetof(Elf64_Ehdr, e_phentsize));
    elf->shentsize = u16(raw + offsetof(Elf64_Ehdr, e_shentsize));
    phnum = u16(raw + offsetof(Elf64_Ehdr, e_phnum));
    shnum = u16(raw + offsetof(Elf64_Ehdr, e_shnum));
  } else {
    if (!read_at(elf, 0, raw, sizeof(Elf32_Ehdr))) return 0;
    elf->type = u16(raw + offsetof(Elf32_Ehdr, e_type));
    elf->machine = u16(raw + offsetof(Elf32_Ehdr, e_machine));
    elf->phoff = u32(raw + offsetof(Elf32_Ehdr, e_phoff));
    elf->shoff = u32(raw + offsetof(Elf32_Ehdr, e_shoff));
    elf->phentsize = u16(raw + offsetof(Elf32_Ehdr, e_phentsize));
    elf->shentsize = u16(raw + offsetof(Elf32_Ehdr, e_shentsize));
    phnum = u16(raw + offsetof(Elf32_Ehdr, e_phnum));
    shnum = u16(raw + offsetof(Elf32_Ehdr, e_shnum));
  }
  /* Headers of another size than the class's are not read at all. */
  const size_t shdr = elf->is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  const size_t phdr = elf->is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  /* A zero count makes every later loop over that table empty, so an odd entry size for sections
     still leaves the segments usable, and the other way round. */
  elf->shnum = elf->shoff != 0 && elf->shentsize == shdr ? shnum : 0;
  elf->phnum = elf->phoff != 0 && elf->phentsize == phdr ? phnum : 0;
  /* Past 0xff00 sections, the count is in section 0. */
  struct section first;
  if (elf->shoff != 0 && elf->shentsize == shdr && shnum == 0) {
    /* One section has to be admitted for the moment, or read_section would refuse index 0. If that
       read fails the count stays 1, and the loops that begin at section 1 find nothing. */
    elf->shnum = 1;
    /* The 64-bit size is checked before it is narrowed. A count of 300 is taken as it is; one
       above the limit gives 0 sections here, unlike a count from the header itself, which is
       clamped below. */
    if (read_section(elf, 0, &first)) elf->shnum = first.size > CRASH_ELF_MAX_SECTIONS ? 0 : (uint32_t)first.size;
  }
  if (elf->shnum > CRASH_ELF_MAX_SECTIONS) elf->shnum = CRASH_ELF_MAX_SECTIONS;
  if (elf->phnum > CRASH_ELF_MAX_SEGMENTS) elf->phnum = CRASH_ELF_MAX_SEGMENTS;
  elf->link_base = 0;
  struct segment s;
  for (uint32_t i = 0; i < elf->phnum; ++i) {
    if (read_segment(elf, i, &s) && s.type == PT_LOAD) {
      /* The link-time address that file offset 0 corresponds to, from the first loadable segment:
         vaddr 0x401000 at offset 0x1000 gives 0x400000. It stays 0 when there is no such segment. */
      elf->link_base = s.vaddr - s.offset;
      break;
    }
  }
  return 1;
}

/* Returns 0 with the descriptor open, for the caller to close, or -1 with fd negative, which the
   lookup and build id functions take as nothing to read. */
int otrace_crash_elf_open(struct crash_elf *elf, const char *path) {
  /* Non-blocking, in case something other than the module's file (a FIFO)
   * now stands at its path. */
  elf->fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (elf->fd < 0) return -1;
  struct stat st;
  /* Only a regular file has a size that read_at can hold every read against; an empty one has no
     header. */
  if (fstat(elf->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    otrace_crash_elf_close(elf);
    return -1;
  }
  elf->file_size = (uint64_t)st.st_size;
  if (!read_header(elf)) {
    otrace_crash_elf_close(elf);
    return -1;
  }
  return 0;
}

/* Resetting fd makes a second call do nothing, instead of closing a descriptor number that may
   since belong to something else. */
void otrace_crash_elf_close(struct crash_elf *elf) {
  if (elf->fd >= 0) (void)close(elf->fd);
  elf->fd = -1;
}

/* The symbol table and its strings, and each query's section. */
struct table {
  struct section symbols;
  /* The section that symbols.link points to; symbol name offsets count from its beginning. */
  struct section strings;
};

/* One pass over the sections does two jobs: it picks the symbol table and notes in each query
   which section holds its address. The section numbers may be filled in even when it returns 0 for
   want of a table. */
static int find_table(const struct crash_elf *elf, struct crash_elf_query *queries, int count, struct table *table) {
  const size_t symbol_size = elf->is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
  uint32_t symtab = 0;
  uint32_t dynsym = 0;
  struct section s;
  /* Section 0 is reserved in ELF, which lets 0 stand for "none yet" in symtab, dynsym and a
     query's section. */
  for (uint32_t i = 1; i < elf->shnum; ++i) {
    if (!read_section(elf, i, &s)) continue;
    /* An entry size other than the class's symbol size rules the table out. scan divides by
       entsize and parse_symbol reads a whole symbol from each entry, so a zero or short size must
       not get through. */
    if (s.type == SHT_SYMTAB && symtab == 0 && s.entsize == symbol_size) symtab = i;
    if (s.type == SHT_DYNSYM && dynsym == 0 && s.entsize == symbol_size) dynsym = i;
    /* Sections that are not loaded can have address 0 and would seem to hold low addresses; NOBITS
       sections have no contents in the file. */
    if (!(s.flags & SHF_ALLOC) || s.type == SHT_NOBITS) continue;
    for (int q = 0; q < count; ++q) {
      /* Subtracting after the lower bound is checked avoids computing addr + size, which could
         wrap. The first section that matches is kept. */
      if (!queries[q].skip && queries[q].section == 0 && queries[q].address >= s.addr && queries[q].address - s.addr < s.size) {
        queries[q].section = i;
      }
    }
  }
  /* The full table is preferred since it also names static functions; a stripped file usually
     keeps only the dynamic one. */
  const uint32_t chosen = symtab != 0 ? symtab : dynsym;
  if (chosen == 0 || !read_section(elf, chosen, &table->symbols)) return 0;
  if (!read_section(elf, table->symbols.link, &table->strings) || table->strings.type != SHT_STRTAB) return 0;
  return 1;
}

struct symbol {
  uint32_t name;
  unsigned char type;
  unsigned char bind;
  uint16_t shndx;
  uint64_t value;
  uint64_t size;
};

/* raw must hold one whole symbol of the file's class. The name is left as an offset, so that
   strings are read just for the symbols that win. */
static void parse_symbol(const struct crash_elf *elf, const unsigned char *raw, struct symbol *s) {
  unsigned char info = 0;
  if (elf->is64) {
    s->name = u32(raw + offsetof(Elf64_Sym, st_name));
    info = raw[offsetof(Elf64_Sym, st_info)];
    s->shndx = u16(raw + offsetof(Elf64_Sym, st_shndx));
    s->value = u64(raw + offsetof(Elf64_Sym, st_value));
    s->size = u64(raw + offsetof(Elf64_Sym, st_size));
  } else {
    s->name = u32(raw + offsetof(Elf32_Sym, st_name));
    info = raw[offsetof(Elf32_Sym, st_info)];
    s->shndx = u16(raw + offsetof(Elf32_Sym, st_shndx));
    s->value = u32(raw + offsetof(Elf32_Sym, st_value));
    s->size = u32(raw + offsetof(Elf32_Sym, st_size));
  }
  /* The info byte packs both: 0x12 is type 2, a function, with binding 1, global. */
  s->type = (unsigned char)(info & 0xf);
  s->bind = (unsigned char)(info >> 4);
  /* The low bit of an ARM function's address says Thumb, not where. */
  if (elf->machine == EM_ARM && s->type == STT_FUNC) s->value &= ~(uint64_t)1;
}

/* How well a symbol names an address: 0 not at all; a function that holds
 * it beats a size-less label below it; then the nearer start; then a
 * global name over a weak one over a local one. */
static int rank_of(const struct symbol *s, const struct crash_elf_query *q) {
  /* A symbol without a name, one defined in another module, or one that starts above the address
     cannot name it. */
  if (s->name == 0 || s->shndx == SHN_UNDEF || s->value > q->address) return 0;
  const int is_function = s->type == STT_FUNC || s->type == STT_GNU_IFUNC;
  const int bind = s->bind == STB_GLOBAL ? 2 : s->bind == STB_WEAK ? 1 : 0;
  if (s->size > 0) {
    if (!is_function || q->address - s->value >= s->size) return 0;
    /* Sized functions rank 8 to 10 and size-less symbols 4 to 6, so rank / 4 gives the kind (2 or
       1) and the rest gives the binding. consider and drop_crossed_labels both rely on this split. */
    return 8 + bind;
  }
  /* With no size to say where the symbol ends, it must at least be in the address's own section.
     Reserved indexes, such as that of absolute symbols, name no section. */
  if (s->shndx >= SHN_LORESERVE || s->shndx != q->section) return 0;
  /* Local untyped labels are refused: they mark places inside code, as the ARM mapping symbols do,
     not functions. */
  if (is_function || (s->type == STT_NOTYPE && bind > 0)) return 4 + bind;
  return 0;
}

/* Keeps in the query the best symbol seen so far; on a full tie the earlier one stays. */
static void consider(const struct symbol *s, struct crash_elf_query *q) {
  const int rank = rank_of(s, q);
  if (rank == 0) return;
  /* The kind decides first, then the start, then the binding. A local function at 0x1040 (rank 8)
     replaces a global one at 0x1000 (rank 10) when both hold the address, but a label at 0x1050
     (rank 6) replaces neither. */
  const int better = q->best_rank == 0 || rank / 4 > q->best_rank / 4 ||
                     (rank / 4 == q->best_rank / 4 &&
                      (s->value > q->best_start || (s->value == q->best_start && rank > q->best_rank)));
  if (!better) return;
  q->best_rank = rank;
  q->best_start = s->value;
  q->best_name = s->name;
}

/* Offers every symbol to every query in a single pass, so the file is read once however many
   addresses are asked for. It overwrites elf->chunk. */
static void scan(struct crash_elf *elf, const struct section *symbols, struct crash_elf_query *queries, int count) {
  const uint64_t entry = symbols->entsize;
  uint64_t bytes = symbols->size < CRASH_ELF_SCAN_LIMIT ? symbols->size : CRASH_ELF_SCAN_LIMIT;
  /* A partial entry at the end, from a damaged size or from the scan limit, is dropped so that
     parse_symbol gets whole symbols. */
  bytes -= bytes % entry;
  /* Whole entries per read, so none straddles two chunks: a 4096-byte chunk would take 170 entries
     of 24 bytes, 4080 bytes. */
  const uint64_t step = (CRASH_ELF_CHUNK / entry) * entry;
  for (uint64_t at = 0; at < bytes; at += step) {
    const size_t size = (size_t)(bytes - at < step ? bytes - at : step);
    /* What earlier chunks gave the queries still stands when a read fails. */
    if (!read_at(elf, symbols->offset + at, elf->chunk, size)) return;
    for (size_t i = 0; i < size; i += (size_t)entry) {
      struct symbol s;
      parse_symbol(elf, elf->chunk + i, &s);
      for (int q = 0; q < count; ++q) {
        if (!queries[q].skip) consider(&s, &queries[q]);
      }
    }
  }
}

/* The name at the string table's offset, cut (and marked "...") when it
 * does not fit; 0 when it is empty or outside the table. */
static int read_name(const struct crash_elf *elf, const struct section *strings, uint32_t at, char *name) {
  if (at >= strings->size) return 0;
  const uint64_t left = strings->size - at;
  /* One byte of the buffer is held back for the terminator, and the read stops at the table's end
     even if the last string lacks its own. */
  const size_t want = left < CRASH_SYMBOL_NAME_SIZE - 1 ? (size_t)left : CRASH_SYMBOL_NAME_SIZE - 1;
  if (!read_at(elf, strings->offset + at, name, want)) return 0;
  name[want] = '\0';
  const size_t length = strnlen(name, want);
  /* No terminator among the bytes read while the table goes on: the last three characters give way
     to the dots. */
  if (length == want && left > want) memcpy(name + want - 3, "...", 3);
  return name[0] != '\0';
}

/* The table of function starts that the unwinder searches: .eh_frame_hdr,
 * in the one layout the GNU linker writes (4-byte entries relative to the
 * table's own address). */
struct starts {
  uint64_t offset;  /* in the file, of the first entry */
  uint64_t address; /* what the entries are relative to */
  /* Entries are 8 bytes each: a function's start, then where its unwind data is. */
  uint32_t count;
};

/* Returns 1 only for a table with at least one entry that lies wholly within its segment; an
   unknown layout gives 0, and the labels are then left alone. */
static int find_starts(const struct crash_elf *elf, struct starts *starts) {
  struct segment segment;
  for (uint32_t i = 0; i < elf->phnum; ++i) {
    if (!read_segment(elf, i, &segment) || segment.type != PT_GNU_EH_FRAME) continue;
    unsigned char header[12];
    if (segment.filesz < sizeof header || !read_at(elf, segment.offset, header, sizeof header)) return 0;
    /* Only the value's size matters here, since the pointer itself is skipped; the high bits,
       which say what it is relative to, are masked off. */
    const unsigned char pointer_format = header[1] & 0x0f;
    /* Version 1; a 4-byte pointer to .eh_frame; a 4-byte count; entries of
     * two signed 4-byte values relative to the table (DW_EH_PE_datarel |
     * DW_EH_PE_sdata4). */
    if (header[0] != 1 || (pointer_format != 0x03 && pointer_format != 0x0b) || header[2] != 0x03 ||
        header[3] != 0x3b) {
      return 0;
    }
    /* The count follows four format bytes and the 4-byte pointer. */
    starts->count = u32(header + 8);
    /* Dividing what is left avoids multiplying an untested count: a segment of 92 bytes has room
       for (92 - 12) / 8 = 10 entries. */
    if ((segment.filesz - sizeof header) / 8 < starts->count) return 0;
    starts->offset = segment.offset + sizeof header;
    starts->address = segment.vaddr;
    return starts->count > 0;
  }
  return 0;
}

/* The start of the last function that starts at or below address, or 0. */
static uint64_t start_below(const struct crash_elf *elf, const struct starts *starts, uint64_t address) {
  /* A binary search, which needs the entries sorted by start, reading one entry from the file per
     step. A failed read returns 0, the same as no start below the address. */
  uint32_t low = 0;
  uint32_t high = starts->count;
  uint64_t found = 0;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    unsigned char entry[4];
    if (!read_at(elf, starts->offset + (uint64_t)middle * 8, entry, sizeof entry)) return 0;
    int32_t relative = 0;
    memcpy(&relative, entry, sizeof relative);
    /* The offset is signed and must be sign-extended before the addition, as code may lie below
       the table: a table at 0x2000 and an entry of -0xf00 give 0x1100. */
    const uint64_t start = starts->address + (uint64_t)(int64_t)relative;
    if (start <= address) {
      found = start;
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return found;
}

/* A size-less symbol names an address only when no function starts
 * between them: the unwind table knows functions, static ones too, that a
 * stripped file's symbols no longer name. */
static void drop_crossed_labels(const struct crash_elf *elf, struct crash_elf_query *queries, int count) {
  struct starts starts = {0, 0, 0};
  /* -1 until the table has been looked for, then 0 or 1, so it is searched for at most once, and
     not at all when no query rests on a size-less symbol. */
  int known = -1;
  for (int q = 0; q < count; ++q) {
    struct crash_elf_query *query = &queries[q];
    /* Only kind 1, the size-less symbols, needs the check; a sized function is already known to
       hold the address. */
    if (query->skip || query->best_rank == 0 || query->best_rank / 4 != 1) continue;
    if (known < 0) known = find_starts(elf, &starts);
    if (!known) return;
    /* With a label at 0x1000 and the address 0x1234, a function starting at 0x1200 lies between
       them and the label is dropped. A start equal to the label's keeps it. */
    if (start_below(elf, &starts, query->address) > query->best_start) query->best_rank = 0;
  }
}

/* Chooses a symbol for each query by way of find_table, scan and drop_crossed_labels, and reads
   the names last. Returns how many queries got one; those marked skip are neither changed nor
   counted. */
int otrace_crash_elf_lookup(struct crash_elf *elf, struct crash_elf_query *queries, int count) {
  /* Results are cleared before anything can fail, so an early return leaves no answer from a
     previous lookup behind. */
  for (int q = 0; q < count; ++q) {
    if (queries[q].skip) continue;
    queries[q].found = 0;
    queries[q].name[0] = '\0';
    queries[q].name_offset = 0;
    queries[q].best_rank = 0;
    queries[q].best_start = 0;
    queries[q].best_name = 0;
    queries[q].section = 0;
  }
  struct table table;
  if (elf->fd < 0 || count <= 0 || !find_table(elf, queries, count, &table)) return 0;
  scan(elf, &table.symbols, queries, count);
  drop_crossed_labels(elf, queries, count);
  int found = 0;
  for (int q = 0; q < count; ++q) {
    struct crash_elf_query *query = &queries[q];
    if (query->skip) continue;
    /* A winning symbol whose name is empty or unreadable counts as not found; no second-best one
       is tried. */
    if (query->best_rank == 0 || !read_name(elf, &table.strings, query->best_name, query->name)) {
      query->name[0] = '\0';
      continue;
    }
    query->found = 1;
    /* How far into the function the address lies: 0x1234 in one starting at 0x1200 gives 0x34. */
    query->name_offset = query->address - query->best_start;
    ++found;
  }
  return found;
}

/* align must not be 0. With 4, 5 becomes 8 and 8 stays 8. */
static uint64_t align_up(uint64_t value, uint64_t align) { return (value + align - 1) / align * align; }

/* The build id among the notes in buffer, as hex. */
static size_t build_id_in_notes(const unsigned char *notes, uint64_t length, uint64_t align, char *hex, size_t size) {
  /* Anything other than 8, including 0 and 1 from a header, is read with the usual 4-byte padding. */
  align = align == 8 ? 8 : 4;
  uint64_t at = 0;
  /* Padding after the last note can carry at past length, so that is tested before the
     subtraction, which would otherwise wrap. Twelve bytes are the three words of a note's header. */
  while (at <= length && length - at >= 12) {
    const uint32_t name_size = u32(notes + at);
    const uint32_t desc_size = u32(notes + at + 4);
    const uint32_t type = u32(notes + at + 8);
    const uint64_t name_at = at + 12;
    const uint64_t desc_at = name_at + align_up(name_size, align);
    /* This bounds the padded name as well as the description, before either is read; a note
       running past the buffer ends the search. */
    if (desc_at > length || desc_size > length - desc_at) return 0;
    if (type == NT_GNU_BUILD_ID && name_size == 4 && memcmp(notes + name_at, "GNU", 4) == 0) {
      /* Two digits per byte and a terminator: an id of 20 bytes needs a size of at least 41. One
         that does not fit is refused, not cut. */
      if (desc_size == 0 || desc_size > CRASH_BUILD_ID_MAX || 2 * (size_t)desc_size >= size) return 0;
      for (size_t i = 0; i < desc_size; ++i) {
        hex[2 * i] = "0123456789abcdef"[notes[desc_at + i] >> 4];
        hex[2 * i + 1] = "0123456789abcdef"[notes[desc_at + i] & 0xf];
      }
      hex[2 * (size_t)desc_size] = '\0';
      return 2 * (size_t)desc_size;
    }
    at = desc_at + align_up(desc_size, align);
  }
  return 0;
}

/* Reads at most one chunk of the notes into elf->chunk, over whatever was there; a build id beyond
   that is not found. */
static size_t build_id_at(struct crash_elf *elf, uint64_t offset, uint64_t length, uint64_t align, char *hex,
                          size_t size) {
  if (length > CRASH_ELF_CHUNK) length = CRASH_ELF_CHUNK;
  if (length < 12 || !read_at(elf, offset, elf->chunk, (size_t)length)) return 0;
  return build_id_in_notes(elf->chunk, length, align, hex, size);
}

size_t otrace_crash_elf_build_id(struct crash_elf *elf, char *hex, size_t size) {
  if (size > 0) hex[0] = '\0';
  if (elf->fd < 0) return 0;
  struct segment segment;
  /* Segments are tried first because they remain when a file has lost its section headers; the
     note sections are the fallback. */
  for (uint32_t i = 0; i < elf->phnum; ++i) {
    if (!read_segment(elf, i, &segment) || segment.type != PT_NOTE) continue;
    const size_t got = build_id_at(elf, segment.offset, segment.filesz, segment.align, hex, size);
    if (got > 0) return got;
  }
  struct section section;
  for (uint32_t i = 1; i < elf->shnum; ++i) {
    if (!read_section(elf, i, &section) || section.type != SHT_NOTE) continue;
    const size_t got = build_id_at(elf, section.offset, section.size, section.align, hex, size);
    if (got > 0) return got;
  }
  return 0;
}

#if UINTPTR_MAX > 0xffffffffu
/* A module mapped into this process has the process's own class, so the in-memory reader can use
   the native structures directly. */
typedef Elf64_Ehdr crash_native_ehdr;
typedef Elf64_Phdr crash_native_phdr;
#define CRASH_NATIVE_CLASS ELFCLASS64
#else
typedef Elf32_Ehdr crash_native_ehdr;
typedef Elf32_Phdr crash_native_phdr;
#define CRASH_NATIVE_CLASS ELFCLASS32
#endif

/* Finds the build id through the mapped program headers, with no file involved. base must be where
   the module's ELF header is mapped, and the memory must be readable, since nothing here catches a
   fault. */
size_t otrace_crash_elf_build_id_in_memory(uintptr_t base, char *hex, size_t size) {
  if (size > 0) hex[0] = '\0';
  const crash_native_ehdr *header = (const crash_native_ehdr *)base; /* NOLINT(performance-no-int-to-ptr) */
  /* The magic and class are tested before the fields whose layout depends on them, and the limits
     on count and offset bound how far past base the headers are read. */
  if (header == NULL || memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != CRASH_NATIVE_CLASS || header->e_phentsize != sizeof(crash_native_phdr) ||
      header->e_phnum > CRASH_ELF_MAX_SEGMENTS || header->e_phoff > 0x10000) {
    return 0;
  }
  const crash_native_phdr *segments =
      (const crash_native_phdr *)(base + header->e_phoff); /* NOLINT(performance-no-int-to-ptr) */
  uintptr_t bias = 0;
  uintptr_t end = 0; /* the end of the last loaded segment, relative to the link addresses */
  int loaded = 0;
  for (int i = 0; i < header->e_phnum; ++i) {
    if (segments[i].p_type != PT_LOAD) continue;
    /* What to add to a link-time address to get the one in memory, from the first loadable
       segment. With base 0x555500000000 and vaddr and offset both 0 it is base itself; for a
       program linked and loaded at 0x400000 it is 0. */
    if (!loaded) bias = base - (uintptr_t)(segments[i].p_vaddr - segments[i].p_offset);
    loaded = 1;
    if (segments[i].p_vaddr + segments[i].p_memsz > end) end = segments[i].p_vaddr + segments[i].p_memsz;
  }
  if (!loaded) return 0;
  for (int i = 0; i < header->e_phnum; ++i) {
    const crash_native_phdr *note = &segments[i];
    /* Notes are read through their mapped address, so a segment reaching past the end of the
       loaded ones is passed over. Testing p_vaddr first keeps end - p_vaddr from wrapping. */
    if (note->p_type != PT_NOTE || note->p_vaddr > end || note->p_memsz > end - note->p_vaddr) continue;
    /* No buffer is filled here; the cap only limits how much memory a damaged size can make the
       search walk through. */
    const uint64_t length = note->p_memsz > CRASH_ELF_CHUNK ? CRASH_ELF_CHUNK : note->p_memsz;
    const unsigned char *notes = (const unsigned char *)(bias + note->p_vaddr); /* NOLINT(performance-no-int-to-ptr) */
    const size_t got = build_id_in_notes(notes, length, note->p_align, hex, size);
    if (got > 0) return got;
  }
  return 0;
}

/* PE images read the way a crash handler may: see pe_file.h. */
#include "pe_file.h"

#include <string.h>

#include "crash_text.h"
#include "frame_shape.h"

/* The layout the symbol walk relies on: name in bytes 0 to 7, value at 8, section number at 12,
   type at 14, storage class at 16 and the count of auxiliary records at 17. Records are packed, so
   fields are put together from bytes or copied out instead of read through a struct. */
#define COFF_SYMBOL_SIZE 18
#define COFF_FUNCTION_TYPE 0x20
#define COFF_CLASS_EXTERNAL 2
#define COFF_CLASS_STATIC 3

enum { FROM_NOTHING, FROM_COFF, FROM_EXPORTS };

/* ---- The loaded image ------------------------------------------------------ */

/* The image's NT headers, or NULL when base holds none. */
static const IMAGE_NT_HEADERS *nt_headers(uintptr_t base) {
  /* A zero base stands for a frame with no module and is refused before anything is read through
     it. */
  if (base == 0) return NULL;
  const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
  /* The bound on e_lfanew keeps the next read within 64 KB of the base, so a damaged header cannot
     send it far away. */
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || dos->e_lfanew > 0x10000) return NULL;
  const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + (uintptr_t)dos->e_lfanew);
  /* The Magic test also refuses an image of the other word size, whose optional header has a
     different layout from the one this build's IMAGE_NT_HEADERS describes. */
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC) return NULL;
  return nt;
}

/* 1 when [rva, rva + size) lies inside the image. */
static int inside(const IMAGE_NT_HEADERS *nt, uint32_t rva, uint32_t size) {
  const uint32_t image = nt->OptionalHeader.SizeOfImage;
  /* Written as a subtraction because rva + size could wrap around 32 bits. With an image of 0x5000
     bytes, rva 0x4ff0 and size 0x10 pass, while size 0x11 fails. */
  return rva < image && size <= image - rva;
}

/* The section table lies in the headers, which are mapped whole. */
static void read_sections(struct crash_pe *pe, uintptr_t base, const IMAGE_NT_HEADERS *nt) {
  const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(nt);
  uint32_t count = nt->FileHeader.NumberOfSections;
  /* The arrays in struct crash_pe set this cap. Addresses in sections past it match no section, so
     they stay unnamed. */
  if (count > CRASH_PE_MAX_SECTIONS) count = CRASH_PE_MAX_SECTIONS;
  const uintptr_t headers_end = base + nt->OptionalHeader.SizeOfHeaders;
  pe->sections = 0;
  /* A section header is read only if it ends within SizeOfHeaders, so a false section count stops
     the loop early. */
  for (uint32_t i = 0; i < count && (uintptr_t)&section[i + 1] <= headers_end; ++i) {
    pe->section_start[i] = section[i].VirtualAddress;
    /* Some linkers leave VirtualSize zero; the raw size then stands in, since a zero size would
       let no address match the section. */
    pe->section_size[i] = section[i].Misc.VirtualSize != 0 ? section[i].Misc.VirtualSize : section[i].SizeOfRawData;
    /* Kept in step with the loop, so that sections counts just the entries filled in so far. */
    pe->sections = i + 1;
  }
}

/* Returns a zero-based index, or -1 for an address in the headers, in a gap or past the last
   section. */
static int section_of(const struct crash_pe *pe, uint32_t rva) {
  for (uint32_t i = 0; i < pe->sections; ++i) {
    /* The first test keeps the subtraction from wrapping. A section at 0x1000 of size 0x500 holds
       0x14ff but not 0x1500. */
    if (rva >= pe->section_start[i] && rva - pe->section_start[i] < pe->section_size[i]) return (int)i;
  }
  return -1;
}

/* A function starting at rva in section, from one table: the nearest below
 * each query's address in the same section wins. */
static void consider(struct crash_pe_query *queries, int count, int from, uint32_t rva, int section,
                     const unsigned char *short_name, uint32_t long_name) {
  for (int q = 0; q < count; ++q) {
    struct crash_pe_query *query = &queries[q];
    /* Staying within one section keeps an address from being named after the last function of the
       section before it. */
    if (query->skip || query->section < 0 || query->section != section || rva > query->rva) continue;
    /* Once one table has given a candidate, the other cannot replace it, so the table walked first
       wins even when the second has a nearer start. Within one table only a strictly higher start
       replaces the candidate, so of two names for the same address the first one met stays. */
    if (query->best_from != FROM_NOTHING && (query->best_from != from || rva <= query->best_rva)) continue;
    query->best_from = from;
    query->best_rva = rva;
    query->best_long = long_name;
    if (short_name != NULL) {
      /* All eight bytes are copied because a short name that fills the field has no terminator. */
      memcpy(query->best_short, short_name, sizeof query->best_short);
    } else {
      /* An empty short name is the mark that tells fetch_name to use best_long instead. */
      query->best_short[0] = '\0';
    }
  }
}

#if defined(_M_X64) || defined(__x86_64__)
/* The start of the function that holds rva, from the image's unwind table
 * (sorted by address), or 0 when the table has no entry for it. */
static uint32_t function_start(uintptr_t base, const IMAGE_NT_HEADERS *nt, uint32_t rva) {
  const IMAGE_DATA_DIRECTORY *directory = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
  /* The directory array may be shorter than its declared length, so NumberOfRvaAndSizes is checked
     before the entry's contents are used. */
  if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXCEPTION || directory->VirtualAddress == 0 ||
      !inside(nt, directory->VirtualAddress, directory->Size)) {
    return 0;
  }
  const RUNTIME_FUNCTION *function = (const RUNTIME_FUNCTION *)(base + directory->VirtualAddress);
  size_t low = 0;
  size_t high = directory->Size / sizeof *function;
  /* Binary search over [low, high). EndAddress is exclusive, so an address equal to it belongs to
     a later entry. */
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (rva < function[middle].BeginAddress) {
      high = middle;
    } else if (rva >= function[middle].EndAddress) {
      low = middle + 1;
    } else {
      return function[middle].BeginAddress;
    }
  }
  return 0;
}
#else
/* With no table to search, the answer 0 is never above a candidate's start, so drop_wrong_exports
   keeps each export it finds. */
static uint32_t function_start(uintptr_t base, const IMAGE_NT_HEADERS *nt, uint32_t rva) {
  (void)base;
  (void)nt;
  (void)rva;
  return 0;
}
#endif

/* An export names only the function it starts: where the unwind table
 * knows a function that starts after the export and holds the address, the
 * address lies in a function the exports do not name. */
static void drop_wrong_exports(uintptr_t base, const IMAGE_NT_HEADERS *nt, struct crash_pe_query *queries, int count) {
  for (int q = 0; q < count; ++q) {
    struct crash_pe_query *query = &queries[q];
    if (query->skip || query->best_from != FROM_EXPORTS) continue;
    /* For example, with an export at 0x1000, an unwind entry covering 0x1200 to 0x1280 and a query
       at 0x1234, the start 0x1200 is above 0x1000 and the export is dropped. An answer of 0 leaves
       it in place. */
    if (function_start(base, nt, query->rva) > query->best_rva) query->best_from = FROM_NOTHING;
  }
}

/* Exported functions: their starts and names, from the image. */
static void from_exports(const struct crash_pe *pe, uintptr_t base, const IMAGE_NT_HEADERS *nt,
                         struct crash_pe_query *queries, int count) {
  const IMAGE_DATA_DIRECTORY *directory = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT || directory->VirtualAddress == 0 ||
      !inside(nt, directory->VirtualAddress, sizeof(IMAGE_EXPORT_DIRECTORY))) {
    return;
  }
  const IMAGE_EXPORT_DIRECTORY *exports = (const IMAGE_EXPORT_DIRECTORY *)(base + directory->VirtualAddress);
  const uint32_t functions = exports->NumberOfFunctions;
  const uint32_t names = exports->NumberOfNames;
  /* The limits on the counts come first, so that the multiplications by 4 and 2 cannot overflow
     before the ranges are checked. */
  if (functions > 0x10000 || names > 0x10000 || !inside(nt, exports->AddressOfFunctions, functions * 4) ||
      !inside(nt, exports->AddressOfNames, names * 4) || !inside(nt, exports->AddressOfNameOrdinals, names * 2)) {
    return;
  }
  const DWORD *function_rva = (const DWORD *)(base + exports->AddressOfFunctions);
  const DWORD *name_rva = (const DWORD *)(base + exports->AddressOfNames);
  const WORD *ordinal = (const WORD *)(base + exports->AddressOfNameOrdinals);
  for (uint32_t n = 0; n < names; ++n) {
    if (ordinal[n] >= functions) continue;
    /* Names and functions are separate arrays: the ordinal table gives the function index for name
       n. In the test below, an rva under the export table wraps to a large unsigned number, so one
       comparison checks both ends. */
    const uint32_t rva = function_rva[ordinal[n]];
    /* An export that points into the export table is forwarded elsewhere. */
    if (rva - directory->VirtualAddress < directory->Size || !inside(nt, name_rva[n], 1)) continue;
    consider(queries, count, FROM_EXPORTS, rva, section_of(pe, rva), NULL, name_rva[n]);
  }
}

/* ---- The file --------------------------------------------------------------- */

static int read_at(const struct crash_pe *pe, uint64_t offset, void *to, size_t size) {
  /* Comparing size with what is left avoids overflow in offset + size. A range that runs past the
     end fails as a whole. */
  if (offset > pe->file_size || size > pe->file_size - offset) return 0;
  size_t done = 0;
  while (done < size) {
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    /* The offset travels with each read, split into two 32-bit halves, so no call depends on where
       the file pointer was left. */
    at.Offset = (DWORD)(offset + done);
    at.OffsetHigh = (DWORD)((offset + done) >> 32);
    DWORD got = 0;
    /* Zero bytes read means the end of the file was reached, perhaps because it shrank since it
       was measured; without this test the loop would not end. */
    if (!ReadFile(pe->file, (char *)to + done, (DWORD)(size - done), &got, &at) || got == 0) return 0;
    done += got;
  }
  return 1;
}

static int open_file(struct crash_pe *pe, const char *path) {
  /* Sharing read, write and delete lets the open succeed beside other handles that hold the
     module's file. */
  pe->file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (pe->file == INVALID_HANDLE_VALUE) return 0;
  LARGE_INTEGER size;
  /* An empty file counts as a failed open, and the handle is reset so that close_file does not
     close it twice. */
  if (!GetFileSizeEx(pe->file, &size) || size.QuadPart <= 0) {
    CloseHandle(pe->file);
    pe->file = INVALID_HANDLE_VALUE;
    return 0;
  }
  pe->file_size = (uint64_t)size.QuadPart;
  return 1;
}

static void close_file(struct crash_pe *pe) {
  if (pe->file != INVALID_HANDLE_VALUE) CloseHandle(pe->file);
  pe->file = INVALID_HANDLE_VALUE;
}

/* Copies the bytes because the source may not be aligned for a 32-bit read. */
static uint32_t u32(const unsigned char *at) {
  uint32_t value;
  memcpy(&value, at, sizeof value);
  return value;
}

/* The COFF symbol table that MinGW's linker leaves in an image: functions,
 * static ones too, without sizes. Its place is in the image's own headers. */
static void from_coff(struct crash_pe *pe, struct crash_pe_query *queries, int count) {
  uint64_t bytes = (uint64_t)pe->symbols * COFF_SYMBOL_SIZE;
  /* Rounds the limit down to whole records: 33554432 leaves 2 over when divided by 18, so 33554430
     bytes are scanned. */
  if (bytes > CRASH_PE_SCAN_LIMIT) bytes = CRASH_PE_SCAN_LIMIT - CRASH_PE_SCAN_LIMIT % COFF_SYMBOL_SIZE;
  /* Declared outside the chunk loop because a symbol's auxiliary records may continue in the next
     chunk. */
  unsigned aux_left = 0;
  for (uint64_t at = 0; at < bytes; at += CRASH_PE_CHUNK) {
    const size_t size = (size_t)(bytes - at < CRASH_PE_CHUNK ? bytes - at : CRASH_PE_CHUNK);
    /* A failed read ends the scan but keeps the candidates found in earlier chunks. */
    if (!read_at(pe, pe->symbols_at + at, pe->chunk, size)) return;
    for (size_t i = 0; i < size; i += COFF_SYMBOL_SIZE) {
      const unsigned char *symbol = pe->chunk + i;
      /* Auxiliary records have the same size as symbols but other contents, and would be misread
         as functions if not skipped. */
      if (aux_left > 0) {
        --aux_left;
        continue;
      }
      /* Set before the filters below, so that the auxiliary records of a rejected symbol are
         skipped too. */
      aux_left = symbol[17];
      const int16_t section = (int16_t)(symbol[12] | symbol[13] << 8);
      const uint16_t type = (uint16_t)(symbol[14] | symbol[15] << 8);
      const unsigned char storage = symbol[16];
      /* Section numbers count from 1; zero and negative ones mark symbols that are undefined or
         belong to no section. */
      if (type != COFF_FUNCTION_TYPE || (storage != COFF_CLASS_EXTERNAL && storage != COFF_CLASS_STATIC) ||
          section < 1 || (uint32_t)section > pe->sections) {
        continue;
      }
      const uint32_t rva = pe->section_start[section - 1] + u32(symbol + 8);
      /* Four zero bytes at the start of the name field mean that the next four hold an offset into
         the string table. */
      const int is_long = u32(symbol) == 0;
      consider(queries, count, FROM_COFF, rva, section - 1, is_long ? NULL : symbol, is_long ? u32(symbol + 4) : 0);
    }
  }
}

/* A name from the COFF string table, which follows the symbols. */
static int coff_long_name(const struct crash_pe *pe, uint32_t offset, char *name) {
  const uint64_t table = pe->symbols_at + (uint64_t)pe->symbols * COFF_SYMBOL_SIZE;
  unsigned char size_bytes[4];
  if (!read_at(pe, table, size_bytes, sizeof size_bytes)) return 0;
  const uint32_t size = u32(size_bytes);
  /* Offsets count from the start of the table, whose first four bytes are its own size, so no name
     begins below 4. */
  if (offset < 4 || offset >= size) return 0;
  const uint64_t left = size - offset;
  size_t want = left < CRASH_PE_NAME_SIZE - 1 ? (size_t)left : CRASH_PE_NAME_SIZE - 1;
  if (table + offset > pe->file_size) return 0;
  if (want > pe->file_size - table - offset) want = (size_t)(pe->file_size - table - offset);
  if (want == 0 || !read_at(pe, table + offset, name, want)) return 0;
  name[want] = '\0';
  size_t length = 0;
  while (length < want && name[length] != '\0') ++length;
  if (length == want && left > want) memcpy(name + want - 3, "...", 3);
  return name[0] != '\0';
}

/* Copies a NUL-terminated name of at most `available` bytes, cut (and marked
 * "...") when it does not fit. */
static int copy_name(char *to, const char *from, size_t available) {
  size_t i = 0;
  while (i < available && i < CRASH_PE_NAME_SIZE - 1 && from[i] != '\0') {
    to[i] = from[i];
    ++i;
  }
  to[i] = '\0';
  /* Marks a cut only when a further character exists; a name of exactly 127 characters is kept
     whole. */
  if (i == CRASH_PE_NAME_SIZE - 1 && i < available && from[i] != '\0') memcpy(to + i - 3, "...", 3);
  return i > 0;
}

static int fetch_name(const struct crash_pe *pe, uintptr_t base, const IMAGE_NT_HEADERS *nt,
                      struct crash_pe_query *query) {
  if (query->best_from == FROM_EXPORTS) {
    /* Export names are read from the loaded image, bounded by the bytes left before its end. */
    return copy_name(query->name, (const char *)(base + query->best_long),
                     nt->OptionalHeader.SizeOfImage - query->best_long);
  }
  /* The limit of 8 ends a short name that fills its field without a NUL. */
  if (query->best_short[0] != '\0') return copy_name(query->name, (const char *)query->best_short, 8);
  return coff_long_name(pe, query->best_long, query->name);
}

int otrace_crash_pe_lookup(struct crash_pe *pe, const char *path, uintptr_t base, struct crash_pe_query *queries,
                           int count) {
  for (int q = 0; q < count; ++q) {
    /* Skipped queries keep their results from earlier calls, which otrace_crash_pe_name_frames
       depends on. */
    if (queries[q].skip) continue;
    queries[q].found = 0;
    queries[q].name[0] = '\0';
    queries[q].name_offset = 0;
    queries[q].best_from = FROM_NOTHING;
    queries[q].section = -1;
  }
  const IMAGE_NT_HEADERS *nt = nt_headers(base);
  if (nt == NULL || count <= 0) return 0;
  read_sections(pe, base, nt);
  for (int q = 0; q < count; ++q) {
    /* Must follow read_sections, which fills the table searched here, and come before both table
       walks, which ignore queries with no section. */
    if (!queries[q].skip) queries[q].section = section_of(pe, queries[q].rva);
  }
  /* Set before the open is tried, so that close_file does nothing when no file was needed. */
  pe->file = INVALID_HANDLE_VALUE;
  pe->symbols_at = nt->FileHeader.PointerToSymbolTable;
  pe->symbols = nt->FileHeader.NumberOfSymbols;
  /* Without a symbol table, a path or a file that opens, the exports alone supply the names. */
  if (pe->symbols_at != 0 && pe->symbols != 0 && path != NULL && path[0] != '\0' && open_file(pe, path)) {
    from_coff(pe, queries, count);
  }
  from_exports(pe, base, nt, queries, count);
  drop_wrong_exports(base, nt, queries, count);
  int found = 0;
  for (int q = 0; q < count; ++q) {
    struct crash_pe_query *query = &queries[q];
    if (query->skip || query->best_from == FROM_NOTHING) continue;
    /* Names are fetched only for the winners, once both tables have been walked, and while the
       file is still open, since long COFF names are read from it. */
    if (!fetch_name(pe, base, nt, query)) {
      query->name[0] = '\0';
      continue;
    }
    query->found = 1;
    /* A query at 0x1234 with its function at 0x1200 gets the offset 0x34. */
    query->name_offset = query->rva - query->best_rva;
    ++found;
  }
  close_file(pe);
  return found;
}

/* ---- Identity --------------------------------------------------------------- */

static char *put_hex(char *at, uint32_t value, int digits, const char *alphabet) {
  if (digits == 0) {
    /* As many as the value needs. */
    uint32_t rest = value;
    /* Runs at least once, so the value zero still prints as one digit. */
    do {
      ++digits;
      rest >>= 4;
    } while (rest != 0);
  }
  /* Fills from the highest digit down, with leading zeros: 0x1a2b in 8 digits with kUpper becomes
     00001A2B. No terminator is written; the caller adds it at the end. */
  for (int i = digits - 1; i >= 0; --i) at[digits - 1 - i] = alphabet[(value >> (4 * i)) & 0xf];
  return at + digits;
}

/* Fixed-width fields use upper case, and the trailing age or image size uses lower case without
   padding. */
static const char kUpper[] = "0123456789ABCDEF";
static const char kLower[] = "0123456789abcdef";

/* The CodeView record of a PDB: "RSDS", the GUID, the age, the file name. */
static const unsigned char *codeview(uintptr_t base, const IMAGE_NT_HEADERS *nt) {
  const IMAGE_DATA_DIRECTORY *directory = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DEBUG || directory->VirtualAddress == 0 ||
      !inside(nt, directory->VirtualAddress, directory->Size)) {
    return NULL;
  }
  const IMAGE_DEBUG_DIRECTORY *entry = (const IMAGE_DEBUG_DIRECTORY *)(base + directory->VirtualAddress);
  const size_t entries = directory->Size / sizeof *entry;
  for (size_t i = 0; i < entries && i < 64; ++i) {
    /* 24 bytes cover the signature, the GUID and the age, which is all the identity reads from the
       record. */
    if (entry[i].Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry[i].AddressOfRawData == 0 || entry[i].SizeOfData < 24 ||
        !inside(nt, entry[i].AddressOfRawData, entry[i].SizeOfData)) {
      continue;
    }
    const unsigned char *record = (const unsigned char *)(base + entry[i].AddressOfRawData);
    if (memcmp(record, "RSDS", 4) == 0) return record;
  }
  return NULL;
}

size_t otrace_crash_pe_identity(uintptr_t base, char *out, size_t size) {
  /* The result is an empty string even when the function fails, provided there is room for one. */
  if (size > 0) out[0] = '\0';
  const IMAGE_NT_HEADERS *nt = nt_headers(base);
  if (nt == NULL || size < CRASH_PE_IDENTITY_SIZE) return 0;
  const unsigned char *record = codeview(base, nt);
  char *at = out;
  if (record != NULL) {
    /* The GUID's first three fields are little-endian numbers, the last
     * eight bytes are bytes. */
    memcpy(at, "pdb ", 4);
    at += 4;
    /* Bytes 78 56 34 12 in the record print as 12345678. */
    at = put_hex(at, u32(record + 4), 8, kUpper);
    at = put_hex(at, (uint32_t)(record[8] | record[9] << 8), 4, kUpper);
    at = put_hex(at, (uint32_t)(record[10] | record[11] << 8), 4, kUpper);
    /* Two digits each and in stored order, so these bytes are not swapped as the fields before
       them are. */
    for (int i = 0; i < 8; ++i) at = put_hex(at, record[12 + i], 2, kUpper);
    at = put_hex(at, u32(record + 20), 0, kLower);
  } else {
    /* Used when the image has no RSDS record; its build stamp and size then identify it. */
    memcpy(at, "image ", 6);
    at += 6;
    at = put_hex(at, nt->FileHeader.TimeDateStamp, 8, kUpper);
    at = put_hex(at, nt->OptionalHeader.SizeOfImage, 0, kLower);
  }
  *at = '\0';
  return (size_t)(at - out);
}

/* ---- Over a crash's frames -------------------------------------------------- */

void otrace_crash_pe_name_frames(struct crash_pe *pe, const char *const *paths, const uintptr_t *bases,
                                 struct crash_pe_query *queries, int count) {
  /* Clears every result first, because frames without a path are never given to a lookup. */
  for (int i = 0; i < count; ++i) {
    queries[i].found = 0;
    queries[i].name[0] = '\0';
  }
  for (int i = 0; i < count; ++i) {
    if (!otrace_crash_module_is_first(paths, i) || paths[i] == NULL) continue;
    /* Selects the frames that share this path, so one lookup names them all. They are all measured
       from the base of the first such frame, and whatever skip held on entry is overwritten. */
    for (int j = 0; j < count; ++j) queries[j].skip = paths[j] == NULL || strcmp(paths[j], paths[i]) != 0;
    (void)otrace_crash_pe_lookup(pe, paths[i], bases[i], queries, count);
  }
  for (int i = 0; i < count; ++i) queries[i].skip = 0;
}

void otrace_crash_pe_put_modules(struct crash_text *text, const char *const *paths, const uintptr_t *bases,
                                 int count) {
  /* Counts the modules still to print, the current one included, so that each share is worked out
     from what remains. */
  int left = otrace_crash_module_count(paths, count);
  for (int i = 0; i < count; ++i) {
    if (!otrace_crash_module_is_first(paths, i)) continue;
    char identity[CRASH_PE_IDENTITY_SIZE];
    /* The eight bytes copied include the terminator. The module's line is still written, with a
       question mark in place of its identity. */
    if (otrace_crash_pe_identity(bases[i], identity, sizeof identity) == 0) memcpy(identity, "image ?", 8);
    (void)otrace_crash_text_put_module(text, paths[i], identity, otrace_crash_text_share(text, 0, (unsigned)left));
    --left;
  }
}

/* Function names and identities of Windows modules (PE images), for the
 * crash log, without dbghelp and without allocating: the export table and
 * the identity come from the loaded image, the COFF symbol table that
 * MinGW links into an image (not mapped when loaded) from the module's
 * file, read through the buffer inside struct crash_pe with CreateFileA and
 * ReadFile. Every offset is checked against the image's or the file's size,
 * so a damaged file yields "not found". One struct crash_pe serves one
 * caller at a time; the crash handler keeps one in static storage. */
#ifndef OTRACE_CRASH_PE_FILE_H
#define OTRACE_CRASH_PE_FILE_H

#include <stddef.h>
#include <stdint.h>

#include "crash_win32.h"

#define CRASH_PE_CHUNK 65520 /* a whole number of 18-byte COFF symbols */
/* COFF symbol bytes read at most per lookup: 1.8 million symbols. */
#define CRASH_PE_SCAN_LIMIT (32u << 20)
/* Sections whose addresses are kept; an image with more is read as far. */
#define CRASH_PE_MAX_SECTIONS 96
#define CRASH_PE_NAME_SIZE 128
/* "pdb " and 32 + 8 hex digits, or "image " and 8 + 8. */
#define CRASH_PE_IDENTITY_SIZE 48

struct crash_pe {
  HANDLE file;
  uint64_t file_size;
  uint32_t symbols_at;  /* PointerToSymbolTable */
  uint32_t symbols;     /* NumberOfSymbols */
  uint32_t sections;
  uint32_t section_start[CRASH_PE_MAX_SECTIONS]; /* VirtualAddress */
  uint32_t section_size[CRASH_PE_MAX_SECTIONS];  /* VirtualSize */
  unsigned char chunk[CRASH_PE_CHUNK];
};

/* One address to name, as an offset from the module's load address (what
 * the log prints after "module+"). */
struct crash_pe_query {
  uint32_t rva;          /* in */
  int skip;              /* in: 1 to leave this query as it is */
  int found;             /* out */
  uint32_t name_offset;  /* out: rva less the function's start */
  char name[CRASH_PE_NAME_SIZE]; /* out: as the table spells it, cut to fit */
  /* The lookup's own notes. */
  int section;
  int best_from; /* 0 nothing yet, 1 the COFF table, 2 the export table */
  uint32_t best_rva;
  unsigned char best_short[8];
  uint32_t best_long; /* string table offset, or the export name's rva */
};

/* Names each query's rva in the module loaded at base whose file is path:
 * the nearest function below it in the same section, from the COFF symbol
 * table when the file has one (static functions too), else from the export
 * table. Returns how many were named. */
int otrace_crash_pe_lookup(struct crash_pe *pe, const char *path, uintptr_t base, struct crash_pe_query *queries,
                           int count);

/* The loaded module's identity, as the symbol servers key it:
 * "pdb <GUID: 32 upper-case hex digits><age in hex>" from its CodeView
 * (RSDS) record, or else "image <TimeDateStamp: 8 upper-case hex
 * digits><SizeOfImage in hex>". Returns its length, 0 when base is not an
 * image or out is too small. */
size_t otrace_crash_pe_identity(uintptr_t base, char *out, size_t size);

/* Names frames over several modules, each module's file read once:
 * queries[i] is looked up in paths[i], loaded at bases[i] (NULL or "" for
 * none: left not found). */
void otrace_crash_pe_name_frames(struct crash_pe *pe, const char *const *paths, const uintptr_t *bases,
                                 struct crash_pe_query *queries, int count);

struct crash_text;
/* "\nModule: <path> <identity>" once per distinct module, in the order they
 * first appear, each within its share of the text's room. */
void otrace_crash_pe_put_modules(struct crash_text *text, const char *const *paths, const uintptr_t *bases,
                                 int count);

#endif /* OTRACE_CRASH_PE_FILE_H */

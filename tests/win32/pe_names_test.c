/* The PE readers of the crash log, under Windows or Wine: names from this
 * program's COFF symbol table and from a DLL's export table, identities,
 * module lines, and a damaged copy of this program's file. A plain C
 * program, so that its imports are the readers' own. Prints each failed
 * check and exits 1 when any failed. */
#include <stdio.h>
#include <string.h>

#include "crash_text.h"
#include "pe_file.h"

/* Counted up by CHECK; main turns it into the exit code. */
static int failures;

/* A failed check is counted and the run goes on, so code that depends on it needs its own return.
   The message arguments are evaluated on failure alone, and the do/while makes the macro a single
   statement after an if. */
#define CHECK(condition, ...)                                   \
  do {                                                          \
    if (!(condition)) {                                         \
      ++failures;                                               \
      printf("FAILED %s:%d: %s: ", __FILE__, __LINE__, #condition); \
      printf(__VA_ARGS__);                                      \
      printf("\n");                                             \
    }                                                           \
  } while (0)

/* One reader state, zeroed at program start, serves all the lookups and is not reset between them,
   so each must cope with what the one before left from another file. */
static struct crash_pe pe;

/* The attributes keep a separate body and symbol for a function whose address alone is used;
   inlined or dropped, it would leave the lookups nothing to name. */
__attribute__((noinline, used)) static int pe_unit_static_function(int x) {
  volatile int y = x;
  return y + 7;
}

/* A module handle is the address the image is loaded at, so subtracting it from an address gives
   the RVA. */
static uintptr_t own_base(void) { return (uintptr_t)GetModuleHandleA(NULL); }

static void own_path(char *path, DWORD size) { GetModuleFileNameA(NULL, path, size); }

struct expectation {
  const char *what;
  const char *path;
  uintptr_t base;
  uintptr_t address;
  const char *name; /* NULL: not found */
};

static void check_lookup(const struct expectation *e) {
  struct crash_pe_query query;
  memset(&query, 0, sizeof query);
  query.rva = (uint32_t)(e->address - e->base);
  const int found = otrace_crash_pe_lookup(&pe, e->path, e->base, &query, 1);
  /* Not found has to show in all three places: the count returned, the flag and an empty name. */
  if (e->name == NULL) {
    CHECK(found == 0 && !query.found && query.name[0] == '\0', "%s: named %s", e->what, query.name);
    return;
  }
  CHECK(found == 1 && query.found, "%s: not named", e->what);
  /* 32-bit names carry the C compiler's underscore. */
  const char *name = query.name[0] == '_' && e->name[0] != '_' ? query.name + 1 : query.name;
  /* A found "_main" is compared as "main"; an expected name that itself starts with an underscore
     is compared unchanged. */
  CHECK(strcmp(name, e->name) == 0, "%s: named %s", e->what, query.name);
}

/* The test for '\0' comes first because strchr also finds the alphabet's own terminator, which
   would pass the end of the string as a digit and let the loop read on. */
static int is_hex(const char *s, size_t n, const char *alphabet) {
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '\0' || strchr(alphabet, s[i]) == NULL) return 0;
  }
  return 1;
}

/* Writes the first length bytes of a file to another, or the whole file when length is larger. The
   buffer takes up to 4 MiB and is static because that is too much for a default stack. */
static void copy_file_cut(const char *from, const char *to, DWORD length, int scramble) {
  static char bytes[1 << 22];
  HANDLE in = CreateFileA(from, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  DWORD got = 0;
  ReadFile(in, bytes, sizeof bytes, &got, NULL);
  CloseHandle(in);
  if (length > got) length = got;
  if (scramble) {
    /* Ruins the second half of what is kept: of 64 bytes, 32 to 63. The pattern depends on the
       index alone, so each run sees the same damage; byte 32 becomes 4199 mod 256 = 0x67. */
    for (DWORD i = length / 2; i < length; ++i) bytes[i] = (char)(i * 131 + 7);
  }
  HANDLE out = CreateFileA(to, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  DWORD written = 0;
  WriteFile(out, bytes, length, &written, NULL);
  CloseHandle(out);
}

int main(void) {
  char exe[MAX_PATH];
  own_path(exe, sizeof exe);
  const uintptr_t base = own_base();
  const uintptr_t static_function = (uintptr_t)&pe_unit_static_function;

  HMODULE plain = LoadLibraryA("otrace_pe_fixture.dll");
  HMODULE stripped = LoadLibraryA("otrace_pe_fixture_stripped.dll");
  CHECK(plain != NULL && stripped != NULL, "the fixture DLLs load");
  /* Everything below uses both handles, so there is no going on without them. */
  if (plain == NULL || stripped == NULL) return 1;
  char plain_path[MAX_PATH];
  char stripped_path[MAX_PATH];
  GetModuleFileNameA(plain, plain_path, sizeof plain_path);
  GetModuleFileNameA(stripped, stripped_path, sizeof stripped_path);
  typedef void *(*address_fn)(void);
  const uintptr_t plain_exported = (uintptr_t)GetProcAddress(plain, "pe_fixture_exported");
  /* GetProcAddress cannot find a static function, so the DLL exports a function that returns its
     address. The cast goes through void (*)(void) to avoid a warning about unrelated function
     types. */
  const uintptr_t plain_static = (uintptr_t)((address_fn)(void (*)(void))GetProcAddress(plain, "pe_fixture_static_address"))();
  const uintptr_t stripped_exported = (uintptr_t)GetProcAddress(stripped, "pe_fixture_exported");
  const uintptr_t plain_late = (uintptr_t)((address_fn)(void (*)(void))GetProcAddress(plain, "pe_fixture_static_late_address"))();
  const uintptr_t stripped_late =
      (uintptr_t)((address_fn)(void (*)(void))GetProcAddress(stripped, "pe_fixture_static_late_address"))();
  /* The stripped case below proves something only with an export beneath the address, since that
     is the name a plain search for the nearest export would wrongly give. */
  CHECK(stripped_late > stripped_exported, "the late static function lies above an export");

  /* Offsets such as +3 put the address inside the function, so a lookup that matches start
     addresses alone fails. The row with the nonexistent path has no symbol table to read, and a
     static function is not in the export table either. */
  const struct expectation cases[] = {
      {"a static function of this program, from its file", exe, base, static_function + 3, "pe_unit_static_function"},
      {"main", exe, base, (uintptr_t)&main, "main"},
      {"the program's headers", exe, base, base + 0x10, NULL},
      {"a static function without a file to read", "Z:\\nonexistent\\file.exe", base, static_function + 3, NULL},
      {"a static function of a DLL", plain_path, (uintptr_t)plain, plain_static + 1, "pe_fixture_static"},
      {"an exported function of a DLL", plain_path, (uintptr_t)plain, plain_exported + 2, "pe_fixture_exported"},
      {"an exported function of a stripped DLL", stripped_path, (uintptr_t)stripped, stripped_exported + 2,
       "pe_fixture_exported"},
      {"a static function after an export", plain_path, (uintptr_t)plain, plain_late + 1, "pe_fixture_static_late"},
#if defined(__x86_64__)
      /* The unwind table says a function starts between the export and the
       * address: not the export's. (32-bit images have no such table.) */
      {"a static function after an export, stripped", stripped_path, (uintptr_t)stripped, stripped_late + 1, NULL},
#endif
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) check_lookup(&cases[i]);

  /* The offset into the function. */
  struct crash_pe_query query;
  memset(&query, 0, sizeof query);
  query.rva = (uint32_t)(static_function + 5 - base);
  otrace_crash_pe_lookup(&pe, exe, base, &query, 1);
  CHECK(query.name_offset == 5, "offset %u", (unsigned)query.name_offset);

  /* Not an image at all. */
  static char not_an_image[4096];
  memset(&query, 0, sizeof query);
  /* The buffer is all zeros, so it lacks the "MZ" that a PE image starts with. */
  CHECK(otrace_crash_pe_lookup(&pe, exe, (uintptr_t)not_an_image, &query, 1) == 0, "a lookup in no image");
  char identity[CRASH_PE_IDENTITY_SIZE];
  CHECK(otrace_crash_pe_identity((uintptr_t)not_an_image, identity, sizeof identity) == 0, "no image, no identity");

  /* Identities: this program has no CodeView record, the stripped DLL has. */
  const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + ((const IMAGE_DOS_HEADER *)base)->e_lfanew);
  char expected[64];
  /* The stamp is padded to eight upper-case digits and the size follows in lower case without
     padding: 0x5F3A and 0x2B000 give "image 00005F3A2b000". */
  snprintf(expected, sizeof expected, "image %08lX%lx", (unsigned long)nt->FileHeader.TimeDateStamp,
           (unsigned long)nt->OptionalHeader.SizeOfImage);
  otrace_crash_pe_identity(base, identity, sizeof identity);
  CHECK(strcmp(identity, expected) == 0, "%s, not %s", identity, expected);
  const size_t length = otrace_crash_pe_identity((uintptr_t)stripped, identity, sizeof identity);
  /* After "pdb " come 32 upper-case GUID digits and then the age in lower case, at least one
     digit, hence a length above 36. An all-zero GUID would mean that the record was not really
     read. */
  CHECK(length > 4 + 32 && strncmp(identity, "pdb ", 4) == 0 && is_hex(identity + 4, 32, "0123456789ABCDEF") &&
            is_hex(identity + 36, length - 36, "0123456789abcdef") && strncmp(identity + 4, "00000000000000000000000000000000", 32) != 0,
        "%s", identity);
  /* Ten bytes cannot hold "image " and eight stamp digits, and the result must be 0 rather than a
     cut identity. */
  CHECK(otrace_crash_pe_identity(base, identity, 10) == 0, "too small for an identity");

  /* Frames over three modules, and their module lines. */
  const char *paths[] = {exe, plain_path, "", exe, stripped_path};
  const uintptr_t bases[] = {base, (uintptr_t)plain, 0, base, (uintptr_t)stripped};
  struct crash_pe_query queries[5];
  memset(queries, 0, sizeof queries);
  queries[0].rva = (uint32_t)(static_function - base);
  queries[1].rva = (uint32_t)(plain_static - (uintptr_t)plain);
  queries[2].rva = 0x1000;
  queries[3].rva = (uint32_t)((uintptr_t)&main - base);
  queries[4].rva = (uint32_t)(stripped_exported - (uintptr_t)stripped);
  otrace_crash_pe_name_frames(&pe, paths, bases, queries, 5);
  const int named[] = {1, 1, 0, 1, 1};
  for (int i = 0; i < 5; ++i) CHECK(queries[i].found == named[i], "frame %d: %s", i, queries[i].name);
  static char message[CRASH_MESSAGE_SIZE];
  struct crash_text text;
  otrace_crash_text_init(&text, message, sizeof message);
  otrace_crash_pe_put_modules(&text, paths, bases, 5);
  int lines = 0;
  /* Searching again from at + 1 steps off the match just counted. */
  for (const char *at = strstr(message, "\nModule: "); at != NULL; at = strstr(at + 1, "\nModule: ")) ++lines;
  /* Five frames, less the one without a module and the second one in this program, leave three
     lines. */
  CHECK(lines == 3, "%s", message);
  CHECK(strstr(message, expected) != NULL, "%s", message);
  CHECK(strstr(message, "otrace_pe_fixture_stripped.dll pdb ") != NULL, "%s", message);

  /* A damaged copy of this program's file: cut, or its symbol table in
   * ruins. Nothing faults, and a name found is a name. */
  char damaged[MAX_PATH];
  snprintf(damaged, sizeof damaged, "%s.damaged", exe);
  /* An empty file, the DOS header's 64 bytes, 1024 bytes, a cut 100 bytes into the symbol table,
     and a length past the end, which copies the whole file. */
  const DWORD cuts[] = {0, 64, 1024, nt->FileHeader.PointerToSymbolTable + 100, 0xffffffff};
  for (int scramble = 0; scramble < 2; ++scramble) {
    for (size_t i = 0; i < sizeof cuts / sizeof cuts[0]; ++i) {
      copy_file_cut(exe, damaged, cuts[i], scramble);
      memset(&query, 0, sizeof query);
      query.rva = (uint32_t)(static_function - base);
      /* The base is still that of the running program, so the image in memory is intact and just
         the file is damaged. */
      otrace_crash_pe_lookup(&pe, damaged, base, &query, 1);
      CHECK(strlen(query.name) < CRASH_PE_NAME_SIZE, "cut %lu", (unsigned long)cuts[i]);
      /* With the symbol table cut off, nothing can name a static function. Scrambled or longer
         copies may still yield a name, so for those the length check above is all that is asked. */
      if (!scramble && cuts[i] < nt->FileHeader.PointerToSymbolTable) {
        CHECK(!query.found, "cut %lu: named %s", (unsigned long)cuts[i], query.name);
      }
    }
  }
  DeleteFileA(damaged);

  printf("%s\n", failures == 0 ? "all passed" : "failed");
  return failures == 0 ? 0 : 1;
}

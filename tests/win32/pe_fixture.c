/* A DLL for the PE name and identity readers: one exported function, and a
 * static one that only a COFF symbol table names. */
#define PE_FIXTURE_EXPORT __declspec(dllexport)

__attribute__((noinline, used)) static int pe_fixture_static(int x) {
  volatile int y = x;
  return y * 5;
}

PE_FIXTURE_EXPORT __attribute__((noinline)) int pe_fixture_exported(int x) {
  volatile int y = x;
  return pe_fixture_static(y) + 1;
}

/* Another static function, after an exported one: only a COFF table names
 * it; the export table must not name it after the export below it. */
__attribute__((noinline, used)) static int pe_fixture_static_late(int x) {
  volatile int y = x;
  return y * 7;
}

/* Where the static functions are, for the test to look up. */
PE_FIXTURE_EXPORT void *pe_fixture_static_address(void) { return (void *)&pe_fixture_static; }
PE_FIXTURE_EXPORT void *pe_fixture_static_late_address(void) { return (void *)&pe_fixture_static_late; }

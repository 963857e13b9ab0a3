// A small ELF file for the symbol and build-id readers: a static function,
// which only .symtab names, and an exported one, which .dynsym names too.
// Built as a shared library, a position-independent executable, a
// fixed-address executable and (where the compiler can) a 32-bit one.
#ifdef FIXTURE_NO_LIBC
#define FIXTURE_ENTRY _start
#else
#define FIXTURE_ENTRY main
#endif

__attribute__((noinline, used)) static int fixture_static_function(int x) {
  volatile int y = x;
  return y * 3 + 1;
}

__attribute__((noinline)) int fixture_exported_function(int x) {
  volatile int y = x;
  return fixture_static_function(y) + 2;
}

/* A function without a size, as hand-written assembly often leaves one. */
__asm__(".text\n"
        ".globl fixture_sizeless\n"
        ".type fixture_sizeless, @function\n"
        "fixture_sizeless:\n"
        "  nop\n"
        "  nop\n"
        "  nop\n"
        "  ret\n");

#ifdef FIXTURE_WITH_ENTRY
#ifdef FIXTURE_NO_LIBC
void FIXTURE_ENTRY(void) {
  (void)fixture_exported_function(1);
  for (;;) {
  }
}
#else
int FIXTURE_ENTRY(void) { return fixture_exported_function(1) == 6 ? 0 : 1; }
#endif
#endif

/* A Windows program that otrace-symbolize's test builds with the MinGW-w64
 * cross compiler and reads without running it: its frames' offsets are
 * from the module's load address, so the lookup must add the image base.
 * Built without optimisation, so that each function and call stays on its
 * line; the test finds the lines by the "line:" markers. */
volatile int sink;

__attribute__((noinline)) void leaf(void) { /* line: leaf */
  sink = 1;
}

/* The statement after the call starts a line of its own, so that a return
 * address looked up as it is names the wrong line. */
__attribute__((noinline)) void caller(void) {
  leaf(); /* line: call */
  sink = 2;
}

int main(void) {
  caller();
  return 0;
}

/* A host whose worker thread crashes, with the crash handler over
 * libotrace_mt (or, in the installed-package check, over either library):
 * the main thread leaves a breadcrumb and waits; the worker
 * leaves two and dereferences a null pointer or, with the argument
 * "overflow", recurses until its stack runs out. The worker never sets up
 * the crash handler itself. */
#include <pthread.h>
#include <stddef.h>
#include <string.h>

#include "otrace.h"
#include "otrace_crash.h"

static volatile int *nowhere;
static int overflow;
static volatile int deepest = -1; /* never reached */

/* Each call keeps a page of stack that the optimiser cannot drop. */
static int recurse(int depth) {
    volatile char page[4096];
    page[0] = (char)depth;
    if (depth == deepest) return 0;
    return recurse(depth + 1) + page[0];
}

static void *worker(void *unused) {
    (void)unused;
    OLogFunctionTrace("worker_first", NULL);
    OLogFunctionTrace("worker_", "second");
    if (overflow) return (void *)(size_t)recurse(0);
    return (void *)(size_t)*nowhere;
}

int main(int argc, char **argv) {
    pthread_t thread;
    overflow = argc > 1 && strcmp(argv[1], "overflow") == 0;
    if (OInstallCrashHandler() != 0) return 1;
    OLogFunctionTrace("main_waits", NULL);
    if (pthread_create(&thread, NULL, worker, NULL) != 0) return 2;
    pthread_join(thread, NULL);
    return 3;
}

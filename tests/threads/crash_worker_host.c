/* A host whose worker thread crashes, with the crash handler over
 * libotrace_mt: the main thread leaves a breadcrumb and waits; the worker
 * leaves two and dereferences a null pointer. */
#include <pthread.h>
#include <stddef.h>

#include "otrace.h"
#include "otrace_crash.h"

static volatile int *nowhere;

static void *worker(void *unused) {
    (void)unused;
    OLogFunctionTrace("worker_first", NULL);
    OLogFunctionTrace("worker_", "second");
    return (void *)(size_t)*nowhere;
}

int main(void) {
    pthread_t thread;
    if (OInstallCrashHandler() != 0) return 1;
    OLogFunctionTrace("main_waits", NULL);
    if (pthread_create(&thread, NULL, worker, NULL) != 0) return 2;
    pthread_join(thread, NULL);
    return 3;
}

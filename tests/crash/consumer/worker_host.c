/* A host whose worker thread crashes: the main thread records a breadcrumb
 * and waits; the worker records two and loads through a null pointer. Over
 * libotrace_mt the crash log holds the worker's two under "Function trace:"
 * and main's in a section of its own; over libotrace, all three in one. */
#include <pthread.h>
#include <stddef.h>

#include "otrace.h"
#include "otrace_crash.h"

static const volatile int *nowhere;

static void *worker(void *unused)
{
    (void)unused;
    OLogFunctionTrace("worker_starts", NULL);
    OLogFunctionTrace("worker_loads", NULL);
    return (void *)(size_t)*nowhere;
}

int main(void)
{
    pthread_t thread;
    if (OInstallCrashHandler() != 0)
        return 1;
    OLogFunctionTrace("main_waits", NULL);
    if (pthread_create(&thread, NULL, worker, NULL) != 0)
        return 2;
    pthread_join(thread, NULL);
    return 3;
}

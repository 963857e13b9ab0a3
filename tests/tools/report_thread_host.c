/* A host over libotrace_mt whose worker thread writes an error log while
 * the main thread has breadcrumbs of its own, for otrace-report's tests. It
 * prints each thread's id, as the log names threads. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "otrace.h"

static long thread_id(void) { return (long)syscall(SYS_gettid); }

static void *worker(void *unused) {
  (void)unused;
  printf("worker %ld\n", thread_id());
  OLogFunctionTrace("worker_start", NULL);
  OLogFunctionTrace("decode_chunk", " 17");
  OErrr("worker failed: %d", 42);
  return NULL;
}

int main(void) {
  pthread_t thread;
  printf("main %ld\n", thread_id());
  OLogFunctionTrace("main_", "waits");
  if (pthread_create(&thread, NULL, worker, NULL) != 0) return 2;
  if (pthread_join(thread, NULL) != 0) return 3;
  return 0;
}

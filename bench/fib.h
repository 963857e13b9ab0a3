/* A call-heavy C host: recursive Fibonacci, plain and with one breadcrumb
 * per call. */
#ifndef OTRACE_BENCH_FIB_H
#define OTRACE_BENCH_FIB_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*fib_trace_function)(const char *name, const char *text);

long fib_plain(int n);
/* Records the breadcrumb "fib" through trace on every call. */
long fib_traced(fib_trace_function trace, int n);
/* A breadcrumb that does nothing: what the call alone costs the host. */
void fib_no_breadcrumb(const char *name, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* OTRACE_BENCH_FIB_H */

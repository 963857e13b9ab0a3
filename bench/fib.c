/* Built as C, the way a C host is. */
#include "fib.h"

#include <stddef.h>

long fib_plain(int n)
{
    return n < 2 ? n : fib_plain(n - 1) + fib_plain(n - 2);
}

long fib_traced(fib_trace_function trace, int n)
{
    trace("fib", NULL);
    return n < 2 ? n : fib_traced(trace, n - 1) + fib_traced(trace, n - 2);
}

void fib_no_breadcrumb(const char *name, const char *text)
{
    (void)name;
    (void)text;
}

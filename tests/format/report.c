/* A host's call of OErrr. Built with OTRACE_WRONG_ARGUMENT, the arguments
 * are swapped, which -Wformat must flag; with OTRACE_DISABLE, every call. */
#include "otrace.h"

void report(int code, const char *file);

void report(int code, const char *file)
{
#ifdef OTRACE_WRONG_ARGUMENT
    OErrr("load failed with code %d for %s", file, code);
#else
    OErrr("load failed with code %d for %s", code, file);
#  ifdef OTRACE_DISABLE
    /* Every call of the header, compiled out. */
    OLogFunctionTracef("load %s: %d", file, code);
    OLogFunctionTrace("load ", file);
    OLogFunctionTraceMaxTime("load", OStartFunctionTimer(), 1.0);
    OClearErrorLog();
#  endif
#endif
}

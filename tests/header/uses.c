/* Every call of otrace.h and otrace_crash.h as a host writes it. Compiled as
 * C and as C++ in every language mode, with and without OTRACE_DISABLE,
 * under warnings as errors. */
#include "otrace.h"
#include "otrace_crash.h"

void uses(const char *path, int code);
int uses_crash(const char *folder);

void uses(const char *path, int code)
{
    double start = OStartFunctionTimer();
    OLogFunctionTrace("uses ", path);
    OTRACE_HERE();
    OLogFunctionTraceMaxTime("uses", start, 1.0);
    OErrr("failed with code %d for %s", code, path);
    OClearErrorLog();
#if defined(OTRACE_DISABLE) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L) || \
    (defined(__cplusplus) && __cplusplus >= 201103L)
    OLogFunctionTracef("code %d for %s", code, path);
#endif
}

int uses_crash(const char *folder)
{
    OInstallCrashHandler();
    ORemoveCrashHandler();
    if (OInstallCrashHandlerIn(folder) != 0) return 1;
    return OInstallCrashHandler();
}

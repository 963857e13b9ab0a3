/* A host of the crash companion built with OTRACE_DISABLE: it links without
 * libotrace and libotrace_crash, the installs give 0, and it writes
 * nothing. */
#include "otrace.h"
#include "otrace_crash.h"

int main(void)
{
    if (OInstallCrashHandler() != 0) return 1;
    if (OInstallCrashHandlerIn("crashes") != 0) return 2;
    OLogFunctionTrace("main", NULL);
    ORemoveCrashHandler();
    return 0;
}

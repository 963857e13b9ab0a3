/* A DLL that links the crash library's archive, as a host's plugin would:
 * the crash child loads it, installs the handler through it and frees it. */
#include "otrace_crash.h"

__declspec(dllexport) int crash_dll_install(void) { return OInstallCrashHandler(); }

/* A plugin that links the crash library's archive, as a host's module
 * would: loaded and unloaded by the crash test, which also crashes inside
 * it from a copy kept at a long path or replaced on disk. */
#include "otrace_crash.h"

__attribute__((visibility("default"))) int crash_plugin_install(void) { return OInstallCrashHandler(); }

__attribute__((visibility("default"))) void crash_plugin_crash(void) {
  volatile int *volatile nowhere = 0;
  *nowhere = 1;
}

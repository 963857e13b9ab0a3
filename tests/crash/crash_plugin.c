/* A plugin that links the crash library's archive, as a host's module
 * would: loaded and unloaded by the crash test, which also crashes inside
 * it from a copy kept at a long path or replaced on disk. */
#include "otrace_crash.h"

__attribute__((visibility("default"))) int crash_plugin_install(void) { return OInstallCrashHandler(); }

__attribute__((visibility("default"))) void crash_plugin_crash(void) {
  volatile int *volatile nowhere = 0;
  *nowhere = 1;
}

/* The bound of the plugin's own copy of the handler, for tests that wait it
 * out. An internal of the library, not part of its header. */
void otrace_crash_set_time_bound_ms(unsigned ms);

__attribute__((visibility("default"))) void crash_plugin_set_time_bound_ms(unsigned ms) {
  otrace_crash_set_time_bound_ms(ms);
}

/* A host that loads otrace at run time and finds the five entry points by
 * name, so that it can run on without the library. Usage:
 *   otrace_dlopen_host [LIBRARY]
 * LIBRARY defaults to the library's versioned name, found by the loader's
 * usual search. Run it in a scratch folder: it clears errorlogs/ first. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "otrace.h" /* OTRACE_CALL and OTRACE_PRINTF_LIKE; nothing is linked */

struct otrace_api {
    void (OTRACE_CALL *log_function_trace)(const char *name, const char *text);
    double (OTRACE_CALL *start_function_timer)(void);
    void (OTRACE_CALL *log_function_trace_max_time)(const char *name, double start, double max);
    void (OTRACE_CALL *errr)(const char *format, ...) OTRACE_PRINTF_LIKE(1, 2);
    void (OTRACE_CALL *clear_error_log)(void);
};

/* POSIX lets a data pointer from dlsym hold a function's address. */
static int resolve(void *library, const char *name, void *function, size_t size)
{
    void *symbol = dlsym(library, name);
    if (symbol == NULL) {
        fprintf(stderr, "dlopen_host: %s\n", dlerror());
        return 0;
    }
    memcpy(function, &symbol, size);
    return 1;
}

#define RESOLVE(library, api, field, name) \
    resolve((library), (name), &(api)->field, sizeof (api)->field)

static int load(void *library, struct otrace_api *api)
{
    return RESOLVE(library, api, log_function_trace, "OLogFunctionTrace") &&
           RESOLVE(library, api, start_function_timer, "OStartFunctionTimer") &&
           RESOLVE(library, api, log_function_trace_max_time, "OLogFunctionTraceMaxTime") &&
           RESOLVE(library, api, errr, "OErrr") &&
           RESOLVE(library, api, clear_error_log, "OClearErrorLog");
}

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : OTRACE_LIBRARY_NAME;
    struct otrace_api api;
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    double start;

    if (library == NULL) {
        fprintf(stderr, "dlopen_host: %s; running without otrace\n", dlerror());
        return 1;
    }
    if (!load(library, &api)) {
        dlclose(library);
        return 1;
    }

    api.clear_error_log();
    start = api.start_function_timer();
    api.log_function_trace("main", NULL);
    api.log_function_trace("plugin ", "loaded");
    api.log_function_trace_max_time("main", start, 1.0);
    api.errr("found %d entry points at run time", 5);

    dlclose(library);
    return 0;
}

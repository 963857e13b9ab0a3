/* The host of the README: breadcrumbs, a timed function and an error log.
 * Run it in a scratch folder; it writes errorlogs/errorlog00001.txt there. */
#include <stddef.h>
#include "otrace.h"

static int parse_config(const char *path)
{
    double start = OStartFunctionTimer();
    OLogFunctionTrace("open_file ", path);      /* breadcrumb "open_file settings.ini" */
    OLogFunctionTrace("read_header", NULL);     /* breadcrumb "read_header" */
    OLogFunctionTraceMaxTime("parse_config", start, 1.0); /* "parse_config", or a log if over 1 s */
    return -1;
}

int main(void)
{
    OLogFunctionTrace("main", NULL);
    if (parse_config("settings.ini") != 0)      /* writes errorlogs/errorlog00001.txt */
        OErrr("parse_config failed with code %d for %s", -1, "settings.ini");
    return 0;
}

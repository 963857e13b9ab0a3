/* A small host: leaves breadcrumbs, times a function, reports an error and
 * prints the error log it produced. Run it in a scratch folder: it clears the
 * folder "errorlogs" below the current directory first. */
#include <stdio.h>

#include "otrace.h"

static int parse_config(const char *path)
{
    double start = OStartFunctionTimer();
    OLogFunctionTrace("open_file ", path);
    OLogFunctionTrace("read_header", NULL);
    OLogFunctionTraceMaxTime("parse_config", start, 1.0);
    return -1;
}

int main(void)
{
    const char *log_path = "errorlogs/errorlog00001.txt";
    char line[512];
    FILE *log;

    OClearErrorLog();
    OLogFunctionTrace("main", NULL);
    if (parse_config("settings.ini") != 0)
        OErrr("parse_config failed with code %d for %s", -1, "settings.ini");

    log = fopen(log_path, "r");
    if (log == NULL) {
        fprintf(stderr, "demo: %s was not written\n", log_path);
        return 1;
    }
    printf("--- %s ---\n", log_path);
    while (fgets(line, sizeof line, log) != NULL)
        fputs(line, stdout);
    fclose(log);
    return 0;
}

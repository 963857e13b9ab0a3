/* A host run in a folder whose "errorlogs" the test has made a link to
 * another folder: it writes a log and clears the logs, and must do neither
 * through the link. With an argument it writes its log and keeps it. */
#include <stddef.h>

#include "otrace.h"

int main(int argc, char **argv)
{
    (void)argv;
    OLogFunctionTrace("pending", NULL);
    OErrr("through the link");
    if (argc < 2)
        OClearErrorLog();
    return 0;
}

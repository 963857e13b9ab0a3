/* The parent's program: one breadcrumb and one error log. */
#include <otrace.h>
#include <stdio.h>

int main(void)
{
    printf("otrace %s\n", OTRACE_VERSION_STRING);
    OClearErrorLog();
    OLogFunctionTrace("main", NULL);
    OErrr("consumer %s", "subproject");
    return 0;
}

/* Built with the flags of "pkg-config --cflags --libs otrace" alone. */
#include <otrace.h>
#include <stdio.h>

int main(void)
{
    printf("otrace %s\n", OTRACE_VERSION_STRING);
    OClearErrorLog();
    OLogFunctionTrace("main", NULL);
    OErrr("consumer %s", "pkg-config");
    return 0;
}

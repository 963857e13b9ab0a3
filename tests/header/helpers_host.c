/* The header-only helpers in a host: OTRACE_HERE() and OLogFunctionTracef,
 * a text cut at 255 characters, and a format that cannot be formatted.
 * Built as C and as C++ (helpers_host.cpp), it must write helpers_host.log;
 * built with OTRACE_DISABLE and without the library, it must write nothing. */
#include <stdio.h>
#include <string.h>

#include "otrace.h"

int main(void)
{
    char long_text[300];
    memset(long_text, 'x', sizeof long_text - 1);
    long_text[sizeof long_text - 1] = '\0';

    OClearErrorLog();
    OTRACE_HERE();
    OLogFunctionTracef("frame %d of %s", 3, "intro");
    OLogFunctionTracef("%s", long_text);
    /* No wide character above 127 converts in the "C" locale. */
    OLogFunctionTracef("%ls", L"\x00e9");
    OErrr("helpers %.1f", OStartFunctionTimer());
    return 0;
}

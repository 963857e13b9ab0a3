/* A host's call of OErrr. Built with OTRACE_WRONG_ARGUMENT, the arguments
 * are swapped, which -Wformat must flag. */
#include "otrace.h"

void report(int code, const char *file);

void report(int code, const char *file)
{
#ifdef OTRACE_WRONG_ARGUMENT
    OErrr("load failed with code %d for %s", file, code);
#else
    OErrr("load failed with code %d for %s", code, file);
#endif
}

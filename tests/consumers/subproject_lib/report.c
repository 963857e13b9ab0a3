/*
 * Records a breadcrumb first, so that the error log lists it.
 */
#include "report.h"

#include <stddef.h>

void parent_report(const char *what)
{
    OLogFunctionTrace("parent_report", NULL);
    OErrr("consumer %s", what);
}

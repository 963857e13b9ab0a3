/* The parent's exported library: reports an error through otrace. */
#ifndef PARENT_REPORT_H
#define PARENT_REPORT_H
#include <otrace.h>

void parent_report(const char *what);

#endif

/* Names of Windows exception codes. */
#ifndef OTRACE_CRASH_EXCEPTION_NAMES_H
#define OTRACE_CRASH_EXCEPTION_NAMES_H

/* "EXCEPTION_ACCESS_VIOLATION", ..., or NULL for a code it does not know. */
const char *otrace_crash_exception_name(unsigned long code);

#endif /* OTRACE_CRASH_EXCEPTION_NAMES_H */

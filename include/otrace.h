/*
 * otrace.h -- in-process breadcrumbs, a seconds clock and numbered error logs.
 *
 * The library keeps a rolling trace of the last 64 texts the host recorded,
 * offers a seconds clock with an end-of-function time-limit check, and writes
 * error logs into the folder "errorlogs" below the current working directory.
 *
 * Calling rules
 *   - There is no initialisation or shutdown call: any function may be called
 *     as soon as the library is loaded, in any order.
 *   - The library takes no locks and starts no threads. Its state is shared by
 *     the whole process, so a host with several threads must serialise its
 *     calls: at most one call into the library may run at a time.
 *   - No function reports failure. A file or folder that cannot be created,
 *     written or deleted is passed over and the call returns normally.
 *   - Strings passed in are only read during the call; the library keeps
 *     copies, never the pointers. Passing a null name or format is an error
 *     of the caller.
 */
#ifndef OTRACE_H
#define OTRACE_H

#if defined(_WIN32)
#  if defined(OTRACE_BUILDING)
#    define OTRACE_API __declspec(dllexport)
#  else
#    define OTRACE_API __declspec(dllimport)
#  endif
#  define OTRACE_CALL __cdecl
#elif defined(__GNUC__) || defined(__clang__)
#  define OTRACE_API __attribute__((visibility("default")))
#  define OTRACE_CALL
#else
#  define OTRACE_API
#  define OTRACE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Records one breadcrumb: name immediately followed by text (no separator),
 * or name alone when text is NULL. At most 255 characters are kept: a name of
 * 255 characters or more is cut to 255 and gets no text, otherwise the text
 * is cut so that name and text together fill at most 255. The trace keeps
 * the last 64 breadcrumbs; older ones are overwritten. An empty name with an
 * empty or NULL text records an empty breadcrumb, which ends the run of
 * breadcrumbs that the next error log shows.
 * Touches no file, allocates nothing and makes no system call.
 */
OTRACE_API void OTRACE_CALL OLogFunctionTrace(const char *name, const char *text);

/*
 * Returns the clock in seconds, counted from the first read of the clock in
 * this process (the first read returns 0.0). The value never decreases.
 * Pass it as the start of OLogFunctionTraceMaxTime.
 */
OTRACE_API double OTRACE_CALL OStartFunctionTimer(void);

/*
 * Ends a timed function. Reads the clock once; if the seconds elapsed since
 * start are strictly more than max, writes an error log whose message is
 *   "Function (<name>) took too long, <elapsed> (max <max>)\n"
 * with both numbers printed with three decimals. Otherwise (elapsed equal to
 * or below max, or either of them not a number) records name as a breadcrumb.
 */
OTRACE_API void OTRACE_CALL OLogFunctionTraceMaxTime(const char *name, double start, double max);

/*
 * Writes one error log, "errorlogs/errorlogNNNNN.txt" (the number zero-padded
 * to at least five digits), creating the folder when it is missing. The file
 * holds, with nothing before or after:
 *   "Error:" + the message formatted from format by the printf rules
 *   + "\n\nFunction trace:\n"
 *   + one line per breadcrumb recorded since the previous error log, newest
 *     first, each written as plain text followed by "\n".
 * The breadcrumbs written are removed from the trace.
 *
 * Numbering: the first error log of a process, and the first after
 * OClearErrorLog, takes the lowest free number. If 1 to 32 are all taken, the
 * ".txt" files of the folder are deleted first and the log gets number 1.
 * Later logs take the next numbers in turn. An existing file is never
 * overwritten: a number that is already taken is skipped.
 *
 * On failure nothing is reported. If the file cannot be created, nothing is
 * written, the breadcrumbs stay in the trace for the next error log and the
 * number is used up. If writing fails part way, the file keeps what was
 * written before the failure and nothing after it.
 */
OTRACE_API void OTRACE_CALL OErrr(const char *format, ...);

/*
 * Deletes every entry of the folder "errorlogs" whose name ends in ".txt"
 * (entries that cannot be deleted, such as folders, are skipped) and makes
 * the next error log take the lowest free number again. Neither creates nor
 * removes the folder and leaves the trace alone.
 */
OTRACE_API void OTRACE_CALL OClearErrorLog(void);

#ifdef __cplusplus
}
#endif

#endif /* OTRACE_H */

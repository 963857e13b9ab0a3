/*
 * otrace.h -- in-process breadcrumbs, a seconds clock and numbered error logs.
 * Version 1.1.0
 *
 * The library keeps a rolling trace of the last 64 texts (breadcrumbs) the
 * host recorded, offers a seconds clock with an end-of-function time-limit
 * check, and writes error logs into the folder "errorlogs" below the current
 * working directory. Five functions make up the whole interface; C++ hosts
 * may also include "otrace.hpp", a header-only scope guard built on them.
 *
 * Calling rules
 *   - There is no initialisation or shutdown call: any function may be called
 *     as soon as the library is loaded, in any order.
 *   - One caller at a time. The library takes no locks and starts no threads.
 *     Its state is shared by the whole process, so a host with several
 *     threads must serialise its calls: at most one call into the library may
 *     run at a time. Overlapping calls may corrupt the trace and the numbering.
 *     libotrace_mt (otrace_mt.dll), built from the same sources with this same
 *     header, lifts this rule: any thread may call any function at any time,
 *     each thread keeps breadcrumbs of its own, and an error log lists the
 *     caller's first and then every other thread's under
 *     "Function trace of thread <id>:" (see the README).
 *   - No function reports failure. A file or folder that cannot be created,
 *     written or deleted is passed over and the call returns normally.
 *   - Strings passed in are only read during the call; the library keeps
 *     copies, never the pointers. Passing a null name or format is an error
 *     of the caller. Texts are bytes: they are never translated or checked.
 *   - Unloading the library drops the breadcrumbs no error log has taken yet;
 *     loading it again starts afresh (the clock at 0.0, the trace empty, the
 *     numbering scanning again).
 *   - errno is left as the caller set it by every function (and, on Windows,
 *     the GetLastError() value too).
 *
 * Signal handlers and crashes
 *   Every function may be called from a signal handler, a crash handler
 *   included. OLogFunctionTrace and OStartFunctionTimer touch no file and make
 *   no system call (but in libotrace_mt a thread's first breadcrumb, which
 *   takes the thread's ring and, when a crash handler wants one, its crash
 *   stack, makes a few that are safe there: see docs/signal-safety.md).
 *   OErrr, OClearErrorLog and OLogFunctionTraceMaxTime allocate nothing, take
 *   no lock and use no stdio stream, provided that the formatted message of
 *   OErrr is at most OTRACE_SAFE_MESSAGE_SIZE bytes (the
 *   time-limit message always is, unless the name is longer than about 4000
 *   bytes); only a longer message allocates. The folder is listed with the
 *   raw directory-read call, and each log is built in a buffer of the
 *   library's own, outside the stack. Measured on x86_64 Linux, a log with
 *   64 breadcrumbs of 255 characters that first clears 32 old logs uses
 *   under 3 KiB of the caller's stack, and a handler running it fits a 16 KiB
 *   alternate stack with room to spare (docs/signal-safety.md has the
 *   figures).
 *   A crash inside the library whose handler calls OErrr still writes its
 *   log, in several writes if it must; so does a second thread that calls in
 *   at the same time, though that breaks the one-caller rule above and may
 *   mix up the trace.
 *
 * The error log file
 *   "errorlogs/errorlog00001.txt" on POSIX systems, "errorlogs\errorlog00001.txt"
 *   on Windows: the number zero-padded to five digits (from 100000 on it
 *   simply has more). The file holds, with nothing before or after:
 *
 *     Error:<message>
 *     <empty line>
 *     Function trace:
 *     <newest breadcrumb>
 *     ...
 *     <oldest breadcrumb>
 *
 *   that is "Error:", the formatted message as it comes out (a message ending
 *   in a line end is followed by two empty lines), "\n\nFunction trace:\n",
 *   then one line per breadcrumb taken, each followed by "\n". With no
 *   breadcrumb to take, the file ends with the line "Function trace:". Each
 *   "\n" is the platform's text line end: LF on POSIX systems, CR LF on
 *   Windows.
 */
#ifndef OTRACE_H
#define OTRACE_H

/* A formatted OErrr message of up to this many bytes is written without
 * allocating; a longer one is formatted through a standard library stream,
 * which allocates. */
#define OTRACE_SAFE_MESSAGE_SIZE 4096

/* The version of this header, which is the version of the library. Within
 * one major version the interface and the behaviour above only grow. */
#define OTRACE_VERSION_MAJOR 1
#define OTRACE_VERSION_MINOR 1
#define OTRACE_VERSION_PATCH 0
#define OTRACE_VERSION_STRING "1.1.0"
/* One number for #if tests: major * 10000 + minor * 100 + patch. */
#define OTRACE_VERSION \
  (OTRACE_VERSION_MAJOR * 10000 + OTRACE_VERSION_MINOR * 100 + OTRACE_VERSION_PATCH)

/* OTRACE_STATIC: the library is linked in as a static archive (libotrace.a),
 * so the declarations below name no DLL. otrace's CMake target and its
 * pkg-config file define it for a static build; it matters on Windows only. */
#if defined(_WIN32)
#  if defined(OTRACE_STATIC)
#    define OTRACE_API
#  elif defined(OTRACE_BUILDING)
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

/* printf-style checking of OErrr's format and arguments where the compiler
 * offers it (-Wformat in GCC and Clang, /analyze in MSVC). It changes neither
 * the symbol nor the calling convention. MinGW's GCC checks by the C99 rules
 * (%zu, %lld), which the library's own formatting follows. */
#if defined(__GNUC__) && !defined(__clang__) && defined(__MINGW32__)
#  define OTRACE_PRINTF_LIKE(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__) || defined(__clang__)
#  define OTRACE_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#  define OTRACE_PRINTF_LIKE(f, a)
#endif
#if defined(_MSC_VER) && !defined(__clang__)
#  include <sal.h>
#  define OTRACE_FORMAT_STRING _Printf_format_string_
#else
#  define OTRACE_FORMAT_STRING
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Records one breadcrumb: name immediately followed by text (no separator),
 * or name alone when text is NULL or empty.
 *
 * Limits: a breadcrumb keeps at most 255 characters. A name of 255 characters
 * or more is cut to 255 and gets no text; otherwise the text is cut so that
 * name and text together fill at most 255. The trace holds the last 64
 * breadcrumbs; the 65th overwrites the oldest. An empty name with an empty or
 * NULL text records an empty breadcrumb, which ends the run of breadcrumbs
 * that the next error log takes: the ones recorded before it are not written.
 *
 * Never fails: touches no file, allocates nothing and makes no system call.
 * One caller at a time (see the calling rules above).
 */
OTRACE_API void OTRACE_CALL OLogFunctionTrace(const char *name, const char *text);

/*
 * Returns the clock in seconds, counted from the first read of the clock in
 * this process, which returns 0.0. The value never decreases; it ticks at
 * least 1,000,000 times a second where the platform's counter does, and a
 * gap of any length between two reads is counted in full. Pass the value as
 * the start of OLogFunctionTraceMaxTime.
 *
 * Never fails: touches no file and allocates nothing. On a platform without a
 * high-resolution counter the clock stays at 0.0.
 * One caller at a time (see the calling rules above).
 */
OTRACE_API double OTRACE_CALL OStartFunctionTimer(void);

/*
 * Ends a timed function. Reads the clock once; if the seconds elapsed since
 * start are strictly more than max, writes an error log (as OErrr does) whose
 * message is
 *   "Function (<name>) took too long, <elapsed> (max <max>)\n"
 * with both numbers printed with three decimals ("%.3f") and name printed
 * whole and as it is ("%" included); no breadcrumb is recorded. Otherwise
 * (elapsed equal to or below max, or either of them not a number) records
 * name alone as a breadcrumb, cut to 255 characters like any other.
 *
 * On failure nothing is reported: if the error log cannot be written, the
 * function is neither logged nor traced, and the earlier breadcrumbs stay for
 * the next error log. Safe in a signal handler (see above).
 * One caller at a time (see the calling rules above).
 */
OTRACE_API void OTRACE_CALL OLogFunctionTraceMaxTime(const char *name, double start, double max);

/*
 * Writes one new error log, in the layout above, creating the folder
 * "errorlogs" when it is missing. The message is formatted from format and
 * the arguments by the printf rules and written whole, however long ("%m",
 * where the C library has it, shows the caller's errno). A format that fails
 * part way, such as a wide string the locale cannot convert, keeps what was
 * formatted before the failure, as a stream would. The breadcrumbs recorded
 * since the previous error log (at most the last 64) are written newest
 * first and removed from the trace; breadcrumbs are written as plain text,
 * never read as formats.
 *
 * Links: a symbolic link at "errorlogs" is followed only when it is owned
 * by the process's effective user or by root (the rule Linux applies to
 * links in sticky folders); any other link there is treated as a folder
 * that cannot be used. On Windows any reparse point there (a junction, a
 * symbolic link) is refused. Links and special files at a log's own name
 * are never followed or opened.
 *
 * Numbering: the first error log of a process, and the first after
 * OClearErrorLog, takes the lowest free number: the lowest whose name is not
 * a regular file this process can read (a link, a folder or a special file
 * there counts as free, and the create below skips it). If 1 to 32 are all
 * taken, every ".txt" entry of the folder is deleted first (as
 * OClearErrorLog does) and the log gets number 1. Later logs take the next
 * numbers in turn, past 32 as well, without looking at the folder again.
 *
 * A log never replaces anything: the file is created new, and a number whose
 * name is already taken (by a file of another process, a folder, a symbolic
 * link) is skipped and used up. After 1000 taken numbers in a row the call
 * gives up as if the file could not be created.
 *
 * On failure nothing is reported. If the file cannot be created, nothing is
 * written, the breadcrumbs stay in the trace for the next error log and the
 * numbers tried are used up. If writing fails or stops short part way (a
 * full disk, a file size limit), the file keeps what was written before and
 * nothing after it, no further write is tried, and the breadcrumbs are
 * removed all the same. Safe in a signal handler (see above) for a message
 * of up to OTRACE_SAFE_MESSAGE_SIZE bytes.
 * One caller at a time (see the calling rules above).
 */
OTRACE_API void OTRACE_CALL OErrr(OTRACE_FORMAT_STRING const char *format, ...)
    OTRACE_PRINTF_LIKE(1, 2);

/*
 * Deletes every entry of the folder "errorlogs" whose name ends in ".txt",
 * error log or not, and makes the next error log take the lowest free number
 * again. Entries that cannot be deleted (a folder named "x.txt", a file
 * without permission) are skipped; a link among them is deleted itself,
 * never what it points to. A link at "errorlogs" is followed by the rule
 * OErrr gives. Neither creates nor removes the folder and leaves the trace
 * alone.
 *
 * On failure nothing is reported; the numbering restarts all the same.
 * Safe in a signal handler (see above).
 * One caller at a time (see the calling rules above).
 */
OTRACE_API void OTRACE_CALL OClearErrorLog(void);

#ifdef __cplusplus
}
#endif

/*
 * Header-only helpers. They add no symbol to the library: each one calls
 * the functions above, so it costs what they cost.
 */

/* C99 or C++11 (or a Visual C++ of 2015 or later): variadic macros, __func__
 * and a vsnprintf that stops at the buffer's end. */
#if defined(__cplusplus)
#  if __cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1900)
#    define OTRACE_DETAIL_C99 1
#  endif
#elif (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L) || (defined(_MSC_VER) && _MSC_VER >= 1900)
#  define OTRACE_DETAIL_C99 1
#endif

#define OTRACE_DETAIL_STRING2(x) #x
#define OTRACE_DETAIL_STRING(x) OTRACE_DETAIL_STRING2(x)
#if defined(OTRACE_DETAIL_C99)
#  define OTRACE_DETAIL_FUNCTION __func__
#elif defined(__GNUC__)
#  define OTRACE_DETAIL_FUNCTION (__extension__ __FUNCTION__)
#elif defined(_MSC_VER)
#  define OTRACE_DETAIL_FUNCTION __FUNCTION__
#else
#  define OTRACE_DETAIL_FUNCTION "?"
#endif

/*
 * OTRACE_HERE(): records the calling function's name followed by
 * " file:line", for example "parse_config src/config.c:42". The compiler
 * joins the text (__FILE__ and the line number as a string), so nothing is
 * formatted at run time: the call is OLogFunctionTrace(__func__, text).
 * __FILE__ is the path the compiler was given; build systems often give
 * absolute ones, which GCC's and Clang's -fmacro-prefix-map=<folder>/=
 * shortens. Cut at 255 characters like any breadcrumb. C89 compilers
 * without __func__ give GCC's or Visual C++'s __FUNCTION__ instead.
 */
#define OTRACE_HERE() \
  OLogFunctionTrace(OTRACE_DETAIL_FUNCTION, " " __FILE__ ":" OTRACE_DETAIL_STRING(__LINE__))

/*
 * OLogFunctionTracef(format, ...): records a printf-formatted breadcrumb.
 * The text is formatted into a 256-byte buffer on the caller's stack and
 * handed to OLogFunctionTrace as the name, with no text; a longer result is
 * cut at 255 characters, as any breadcrumb is. Nothing is allocated. An
 * empty result records an empty breadcrumb, with the effect described at
 * OLogFunctionTrace. If formatting fails (an encoding error), the format
 * itself is recorded. Formatting uses the C library's vsnprintf (with
 * MinGW, its C99 one), so it is not for signal handlers. Needs C99 or C++11.
 */
#if defined(OTRACE_DETAIL_C99) && !defined(OTRACE_DISABLE)
#  include <stdarg.h>
#  include <stdio.h>
#  if defined(__MINGW32__)
#    define OTRACE_DETAIL_VSNPRINTF __mingw_vsnprintf
#  else
#    define OTRACE_DETAIL_VSNPRINTF vsnprintf
#  endif
#  if defined(__cplusplus)
#    define OTRACE_DETAIL_NO_TEXT nullptr
#  else
#    define OTRACE_DETAIL_NO_TEXT NULL
#  endif
static inline void OLogFunctionTracef(OTRACE_FORMAT_STRING const char *format, ...) OTRACE_PRINTF_LIKE(1, 2);
static inline void OLogFunctionTracef(OTRACE_FORMAT_STRING const char *format, ...) /* NOLINT(cert-dcl50-cpp) */
{
  char text[256];
  va_list args;
  int length = 0;
  va_start(args, format);
  length = OTRACE_DETAIL_VSNPRINTF(text, sizeof text, format, args);
  va_end(args);
  OLogFunctionTrace(length < 0 ? format : text, OTRACE_DETAIL_NO_TEXT);
}
#endif

/*
 * OTRACE_DISABLE: defined before this header is included, it turns every
 * call above into nothing, as NDEBUG does for assert. The arguments are not
 * evaluated, yet they are still checked: OErrr's and OLogFunctionTracef's
 * against their format (-Wformat), the others against the parameter types.
 * No symbol of the library is referenced, so the host links without it;
 * OStartFunctionTimer() gives 0.0. The names become macros: their addresses
 * cannot be taken. C89 and C++98, which have no variadic macros, check
 * OErrr's and OLogFunctionTracef's arguments the same way.
 */
#if defined(OTRACE_DISABLE)
#  ifdef __cplusplus
extern "C" {
#    define OTRACE_DETAIL_DISCARD(x) static_cast<void>(x)
#  else
#    define OTRACE_DETAIL_DISCARD(x) ((void)(x))
#  endif
/* Declared, never defined: only named where nothing is called, inside
 * sizeof or in the branch of an if (0), which GCC and Clang never emit. */
int otrace_disabled_trace(const char *name, const char *text);
int otrace_disabled_max_time(const char *name, double start, double max);
int otrace_disabled_format(OTRACE_FORMAT_STRING const char *format, ...) OTRACE_PRINTF_LIKE(1, 2);
#  ifdef __cplusplus
}
#  endif
#  define OLogFunctionTrace(name, text) OTRACE_DETAIL_DISCARD(sizeof(otrace_disabled_trace((name), (text))))
#  define OStartFunctionTimer() 0.0
#  define OLogFunctionTraceMaxTime(name, start, max) \
    OTRACE_DETAIL_DISCARD(sizeof(otrace_disabled_max_time((name), (start), (max))))
#  define OClearErrorLog() OTRACE_DETAIL_DISCARD(0)
#  if defined(__GNUC__) && (defined(OTRACE_DETAIL_C99) || (!defined(__clang__) && __GNUC__ >= 14))
/* GCC 14 checks no format inside sizeof: the call goes in the branch of an
 * if (0), in a statement expression so that the macro stays an expression.
 * C89 and C++98 get the variadic macros as GCC's extension, unwarned. */
#    if !defined(OTRACE_DETAIL_C99)
#      pragma GCC diagnostic push
#      pragma GCC diagnostic ignored "-Wvariadic-macros"
#      pragma GCC diagnostic ignored "-Wpedantic"
#    endif
#    define OErrr(...) (__extension__({ if (0) otrace_disabled_format(__VA_ARGS__); }))
#    define OLogFunctionTracef(...) (__extension__({ if (0) otrace_disabled_format(__VA_ARGS__); }))
#    if !defined(OTRACE_DETAIL_C99)
#      pragma GCC diagnostic pop
#    endif
#  elif defined(OTRACE_DETAIL_C99)
#    define OErrr(...) OTRACE_DETAIL_DISCARD(sizeof(otrace_disabled_format(__VA_ARGS__)))
#    define OLogFunctionTracef(...) OTRACE_DETAIL_DISCARD(sizeof(otrace_disabled_format(__VA_ARGS__)))
#  else
#    define OErrr (void)sizeof otrace_disabled_format
#    define OLogFunctionTracef (void)sizeof otrace_disabled_format
#  endif
#endif

#endif /* OTRACE_H */

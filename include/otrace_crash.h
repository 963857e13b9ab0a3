/*
 * otrace_crash.h -- crash capture: when the host crashes, one error log holds
 * what happened and the breadcrumbs that led there.
 *
 * A companion to otrace.h, in a library of its own (libotrace_crash, a static
 * archive by default) that calls only the five entry points of otrace.h, so
 * it works with any build of libotrace. It brings none: the host links the
 * library it uses beside it, the crash library first:
 *
 *   CMake       target_link_libraries(host PRIVATE otrace::crash otrace::otrace)
 *               (or otrace::otrace_mt, the build for threads)
 *   pkg-config  pkg-config --cflags --libs otrace-crash otrace   (or otrace-mt)
 *   by hand     -lotrace_crash -lotrace                        (or -lotrace_mt)
 *
 * On Linux with the shared library either order works. A static libotrace.a
 * and the Windows DLLs' import libraries are searched once, in order, so
 * there the crash library must come first (MinGW's linker otherwise stops
 * with an undefined reference to __imp_OErrr).
 *
 * The crash log
 *   One error log per crash, written with OErrr, so it has the usual layout
 *   and the breadcrumbs since the previous log, newest first. On Linux its
 *   message reads:
 *
 *     Crash: SIGSEGV (address not mapped)
 *     Fault address: 0x10
 *     Program counter: 0x55d0c1a2b3c4
 *     Thread: 4242
 *     #0 0x55d0c1a2b3c4 /usr/bin/host+0x1234 crash_here+0x14
 *     #1..#63 0x55d0c1a2b402 /usr/bin/host+0x1302 recurse+0x2d (63 times)
 *     ... 15328 frames left out ...
 *     #15392 0x55d0c1a2b511 /usr/bin/host+0x1411 main+0x40
 *     #15393 0x7f0e5e02724a /usr/lib/x86_64-linux-gnu/libc.so.6+0x2724a
 *     Module: /usr/bin/host build-id 0352f0e486a31fe5ac8453db52fd1e3d380173f0
 *     Module: /usr/lib/x86_64-linux-gnu/libc.so.6 build-id 93ac61ec5a8e...
 *
 *   the signal and its code in words, the fault address (for the signals a
 *   fault raises), the program counter, the thread id, then the frames,
 *   the crash site first, then the modules.
 *
 *   The header: a SIGSEGV whose fault address lies in the guard area below
 *   the crashed thread's stack (or just past it, within reach of the stack
 *   pointer) reads "Crash: SIGSEGV (stack overflow)".
 *
 *   A frame line:
 *     "#<n> 0x<address> <module>+0x<offset>[ <function>+0x<offset>]
 *       [ (replaced on disk)][ (interrupted)| (found by scanning)]"
 *   (one line), or for a frame outside any module file
 *     "#<n> 0x<address> ?[ (interrupted)| (found by scanning)]".
 *   The address, and the module it lies in with the offset from that
 *   module's load base, are the faithful record: what
 *   `addr2line -f -e <module> <offset>` takes (less one after frame #0,
 *   but for a frame marked " (interrupted)"), and what otrace-symbolize
 *   reads. The function that holds the address and the offset into it come
 *   next, read from the module's file at crash time (on Linux its .symtab,
 *   else its .dynsym; on Windows its export table and, for MinGW modules,
 *   its COFF symbol table). Names stay as the table spells them (C++ names
 *   mangled), cut after "..." when very long; characters outside printable
 *   ASCII read "?". Every frame after #0 is a return address, so its
 *   function is looked up one byte before it, the call; the offset printed
 *   still counts from the address itself. A frame with no name found has
 *   no function part; a frame outside any module file reads "?" instead of
 *   module and offset, and has no name. A module whose file was replaced
 *   or deleted on disk after it was loaded keeps its path, without the
 *   kernel's " (deleted)", and its line says " (replaced on disk)". A call
 *   through a NULL or wild function pointer leaves the program counter
 *   where no code is: that frame reads "#0 0x0 ?" (or the wild address),
 *   and the caller follows as frame #1. A module path too long for its line
 *   keeps its end, after "...", so the file name always survives.
 *
 *   Then, where a reader must know it, how the frame was found:
 *     " (interrupted)": a frame after #0 that a signal interrupted, the
 *       frame above a signal frame (the function that faulted, when a
 *       host's own handler for the fault calls abort()). Its address is the
 *       instruction itself, not a return address: its function is looked
 *       up at the address, as for #0, and a reader takes nothing off it.
 *       Frame #0 never carries the mark. On Windows x86_64 it is the frame
 *       the system's exception (or APC) dispatcher was entered from; the
 *       32-bit Windows build cannot tell such frames, and marks none.
 *     " (found by scanning)": a return address found where unwinding
 *       failed, in memory with no module or no unwind information (code
 *       generated at run time): at the stack pointer of an interrupted
 *       leaf, through the frame-pointer chain, or by scanning the stack for
 *       an address just after a call instruction into an executable module
 *       file (at most 4096 words a step and 65536 in all, never past the
 *       end of the thread's stack). From the first such frame in code that
 *       has unwind information, the unwind tables take over again. Such a
 *       frame is likely rather than certain: a stale return address left
 *       on the stack can stand in for the caller. Linux x86_64 only;
 *       elsewhere the walk ends at the first frame it cannot unwind.
 *   A run's " (<count> times)" comes last. A reader should pass over any
 *   other parenthesised mark after the function, which a later version
 *   may add.
 *
 *   Runs and gaps: consecutive identical frames (a recursion) are one line,
 *   "#<first>..#<last> <the frame> (<count> times)". At most 40 frame lines
 *   are shown; when more would be needed, frames are left out of the
 *   middle, on one line "... <count> frames left out ..." (or "1 frame"),
 *   so that the crash site and the outermost frames (main and what called
 *   it, or a thread's start) both stay. The whole stack is walked, up to a
 *   million frames, in bounded memory. Frame numbers count every frame,
 *   those left out included.
 *
 *   Module lines follow the frame lines, once per module that a shown frame
 *   lies in, in the order the frames first name them, so that a log can be
 *   matched to the exact build that wrote it:
 *     Linux:   "Module: <path> build-id <hex>" (the GNU build id, "?" when
 *              the file has none or cannot be read)
 *     Windows: "Module: <path> pdb <GUID><age>" when the module has a
 *              CodeView (PDB) record, else
 *              "Module: <path> image <TimeDateStamp><SizeOfImage>", the key
 *              symbol servers use, both in hex.
 *
 *   Frames and modules that would not fit are left out, so that the whole
 *   message stays within OTRACE_SAFE_MESSAGE_SIZE, which OErrr writes
 *   without allocating.
 *
 *   On Windows the message starts "Crash: EXCEPTION_ACCESS_VIOLATION" (or the
 *   name of the exception raised, with the address read or written for an
 *   access violation), then "Address: " and the address of the faulting
 *   instruction, "Thread: " and the thread id, and the frames and modules
 *   in the same forms, each module and offset found with
 *   GetModuleHandleExA. On x86_64 the frames are walked through the unwind
 *   tables from the crash's own registers (the first 4096 and the last 64
 *   kept); the 32-bit build takes up to 62 frames from
 *   RtlCaptureStackBackTrace, so a very deep stack loses its outermost
 *   frames there. The C runtime's abort() gives "Crash: SIGABRT".
 *
 * Where it goes, and the line on standard error
 *   With OInstallCrashHandler the log is written in errorlogs under the
 *   working directory at the moment of the crash, as any OErrr log; with
 *   OInstallCrashHandlerIn, in <folder>/errorlogs whatever the working
 *   directory is. The log takes the library's next number, or, when the
 *   process has written no log yet, the first free one. After the log, one
 *   line goes to standard error, in a single write:
 *     "otrace: crash log written to /abs/path/errorlogs/errorlog00001.txt"
 *   naming the file actually written (found by listing the folder before
 *   and after the log), or, when none was:
 *     "otrace: no crash log could be written in /abs/path/errorlogs"
 *   The path is absolute: the folder given at install, resolved then, or the
 *   working directory at crash time. On Windows the path uses "\" and the
 *   line ends in CR LF.
 *
 * Signals and exceptions covered
 *   POSIX: SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP and SIGSYS.
 *   Windows: every exception that no handler of the host takes (through the
 *   unhandled-exception filter), a stack overflow (through a vectored
 *   handler, because no filter runs on an overflow under Wine), and SIGABRT
 *   of the C runtime. A stack overflow is logged on the thread that
 *   overflowed, like every other crash (so libotrace_mt shows that thread's
 *   breadcrumbs under "Function trace:"), on a stack of the handler's own
 *   that OInstallCrashHandler commits ahead: 64 KiB, one for the process,
 *   used by one crash at a time.
 *
 * The host's handlers first
 *   A handler that was there before ours (installed before
 *   OInstallCrashHandler) belongs to the host: a runtime, a garbage
 *   collector, a sandbox's call emulation, its own crash report. Ours is its
 *   guest, for all seven signals: the host's handler runs first, as the
 *   kernel would have run it: with its own sa_mask plus the signal blocked
 *   (also under SA_NODEFER), errno as it was at the fault, and on the stack
 *   it asked for: the interrupted one unless it set SA_ONSTACK. Everything
 *   it does then behaves as it would without this library:
 *     - a fault it recovers from (it returns after curing the cause, changes
 *       the context and returns, or leaves by siglongjmp) writes nothing,
 *       costs a few microseconds, and leaves our handler installed for the
 *       next one;
 *     - it ends the process itself (_exit, or a kill() of the whole process
 *       that another thread takes): its own report stands, and no log is
 *       written;
 *     - it hands the crash on: it resets the action (SA_RESETHAND too) and
 *       returns; raises the signal or sends it to its own thread (it stays
 *       pending, as the signal is blocked); calls abort(); calls the handler
 *       it saved, which is ours after a second install; or returns with
 *       nothing changed, so that the same fault comes straight back (the
 *       same thread, registers and fault address, and the address still out
 *       of reach). The crash is logged once, and the host's handler is not
 *       called again for it; then the process ends the way the host's
 *       handler meant: by the action it put in place, by the signal it
 *       raised, or, when our action is still the one in place, by the
 *       signal's default action. A SIGABRT whose handler returns is taken
 *       for abort(), which ends the process next.
 *   On a stack overflow, a handler of the host's without SA_ONSTACK is not
 *   called (the kernel could not have called it either): the log is
 *   written and the process ends. When no handler was there before ours,
 *   the log is written at once.
 *
 *   On Windows the order stays as it was: the log, then the filter from
 *   before (a filter runs only for what no handler of the host took), for
 *   a stack overflow too, and after abort()'s log the SIGABRT handler from
 *   before. Either runs with the thread's last-error value (GetLastError)
 *   as it was at the crash, which the log's own work changes, and with the
 *   turn given back, so that a crash of another thread meanwhile is logged
 *   at once. It is the host's own work, which the time bound below does
 *   not cut short. After a stack overflow's log the filter runs on the
 *   overflowed thread, on the handler's own stack (the thread's own is
 *   spent), with nearly all of its 64 KiB free and the thread's stack
 *   bounds set to it. Whatever it returns, the process then ends with
 *   0xC00000FD, unless the filter ended it itself (ExitProcess,
 *   TerminateProcess): EXCEPTION_EXECUTE_HANDLER ends it so on Windows
 *   too, and EXCEPTION_CONTINUE_EXECUTION cannot resume an overflowed
 *   thread. Its stack pointer is in the last page of its stack, whose
 *   guard page the overflow used up: the instruction it would resume at
 *   touches that stack again and faults at once, now with no guard page
 *   to turn the fault into an overflow and no stack for any handler to run
 *   on, so the thread would die with neither a log nor the host's filter.
 *
 *   A handler the host installs after ours replaces ours, and no log is
 *   written: install the crash handler after the host's own handlers. On
 *   POSIX an OInstallCrashHandler call after the host's puts ours in front
 *   again, and the host's becomes the handler ours calls first; on Windows
 *   a further call changes nothing, and a filter the host set after ours
 *   stays the one that runs.
 *
 * After the log
 *   The process ends as it would have without this library, by the same
 *   signal, and writes a core dump where that is enabled. A fault is left to
 *   happen again when the handler returns, with its signal blocked, so that
 *   the kernel takes the default action at once and the core dump shows the
 *   fault itself; a signal raised or sent is raised again with its default
 *   action. SIGPIPE and SIGXFSZ that the log itself raised (standard error a
 *   pipe with no reader, a file size limit) stay blocked and cannot end the
 *   process first; where the host's handler put an action of its own in
 *   place, they are discarded before the crash goes on to it. On Windows a
 *   stack overflow ends the process with the exit code 0xC00000FD once the
 *   filter from before has returned (see above).
 *
 * A signal that another process sends (kill, sigqueue: a code of 0 or
 * less) and that the host ignored (SIG_IGN) before ours was installed is
 * ignored still, with no log. Sent by the process itself (abort, raise,
 * kill of its own pid) it is a crash like any other.
 *
 * What the handler never does: allocate, or use stdio; on POSIX it also
 * takes no lock that another thread may hold, makes no call that a pending
 * thread cancellation acts on, and touches no signal, alarm or interval
 * timer of the host's beyond the signals it covers. While it runs, every
 * other signal waits. While a host's handler without SA_ONSTACK runs, the
 * thread's alternate stack is cut down to the half that our frames leave
 * free, so that a signal arriving meanwhile cannot land on them, and put
 * back when that handler returns; one that leaves by siglongjmp leaves it
 * half its size until the next such call. (On Windows the module lookup
 * takes the loader's lock, so a crash while another thread loads a library
 * waits for it, within the time bound below.)
 *
 * One crash, one log: a second thread that crashes while one is being
 * logged waits for it, and a crash inside the handler goes to the default
 * action without a second log. No turn is held while a host's handler
 * runs, so one that recovers leaves nothing behind: the next crash, in any
 * thread, is logged at once. So is a crash after one in a vfork child,
 * which shares our memory, or after a thread that held the turn has gone.
 *
 * The handler's own work is bounded to 10 seconds, after which the process
 * ends by the default action of the signal that crashed it (on Windows,
 * with the exception's code). On POSIX the bound is kept by a thread that
 * OInstallCrashHandler starts (named "otrace-crash"), which blocks every
 * signal and looks, at least every 200 ms, at what each thread inside the
 * handler showed of itself before its first system call. It ends the
 * process by the crash's signal at once when such a thread has gone (a
 * sandbox killed it at that call), when a log has run for the bound, and,
 * within half a second, when a log is done but the process has not ended
 * (the fault did not come back, or the calls that would end it were
 * refused). So the bound holds whatever the other threads do with
 * signals. It needs nothing from the crashing thread; a thread that the
 * handler does not know yet (one that never called OInstallCrashHandler,
 * killed before it could ask for its id) is given the bound. In a child
 * made by fork, where that thread does not run, a timer aimed at the
 * crashing thread alone sends the crash's own signal. On Windows a waiting
 * thread that OInstallCrashHandler starts keeps it.
 *
 * Unloading: a shared library (or DLL) that linked this archive runs
 * ORemoveCrashHandler when it is unloaded, so nothing of it stays
 * registered: no handler, no thread, no thread-exit callback. A crash
 * being logged meanwhile is waited for (the process ends with it, within
 * the bound). The alternate stacks it gave threads other than the
 * unloading one stay mapped, because those threads still point at them;
 * they are not freed. Linked into the program itself, the handler stays
 * installed until the process ends, so that a crash during exit is logged
 * too.
 *
 * Limits: the breadcrumbs and the message go through OErrr, whose calling
 * rules still hold. A crash while another thread is inside libotrace may
 * mix that call's work into the crash log, as any overlapping call would.
 * And on POSIX:
 *   - A thread that blocks a crash's signal cannot run the handler: a fault
 *     there ends the process at once, and a signal sent to it waits. So does
 *     a fault of the same signal inside the host's handler, which runs with
 *     that signal blocked: the process ends with no log, as it would for a
 *     handler of the host's that blocks its signal. A host's handler that
 *     leaves by longjmp, which keeps its signal blocked, makes later crashes
 *     of that thread count as handed on: they are logged without calling
 *     the host's handlers.
 *   - A process with no free file descriptor writes no log (OErrr cannot
 *     create the file), nor finds the frames' modules.
 *   - Seccomp: a filter that denies the log's system calls leaves no log (a
 *     filter that traps them with SIGSYS has the handler let them fail).
 *     Under strict mode the thread is killed at the handler's first call:
 *     no log, and the process ends by the crash's signal at once when that
 *     thread called OInstallCrashHandler, else when the bound runs out;
 *     the other threads run on until then. Under a filter that refuses
 *     rt_sigaction the log is written and the process still ends by the
 *     signal, but an abort() cannot end by SIGABRT: the C library falls
 *     back to a fault, SIGSEGV. Under a filter that refuses the handler's
 *     calls wholesale (getpid among them) the process ends within about a
 *     second: by the crash's signal when the watchdog's own calls are
 *     allowed, else by SIGSEGV.
 *   - In a fork child, the timer's signal reaches the crashing thread only
 *     when the system call it is stuck in can be interrupted.
 *   - A host's handler that returns without curing its fault, which would
 *     have looped for ever without this library, gets the crash logged and
 *     the process ended instead.
 *   - A host's handler without SA_ONSTACK runs on the interrupted stack on
 *     x86_64 only; elsewhere it runs on the handler's alternate stack.
 *   - The handler keeps about 130 bytes a thread in initial-exec
 *     thread-local storage, so that it can read them inside a signal
 *     handler; a library that links the archive and is loaded with dlopen
 *     takes them from the C library's reserve for such storage.
 * And on Windows:
 *   - A stack overflow calls the filter from before ours, not one the host
 *     set after ours (which, for every other exception, replaces ours).
 *   - The filter that runs after a stack overflow's log has the handler's
 *     one stack to itself until the process ends: another thread that
 *     overflows meanwhile waits for it (the process normally ends first),
 *     and is not logged should the filter outlast the bound. The filter
 *     must not leave by longjmp, nor end only its own thread (ExitThread):
 *     the stack would stay taken, so that a later overflow is not logged,
 *     and a longjmp would leave the thread with the handler's stack
 *     bounds.
 */
#ifndef OTRACE_CRASH_H
#define OTRACE_CRASH_H

#if !defined(OTRACE_DISABLE)

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Installs the crash handler for the whole process, and gives the calling
 * thread an alternate signal stack large enough for the handler, so that a
 * stack overflow on this thread is logged too (POSIX; a thread that already
 * has a large enough alternate stack keeps it). Call it again from each
 * further thread whose stack overflow should be logged: the handler is
 * installed once, and each calling thread gets a stack of its own, freed
 * when the thread ends. (Over libotrace_mt a thread without one gets such a
 * stack with its first breadcrumb, so there the call from other threads is
 * not needed, but for a thread whose first breadcrumb came before the
 * handler was installed.) On POSIX it also loads the frame unwinder ahead
 * of time, so that the handler does not load it while the process is
 * crashing.
 *
 * Returns 0 once the handler is installed, also when it already was, leaving
 * errno as it was, and -1 when it could not be installed (no memory for the
 * alternate stack, or the system refused a handler); after -1 nothing has
 * changed. Safe to call from several threads, but not from a signal
 * handler. On POSIX, for a signal whose handler the host replaced after
 * ours, a further call puts ours in front again, and the host's handler
 * becomes the one ours calls first (see "The host's handlers first" above).
 * The calling thread's id is noted, so that the watchdog below knows it
 * without asking the crashing thread.
 *
 * The first call also starts the one thread that keeps the time bound (on
 * POSIX, also the first call in a child made by fork), so that no thread
 * has to be started while the process is crashing. On Windows it also
 * commits the stack that a stack overflow is logged on (the overflowed
 * thread has no stack left to do it), and returns -1 when it cannot. On
 * POSIX, should no thread be startable, the handler bounds its work as in
 * a fork child, and the call still returns 0.
 */
int OInstallCrashHandler(void);

/*
 * Installs the crash handler as OInstallCrashHandler does (the same stack,
 * thread and return values), so that crash logs are written in
 * <folder>/errorlogs/ whatever the working directory is at crash time. The
 * folder is made when it is missing (the last level only; errorlogs is
 * made by the first log), opened here and kept open until
 * ORemoveCrashHandler (on POSIX one file descriptor, close-on-exec; on
 * Windows its full path is kept). A relative folder is taken
 * from the working directory of this call.
 *
 * At crash time the handler changes the working directory to the folder
 * for the one OErrr call that writes the log, and changes it back before it
 * goes on (to the end of the process, or back into a host's handler that
 * called ours), so no host code of the crashing thread runs with the
 * directory changed; the process's other threads run on meanwhile, and one
 * that uses a relative path during that call sees the folder instead. The
 * host's ordinary error logs, in the working directory's errorlogs, never
 * rotate a crash log away. Should no file descriptor be free for the way
 * back at crash time, the log is written in the working directory instead.
 *
 * Returns -1, with nothing changed, when folder is NULL or "", or cannot be
 * made or opened (a parent missing, a file by that name, no permission),
 * or when the handler cannot be installed. A further call with another
 * folder moves later crash logs there and closes the one before; a later
 * OInstallCrashHandler() (say for another thread's stack) keeps the
 * folder. ORemoveCrashHandler forgets it. Not for a signal handler, nor
 * to be called while another thread may be crashing.
 */
int OInstallCrashHandlerIn(const char *folder);

/*
 * Puts back the handlers that were there before OInstallCrashHandler, for
 * each signal whose handler is still ours (a handler the host installed
 * after ours is left in place), ends the time-bound thread and waits for
 * it, closes the folder of OInstallCrashHandlerIn, and frees the calling
 * thread's alternate stack if OInstallCrashHandler made it. Handlers are
 * not touched when none of ours is installed. On POSIX a crash that another
 * thread is logging is waited for first (the bound keeps that short, and
 * the process ends with it). Not for a signal handler. It also runs by
 * itself when a shared library (or DLL) holding this library is unloaded.
 * otrace.hpp's uncaught-exception hook calls it before the abort that
 * follows its own log.
 */
void ORemoveCrashHandler(void);

#ifdef __cplusplus
}
#endif

#else /* OTRACE_DISABLE */

/*
 * With OTRACE_DISABLE defined before this header, as for otrace.h, the calls
 * above do nothing and reference no symbol, so the host links without
 * libotrace_crash; the installs give 0, so that a host's error check stays
 * quiet. The folder argument is checked against its type but not evaluated.
 */
#include <stddef.h>

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#  define OTRACE_DETAIL_CRASH_INLINE inline
#elif defined(__GNUC__) || defined(__clang__)
#  define OTRACE_DETAIL_CRASH_INLINE __inline__
#elif defined(_MSC_VER)
#  define OTRACE_DETAIL_CRASH_INLINE __inline
#else
#  define OTRACE_DETAIL_CRASH_INLINE
#endif

#ifdef __cplusplus
#  define OTRACE_DETAIL_CRASH_IGNORE(x) static_cast<void>(x)
extern "C" {
#else
#  define OTRACE_DETAIL_CRASH_IGNORE(x) ((void)(x))
#endif
/* Declared, never defined: only named inside sizeof, which calls nothing. */
int otrace_disabled_crash_folder(const char *folder);
#ifdef __cplusplus
}
#endif

/* A function rather than a constant, so that a call whose result the host
 * ignores draws no "statement with no effect" warning. */
static OTRACE_DETAIL_CRASH_INLINE int otrace_disabled_crash_install(size_t checked)
{
  OTRACE_DETAIL_CRASH_IGNORE(checked);
  return 0;
}

#define OInstallCrashHandler() otrace_disabled_crash_install(0)
#define OInstallCrashHandlerIn(folder) otrace_disabled_crash_install(sizeof(otrace_disabled_crash_folder(folder)))
#define ORemoveCrashHandler() OTRACE_DETAIL_CRASH_IGNORE(0)

#endif /* OTRACE_DISABLE */

#endif /* OTRACE_CRASH_H */

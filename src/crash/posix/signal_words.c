#include "signal_words.h"

#include <stddef.h>

/* The kernel's codes for SIGSYS, which the C library's headers may not
 * name. */
#ifndef SYS_SECCOMP
#define SYS_SECCOMP 1
#endif
#ifndef SYS_USER_DISPATCH
#define SYS_USER_DISPATCH 2
#endif

/* Rows match on signal and code together, because small positive codes repeat between signals: 1
   is SEGV_MAPERR for SIGSEGV but BUS_ADRALN for SIGBUS. */
struct code_words {
  int sig; /* 0: any signal */
  int code;
  const char *words;
};

/* Codes a signal may carry whatever the signal, then each signal's own. */
static const struct code_words kCodes[] = {
    {0, SI_USER, "sent by kill"},
    {0, SI_TKILL, "sent by tkill"},
    {0, SI_QUEUE, "sent by sigqueue"},
    {0, SI_KERNEL, "sent by the kernel"},
    {0, SI_TIMER, "timer expired"},
    {0, SI_MESGQ, "message arrived"},
    {0, SI_ASYNCIO, "asynchronous I/O completed"},
    {SIGSEGV, SEGV_MAPERR, "address not mapped"},
    {SIGSEGV, SEGV_ACCERR, "invalid permissions for mapped object"},
#ifdef SEGV_BNDERR
    {SIGSEGV, SEGV_BNDERR, "failed address bound checks"},
#endif
#ifdef SEGV_PKUERR
    {SIGSEGV, SEGV_PKUERR, "access denied by protection keys"},
#endif
    {SIGBUS, BUS_ADRALN, "invalid address alignment"},
    {SIGBUS, BUS_ADRERR, "nonexistent physical address"},
    {SIGBUS, BUS_OBJERR, "object-specific hardware error"},
#ifdef BUS_MCEERR_AR
    {SIGBUS, BUS_MCEERR_AR, "hardware memory error consumed"},
    {SIGBUS, BUS_MCEERR_AO, "hardware memory error detected"},
#endif
    {SIGFPE, FPE_INTDIV, "integer divide by zero"},
    {SIGFPE, FPE_INTOVF, "integer overflow"},
    {SIGFPE, FPE_FLTDIV, "floating-point divide by zero"},
    {SIGFPE, FPE_FLTOVF, "floating-point overflow"},
    {SIGFPE, FPE_FLTUND, "floating-point underflow"},
    {SIGFPE, FPE_FLTRES, "floating-point inexact result"},
    {SIGFPE, FPE_FLTINV, "invalid floating-point operation"},
    {SIGFPE, FPE_FLTSUB, "subscript out of range"},
    {SIGILL, ILL_ILLOPC, "illegal opcode"},
    {SIGILL, ILL_ILLOPN, "illegal operand"},
    {SIGILL, ILL_ILLADR, "illegal addressing mode"},
    {SIGILL, ILL_ILLTRP, "illegal trap"},
    {SIGILL, ILL_PRVOPC, "privileged opcode"},
    {SIGILL, ILL_PRVREG, "privileged register"},
    {SIGILL, ILL_COPROC, "coprocessor error"},
    {SIGILL, ILL_BADSTK, "internal stack error"},
    {SIGTRAP, TRAP_BRKPT, "process breakpoint"},
    {SIGTRAP, TRAP_TRACE, "process trace trap"},
#ifdef TRAP_BRANCH
    {SIGTRAP, TRAP_BRANCH, "process taken branch trap"},
#endif
#ifdef TRAP_HWBKPT
    {SIGTRAP, TRAP_HWBKPT, "hardware breakpoint or watchpoint"},
#endif
    {SIGSYS, SYS_SECCOMP, "system call refused by seccomp"},
    {SIGSYS, SYS_USER_DISPATCH, "system call caught by user dispatch"},
};

const char *otrace_crash_signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return NULL;
  }
}

/* Codes of 0 and below are shared by all signals; above 0 they are the
 * signal's own, except SI_KERNEL. */
const char *otrace_crash_signal_code_words(int sig, int code) {
  /* A SIGSEGV sent by kill has code 0, so it matches a row whose sig is 0; with SEGV_MAPERR (1)
     only a SIGSEGV row will do. */
  const int shared = code <= 0 || code == SI_KERNEL;
  for (size_t i = 0; i < sizeof kCodes / sizeof kCodes[0]; ++i) {
    if (kCodes[i].code != code) continue;
    if (shared ? kCodes[i].sig == 0 : kCodes[i].sig == sig) return kCodes[i].words;
  }
  /* SIGABRT has no rows of its own, so any positive code but SI_KERNEL ends here. */
  return NULL;
}

int otrace_crash_signal_is_fault(int sig, int code) {
  /* kill, tkill and sigqueue give codes of 0 or below, so a SIGSEGV sent that way is no fault;
     SI_KERNEL is positive and passes. */
  if (code <= 0) return 0;
  /* SIGABRT, SIGTRAP and SIGSYS give 0 whatever their code. */
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
}

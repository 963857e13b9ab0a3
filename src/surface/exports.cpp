// The exported entry points. Each only forwards to the feature code.
#include <cstdarg>

#include "clock_read.h"
#include "error_log.h"
#include "function_timer.h"
#include "otrace.h"
#include "trace_ring.h"

extern "C" {

void OTRACE_CALL OLogFunctionTrace(const char* name, const char* text) {
  otrace::trace::Record(name, text);
}

double OTRACE_CALL OStartFunctionTimer(void) { return otrace::timing::ReadClock(); }

void OTRACE_CALL OLogFunctionTraceMaxTime(const char* name, double start, double max) {
  otrace::timing::CheckTimeLimit(name, start, max);
}

void OTRACE_CALL OErrr(const char* format, ...) {
  va_list args;
  // C cannot pass "..." on to another function, so the arguments travel as a va_list.
  va_start(args, format);
  otrace::errorlog::WriteErrorLogV(format, args);
  va_end(args);
}

void OTRACE_CALL OClearErrorLog(void) { otrace::errorlog::ClearErrorLogs(); }

}  // extern "C"

// Numbered error log files in the folder "errorlogs".
#ifndef OTRACE_ERROR_LOG_H
#define OTRACE_ERROR_LOG_H

#include <cstdarg>

namespace otrace::errorlog {

// The number this process chose last for an error log, or 0 when the next
// log must first scan for a free number. 0 at load.
extern int errorLogNumber;

// Writes one error log: "Error:", the formatted message, "\n\nFunction
// trace:\n" and the drained trace, one line per entry.
void WriteErrorLogV(const char* format, va_list args) noexcept;
void WriteErrorLog(const char* format, ...) noexcept;

// Deletes the folder's ".txt" entries and makes the next log scan again.
void ClearErrorLogs() noexcept;

}  // namespace otrace::errorlog

#endif  // OTRACE_ERROR_LOG_H

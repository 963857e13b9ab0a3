// Numbered error log files in the folder "errorlogs".
#ifndef OTRACE_ERROR_LOG_H
#define OTRACE_ERROR_LOG_H

#include <cstdarg>
#include <cstddef>

#include "log_number.h"
#include "otrace.h"
#include "platform.h"

namespace otrace::errorlog {

// A formatted message up to this size is written without allocating; a
// longer one goes through a standard library stream, which allocates.
inline constexpr std::size_t kSafeMessageSize = OTRACE_SAFE_MESSAGE_SIZE;

// Writes one error log: "Error:", the formatted message, "\n\nFunction
// trace:\n" and the drained trace, one line per entry. Leaves the caller's
// error state as it was.
void WriteErrorLogV(const char* format, va_list args) noexcept;
void WriteErrorLog(const char* format, ...) noexcept;

// Deletes the folder's ".txt" entries and makes the next log scan again.
// Leaves the caller's error state as it was.
void ClearErrorLogs() noexcept;

// Deletes the ".txt" entries of an open log folder and resets the numbering.
void ClearFolder(const platform::LogFolder& folder) noexcept;

// Keeps the caller's errno (and last-error value) across a call.
class CallerErrorState {
 public:
  CallerErrorState() noexcept : saved_(platform::SaveErrorState()) {}
  ~CallerErrorState() { platform::RestoreErrorState(saved_); }
  CallerErrorState(const CallerErrorState&) = delete;
  CallerErrorState& operator=(const CallerErrorState&) = delete;
  const platform::ErrorState& saved() const noexcept { return saved_; }

 private:
  platform::ErrorState saved_;
};

}  // namespace otrace::errorlog

#endif  // OTRACE_ERROR_LOG_H

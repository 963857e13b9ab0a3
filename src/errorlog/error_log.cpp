#include "error_log.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "log_writer.h"
#include "platform.h"
#include "trace_ring.h"

namespace otrace::errorlog {

int errorLogNumber;

namespace {

// The scan that opens a process's numbering clears the folder when every
// number up to this one is taken.
constexpr int kHighestScannedNumber = 32;

// Numbers skipped because another writer holds them, per log. Bounds the
// work when a folder is crowded or full of planted names.
constexpr int kMaxCreateAttempts = 1000;

constexpr std::size_t kPathSize = 260;

void BuildLogPath(char (&path)[kPathSize], int number) noexcept {
  (void)std::snprintf(path, kPathSize, platform::kLogNameFormat, number);
}

// The first number whose file cannot be opened for reading, or one past the
// highest scanned number when all of them can.
int ScanForFreeNumber() noexcept {
  char path[kPathSize];
  int number = 1;
  for (; number <= kHighestScannedNumber; ++number) {
    BuildLogPath(path, number);
    if (!platform::CanOpenForReading(path)) break;
  }
  return number;
}

// False only when the numbering has run out of int.
bool ChooseNumber(int* number) noexcept {
  if (errorLogNumber > 0) {
    if (errorLogNumber == INT_MAX) return false;
    *number = errorLogNumber + 1;
    return true;
  }
  *number = ScanForFreeNumber();
  if (*number > kHighestScannedNumber) {
    ClearErrorLogs();
    *number = 1;
  }
  return true;
}

// Creates the log exclusively, moving past numbers that are already taken.
// Every number tried is used up, whether or not its file was created. The
// folder is made only when the create finds it missing, which saves a system
// call on every log once it exists.
bool CreateLog(int number, platform::NativeFile* file) noexcept {
  char path[kPathSize];
  for (int attempt = 1;; ++attempt, ++number) {
    errorLogNumber = number;
    BuildLogPath(path, number);
    platform::CreateResult result = platform::CreateExclusive(path, file);
    if (result == platform::CreateResult::kNoFolder) {
      platform::MakeFolder(platform::kLogFolder);
      result = platform::CreateExclusive(path, file);
    }
    if (result == platform::CreateResult::kCreated) return true;
    if (result != platform::CreateResult::kExists) return false;
    if (attempt == kMaxCreateAttempts || number == INT_MAX) return false;
  }
}

void PutLine(void* context, const char* text) noexcept {
  auto* writer = static_cast<LogWriter*>(context);
  Put(writer, text, std::strlen(text));
  Put(writer, "\n", 1);
}

template <std::size_t N>
void PutLiteral(LogWriter* writer, const char (&text)[N]) noexcept {
  Put(writer, text, N - 1);
}

}  // namespace

void WriteErrorLogV(const char* format, va_list args) noexcept {
  int number = 0;
  if (!ChooseNumber(&number)) return;
  platform::NativeFile file{};
  if (!CreateLog(number, &file)) return;

  LogWriter writer;
  writer.file = file;
  PutLiteral(&writer, "Error:");
  PutFormatted(&writer, format, args);
  PutLiteral(&writer, "\n\nFunction trace:\n");
  // Entries are emptied whether or not their lines reach the disk.
  trace::Drain(PutLine, &writer);
  Flush(&writer);
  platform::Close(file);
}

// Variadic on purpose: error logs are printf-style by contract.
void WriteErrorLog(const char* format, ...) noexcept {  // NOLINT(cert-dcl50-cpp)
  va_list args;
  va_start(args, format);
  WriteErrorLogV(format, args);
  va_end(args);
}

}  // namespace otrace::errorlog

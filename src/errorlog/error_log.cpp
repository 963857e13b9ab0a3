#include "error_log.h"

#include <atomic>
#include <climits>

#include "log_writer.h"
#include "trace_ring.h"

namespace otrace::errorlog {

namespace {

// The scan that opens a process's numbering clears the folder when every
// number up to this one is taken.
constexpr int kHighestScannedNumber = 32;

// Numbers skipped because another writer holds them, per log. Bounds the
// work when a folder is crowded or full of planted names.
constexpr int kMaxCreateAttempts = 1000;

// A log is built in this buffer and written with one write: "Error:", a
// message of the safe size, the heading and 64 full lines fit together.
constexpr std::size_t kSharedBufferSize = 24576;
static_assert(kSharedBufferSize >= sizeof "Error:" + kSafeMessageSize + sizeof "\n\nFunction trace:\n" +
                                       trace::kEntries * trace::kMaxLine,
              "a log of the safe size fits in one write");

// The buffer lives outside the stack, so that a log can be written from a
// signal handler on a small alternate stack. A call that finds it in use (a
// crash inside the library whose handler writes a log, or a second thread)
// builds its log in a smaller buffer on its own stack instead, in several
// writes when it must.
alignas(64) char sharedBuffer[kSharedBufferSize];
std::atomic_flag sharedBufferInUse = ATOMIC_FLAG_INIT;

constexpr std::size_t kStackBufferSize = sizeof "Error:" + kSafeMessageSize + 512;

// "errorlog", up to ten digits of an int and ".txt".
constexpr std::size_t kNameSize = 32;

// "errorlog%.5d.txt", built by hand: the standard formatter is not meant for
// signal handlers.
void BuildLogName(char (&name)[kNameSize], int number) noexcept {
  static constexpr char kPrefix[] = "errorlog";
  static constexpr char kSuffix[] = ".txt";
  char digits[16];
  int count = 0;
  for (unsigned value = static_cast<unsigned>(number); value != 0 || count < 5; value /= 10) {
    digits[count++] = static_cast<char>('0' + value % 10);
  }
  std::size_t at = 0;
  for (char c : kPrefix) {
    if (c != '\0') name[at++] = c;
  }
  while (count > 0) name[at++] = digits[--count];
  for (char c : kSuffix) name[at++] = c;
}

// The first number whose name is not a readable regular file, or one past
// the highest scanned number when all of them are.
int ScanForFreeNumber(const platform::LogFolder& folder) noexcept {
  char name[kNameSize];
  int number = 1;
  for (; number <= kHighestScannedNumber; ++number) {
    BuildLogName(name, number);
    if (!platform::IsTakenLogName(folder, name)) break;
  }
  return number;
}

// False only when the numbering has run out of int. A scan leaves the
// folder open for the create that follows; only the caller that owns the
// scan clears the folder.
bool ChooseNumber(platform::LogFolder* folder, int* number) noexcept {
  const NextNumber next = TakeNextNumber(number);
  if (next == NextNumber::kTaken) return true;
  if (next == NextNumber::kNone) return false;
  const bool owner = next == NextNumber::kScan;
  *number = 1;
  if (platform::OpenLogFolder(folder) == platform::FolderResult::kOpened) {
    *number = ScanForFreeNumber(*folder);
    if (*number > kHighestScannedNumber && owner) {
      ClearFolder(*folder);
      *number = 1;
    }
  }
  if (owner) SetNumber(*number);
  return true;
}

// The number after a taken one: the numbering's next, or, when another
// caller has restarted the numbering meanwhile, simply the one after it.
bool TakeNumberAfter(int* number) noexcept {
  int next = 0;
  switch (TakeNextNumber(&next)) {
    case NextNumber::kTaken:
      *number = next;
      return true;
    case NextNumber::kNone:
      return false;
    case NextNumber::kScan:
    case NextNumber::kScanAlongside:
      break;
  }
  if (*number == INT_MAX) return false;
  ++*number;
  return true;
}

// Creates the log exclusively, moving past numbers that are already taken.
// Every number tried is used up, whether or not its file was created. The
// folder is made only when the create finds it missing, which saves a system
// call on every log once it exists.
bool CreateLog(platform::LogFolder* folder, int number, platform::NativeFile* file) noexcept {
  char name[kNameSize];
  for (int attempt = 1;; ++attempt) {
    BuildLogName(name, number);
    platform::CreateResult result = platform::CreateLogFile(folder, name, file);
    if (result == platform::CreateResult::kNoFolder) {
      platform::CloseLogFolder(folder);
      platform::MakeLogFolder();
      result = platform::CreateLogFile(folder, name, file);
    }
    if (result == platform::CreateResult::kCreated) return true;
    if (result != platform::CreateResult::kExists) return false;
    if (attempt == kMaxCreateAttempts || !TakeNumberAfter(&number)) return false;
  }
}

// Entries are emptied whether or not their lines reach the disk. Where
// other threads keep breadcrumbs of their own, their sections follow.
void PutTrace(LogWriter* writer) noexcept {
  trace::DrainCursor cursor = trace::BeginDrain();
  for (;;) {
    if (writer->capacity - writer->used < trace::kMaxLine) Flush(writer);
    writer->used += trace::DrainLines(&cursor, writer->buffer + writer->used, writer->capacity - writer->used);
    if (cursor.left == 0) break;
  }
  for (trace::OthersCursor others = trace::BeginOthers(); !others.done;) {
    if (writer->capacity - writer->used < trace::kMaxOthersStep) Flush(writer);
    writer->used += trace::OtherLines(&others, writer->buffer + writer->used, writer->capacity - writer->used);
  }
}

void WriteLog(char* buffer, std::size_t capacity, const char* format, va_list args,
              const platform::ErrorState& caller) noexcept {
  platform::LogFolder folder{};
  int number = 0;
  platform::NativeFile file{};
  const bool created = ChooseNumber(&folder, &number) && CreateLog(&folder, number, &file);
  platform::CloseLogFolder(&folder);
  if (!created) return;

  LogWriter writer;
  writer.file = file;
  writer.buffer = buffer;
  writer.capacity = capacity;
  PutLiteral(&writer, "Error:");
  PutMessage(&writer, format, args, caller);
  PutLiteral(&writer, "\n\nFunction trace:\n");
  PutTrace(&writer);
  Flush(&writer);
  platform::Close(file);
}

// Out of line, so that its buffer takes stack only when it is used.
OTRACE_NOINLINE void WriteLogOnStack(const char* format, va_list args, const platform::ErrorState& caller) noexcept {
  char buffer[kStackBufferSize];
  WriteLog(buffer, sizeof buffer, format, args, caller);
}

}  // namespace

void WriteErrorLogV(const char* format, va_list args) noexcept {
  const CallerErrorState caller;
  if (sharedBufferInUse.test_and_set(std::memory_order_acquire)) {
    WriteLogOnStack(format, args, caller.saved());
    return;
  }
  WriteLog(sharedBuffer, sizeof sharedBuffer, format, args, caller.saved());
  sharedBufferInUse.clear(std::memory_order_release);
}

// Variadic on purpose: error logs are printf-style by contract.
void WriteErrorLog(const char* format, ...) noexcept {  // NOLINT(cert-dcl50-cpp)
  va_list args;
  va_start(args, format);
  WriteErrorLogV(format, args);
  va_end(args);
}

}  // namespace otrace::errorlog

// The numbering of a library with one caller at a time: a plain int.
#ifndef OTRACE_LOG_NUMBER_H
#define OTRACE_LOG_NUMBER_H

#include <climits>

namespace otrace::errorlog {

// The number this process chose last for an error log, or 0 when the next
// log must first scan for a free number. 0 at load.
extern int errorLogNumber;

enum class NextNumber {
  kTaken,          // *number is the one after the last, and is now the last
  kScan,           // the caller scans and sets the number it finds
  kScanAlongside,  // another caller is scanning: scan, but set nothing
  kNone,           // the numbering has run out of int
};

inline NextNumber TakeNextNumber(int* number) noexcept {
  if (errorLogNumber <= 0) return NextNumber::kScan;
  if (errorLogNumber == INT_MAX) return NextNumber::kNone;
  *number = ++errorLogNumber;
  return NextNumber::kTaken;
}

inline void SetNumber(int number) noexcept { errorLogNumber = number; }

inline void ResetNumbering() noexcept { errorLogNumber = 0; }

}  // namespace otrace::errorlog

#endif  // OTRACE_LOG_NUMBER_H

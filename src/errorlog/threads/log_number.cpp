/*
 * Holds the one process-wide number, starting at 0 so the first log scans.
 */
#include "log_number.h"

namespace otrace::errorlog {

std::atomic<int> errorLogNumber{0};

}  // namespace otrace::errorlog

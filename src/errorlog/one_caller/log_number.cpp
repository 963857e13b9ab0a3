#include "log_number.h"

namespace otrace::errorlog {

int errorLogNumber;

}  // namespace otrace::errorlog

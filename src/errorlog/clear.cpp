#include "error_log.h"
#include "platform.h"

namespace otrace::errorlog {

// Entries that cannot be deleted (a folder named "x.txt", a file in use) are
// skipped; the numbering restarts whatever happened.
void ClearErrorLogs() noexcept {
  platform::Listing listing{};
  if (platform::OpenListing(platform::kLogFolder, &listing)) {
    while (const char* name = platform::NextTxtName(&listing)) {
      (void)platform::DeleteListed(&listing, name);
    }
    platform::CloseListing(&listing);
  }
  errorLogNumber = 0;
}

}  // namespace otrace::errorlog

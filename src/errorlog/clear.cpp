#include "error_log.h"

namespace otrace::errorlog {

// Entries that cannot be deleted (a folder named "x.txt", a file in use) are
// skipped; the numbering restarts whatever happened.
void ClearFolder(const platform::LogFolder& folder) noexcept {
  platform::Listing listing{};
  if (platform::OpenListing(folder, &listing)) {
    while (const char* name = platform::NextTxtName(&listing)) {
      (void)platform::DeleteListed(folder, name);
    }
    platform::CloseListing(&listing);
  }
  ResetNumbering();
}

void ClearErrorLogs() noexcept {
  const CallerErrorState caller;
  platform::LogFolder folder{};
  if (platform::OpenLogFolder(&folder) == platform::FolderResult::kOpened) {
    ClearFolder(folder);
    platform::CloseLogFolder(&folder);
  }
  ResetNumbering();
}

}  // namespace otrace::errorlog

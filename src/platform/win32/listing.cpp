#include <cstring>

#include "paths.h"
#include "platform.h"

namespace otrace::platform {

namespace {

// The wildcard also matches an entry whose 8.3 short name ends in ".TXT",
// such as "notes.txt1"; only long names that really end in ".txt" (in any
// case, as Windows compares names) are handed on.
bool EndsInTxt(const char* name) noexcept {
  static constexpr char kSuffix[] = ".txt";
  constexpr std::size_t kSuffixLength = sizeof kSuffix - 1;
  const std::size_t length = std::strlen(name);
  if (length < kSuffixLength) return false;
  const char* tail = name + length - kSuffixLength;
  for (std::size_t i = 0; i < kSuffixLength; ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

}  // namespace

// A folder without any match lists as empty; an unreadable folder fails.
// The open folder cannot be swapped meanwhile, so its path names it.
bool OpenListing(const LogFolder&, Listing* listing) noexcept {
  char pattern[kFolderPathSize];
  if (!BuildFolderPath(pattern, "*.txt")) return false;
  listing->find = FindFirstFileA(pattern, &listing->entry);
  listing->pending = listing->find != INVALID_HANDLE_VALUE;
  return listing->pending || GetLastError() == ERROR_FILE_NOT_FOUND;
}

const char* NextTxtName(Listing* listing) noexcept {
  if (listing->find == INVALID_HANDLE_VALUE) return nullptr;
  for (;;) {
    if (!listing->pending && !FindNextFileA(listing->find, &listing->entry)) return nullptr;
    listing->pending = false;
    if (EndsInTxt(listing->entry.cFileName)) return listing->entry.cFileName;
  }
}

// A link or junction listed here is deleted itself, never what it points to.
bool DeleteListed(const LogFolder&, const char* name) noexcept {
  char path[kFolderPathSize];
  if (!BuildFolderPath(path, name)) return false;
  return DeleteFileA(path) != 0;
}

void CloseListing(Listing* listing) noexcept {
  if (listing->find != INVALID_HANDLE_VALUE) (void)FindClose(listing->find);
}

}  // namespace otrace::platform

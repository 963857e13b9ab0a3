#include <cstdio>
#include <cstring>

#include "platform.h"

namespace otrace::platform {

namespace {

// Deleting builds "folder\name" in a buffer of this size. A name that does
// not fit is skipped rather than cut, so it can never turn into another name.
constexpr std::size_t kDeletePathSize = 512;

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

// A folder without any match lists as empty; a missing or unreadable folder
// fails.
bool OpenListing(const char* folder, Listing* listing) noexcept {
  char pattern[MAX_PATH];
  const int length = std::snprintf(pattern, sizeof pattern, "%s\\*.txt", folder);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof pattern) return false;
  listing->folder = folder;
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

bool DeleteListed(Listing* listing, const char* name) noexcept {
  char path[kDeletePathSize];
  const int length = std::snprintf(path, sizeof path, "%s\\%s", listing->folder, name);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) return false;
  return DeleteFileA(path) != 0;
}

void CloseListing(Listing* listing) noexcept {
  if (listing->find != INVALID_HANDLE_VALUE) (void)FindClose(listing->find);
}

}  // namespace otrace::platform

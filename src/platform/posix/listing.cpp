#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform.h"

namespace otrace::platform {

namespace {

// The layout of the kernel's record for one folder entry, as getdents64
// fills it in; only the offsets of its fields are used.
struct RawEntry {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

bool EndsInTxt(const char* name) noexcept {
  static constexpr char kSuffix[] = ".txt";
  constexpr std::size_t kSuffixLength = sizeof kSuffix - 1;
  const std::size_t length = std::strlen(name);
  return length >= kSuffixLength && std::memcmp(name + length - kSuffixLength, kSuffix, kSuffixLength) == 0;
}

// False at the end of the folder or on a read error.
bool Refill(Listing* listing) noexcept {
  const long got = syscall(SYS_getdents64, listing->fd, listing->buffer, sizeof listing->buffer);
  if (got <= 0) return false;
  listing->next = 0;
  listing->end = static_cast<std::size_t>(got);
  return true;
}

}  // namespace

// Reads the open folder's own descriptor, which starts at the folder's first
// entry: a folder is listed once per opening.
bool OpenListing(const LogFolder& folder, Listing* listing) noexcept {
  listing->fd = folder.fd;
  listing->next = 0;
  listing->end = 0;
  return listing->fd >= 0;
}

// Matching is case-sensitive: every entry whose name ends in ".txt".
const char* NextTxtName(Listing* listing) noexcept {
  for (;;) {
    if (listing->next >= listing->end && !Refill(listing)) return nullptr;
    const char* entry = listing->buffer + listing->next;
    unsigned short length = 0;
    std::memcpy(&length, entry + offsetof(RawEntry, length), sizeof length);
    listing->next += length;
    const char* name = entry + offsetof(RawEntry, name);
    if (EndsInTxt(name)) return name;
  }
}

// Relative to the listed folder, so a name is never pasted into a path.
bool DeleteListed(const LogFolder& folder, const char* name) noexcept {
  return unlinkat(folder.fd, name, 0) == 0;
}

// The descriptor belongs to the folder, which the caller closes.
void CloseListing(Listing*) noexcept {}

}  // namespace otrace::platform

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform.h"

namespace otrace::platform {

void MakeFolder(const char* path) noexcept { (void)mkdir(path, 0777); }

bool CanOpenForReading(const char* path) noexcept {
  // O_NONBLOCK: a FIFO planted at a log's name must not hang the host.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  (void)close(fd);
  return true;
}

CreateResult CreateExclusive(const char* path, NativeFile* file) noexcept {
  // O_EXCL also refuses a symbolic link at the name, dangling or not.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    file->fd = fd;
    return CreateResult::kCreated;
  }
  if (errno == EEXIST) return CreateResult::kExists;
  if (errno == ENOENT) return CreateResult::kNoFolder;
  return CreateResult::kFailed;
}

bool WriteAll(NativeFile file, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t done = write(file.fd, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

// close() is not retried on EINTR: on Linux the descriptor is gone either way.
void Close(NativeFile file) noexcept { (void)close(file.fd); }

// opendir opens with O_DIRECTORY and O_CLOEXEC itself, two system calls
// fewer than open followed by fdopendir, which checks and re-sets the flags.
bool OpenListing(const char* folder, Listing* listing) noexcept {
  listing->dir = opendir(folder);
  return listing->dir != nullptr;
}

// Matching is case-sensitive: every entry whose name ends in ".txt".
const char* NextTxtName(Listing* listing) noexcept {
  static constexpr char kSuffix[] = ".txt";
  constexpr std::size_t kSuffixLength = sizeof kSuffix - 1;
  while (const dirent* entry = readdir(listing->dir)) {
    const std::size_t length = std::strlen(entry->d_name);
    if (length >= kSuffixLength &&
        std::memcmp(entry->d_name + length - kSuffixLength, kSuffix, kSuffixLength) == 0) {
      return entry->d_name;
    }
  }
  return nullptr;
}

// Relative to the listed folder, so a name is never pasted into a path.
bool DeleteListed(Listing* listing, const char* name) noexcept {
  return unlinkat(dirfd(listing->dir), name, 0) == 0;
}

void CloseListing(Listing* listing) noexcept { (void)closedir(listing->dir); }

}  // namespace otrace::platform

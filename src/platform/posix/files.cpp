#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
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

namespace {

// A symbolic link planted as the log folder must redirect neither a write nor
// a deletion into the folder it points to, so the folder itself is never
// followed; everything below it is reached relative to the open folder.
int OpenFolder(const char* path) noexcept {
  return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
}

CreateResult CreateResultFromErrno(int error) noexcept {
  if (error == EEXIST) return CreateResult::kExists;
  if (error == ENOENT) return CreateResult::kNoFolder;
  return CreateResult::kFailed;
}

// O_EXCL also refuses a symbolic link at the name, dangling or not.
CreateResult CreateIn(int folder, const char* name, NativeFile* file) noexcept {
  const int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return CreateResultFromErrno(errno);
  file->fd = fd;
  return CreateResult::kCreated;
}

}  // namespace

CreateResult CreateExclusive(const char* path, NativeFile* file) noexcept {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return CreateIn(AT_FDCWD, path, file);
  char folderPath[PATH_MAX];
  const auto length = static_cast<std::size_t>(slash - path);
  if (length >= sizeof folderPath) return CreateResult::kFailed;
  std::memcpy(folderPath, path, length);
  folderPath[length] = '\0';
  const int folder = OpenFolder(folderPath);
  if (folder < 0) return CreateResultFromErrno(errno);
  const CreateResult result = CreateIn(folder, slash + 1, file);
  (void)close(folder);
  return result;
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

bool OpenListing(const char* folder, Listing* listing) noexcept {
  const int fd = OpenFolder(folder);
  if (fd < 0) return false;
  listing->dir = fdopendir(fd);
  if (listing->dir != nullptr) return true;
  (void)close(fd);
  return false;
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

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
// a deletion into the folder it points to, so the folder is never followed.
int OpenFolder(const char* path) noexcept {
  return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
}

CreateResult CreateResultFromErrno(int error) noexcept {
  if (error == EEXIST) return CreateResult::kExists;
  if (error == ENOENT) return CreateResult::kNoFolder;
  return CreateResult::kFailed;
}

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC;
constexpr mode_t kCreateMode = 0666;

CreateResult Created(int fd, NativeFile* file) noexcept {
  if (fd < 0) return CreateResultFromErrno(errno);
  file->fd = fd;
  return CreateResult::kCreated;
}

// One system call that refuses a symbolic link anywhere on the path. Fails
// with ENOSYS where the kernel lacks it, or EPERM where a sandbox filters it.
int CreateWithoutLinks(const char* path) noexcept {
  open_how how{};
  how.flags = kCreateFlags;
  how.mode = kCreateMode;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

// The same with calls every kernel has: open the folder without following
// it, then create the file relative to it.
CreateResult CreateInUnlinkedFolder(const char* path, NativeFile* file) noexcept {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return Created(openat(AT_FDCWD, path, kCreateFlags, kCreateMode), file);
  char folderPath[PATH_MAX];
  const auto length = static_cast<std::size_t>(slash - path);
  if (length >= sizeof folderPath) return CreateResult::kFailed;
  std::memcpy(folderPath, path, length);
  folderPath[length] = '\0';
  const int folder = OpenFolder(folderPath);
  if (folder < 0) return CreateResultFromErrno(errno);
  const CreateResult result = Created(openat(folder, slash + 1, kCreateFlags, kCreateMode), file);
  (void)close(folder);
  return result;
}

}  // namespace

// O_EXCL refuses a symbolic link at the log's own name, dangling or not; the
// folder on the path must not be one either.
CreateResult CreateExclusive(const char* path, NativeFile* file) noexcept {
  const int fd = CreateWithoutLinks(path);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return Created(fd, file);
  return CreateInUnlinkedFolder(path, file);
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

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "platform.h"

namespace otrace::platform {

namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
constexpr mode_t kCreateMode = 0666;

// "errorlogs/" and the longest log name ("errorlog" and ten digits of an
// int, ".txt") with room to spare.
constexpr std::size_t kPathSize = 64;

CreateResult Created(int fd, NativeFile* file) noexcept {
  if (fd >= 0) {
    file->fd = fd;
    return CreateResult::kCreated;
  }
  if (errno == EEXIST) return CreateResult::kExists;
  if (errno == ENOENT) return CreateResult::kNoFolder;
  return CreateResult::kFailed;
}

// One system call that refuses a symbolic link anywhere on the path: the
// common case, a real folder, costs nothing more. Fails with ELOOP when the
// folder is a link, ENOSYS where the kernel lacks the call and EPERM where a
// sandbox filters it; the caller then opens the folder by its rules.
int CreateWithoutLinks(const char* name) noexcept {
  char path[kPathSize];
  const std::size_t folderLength = sizeof kLogFolder - 1;
  const std::size_t nameLength = std::strlen(name);
  if (folderLength + 1 + nameLength >= sizeof path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(path, kLogFolder, folderLength);
  path[folderLength] = kFolderSeparator;
  std::memcpy(path + folderLength + 1, name, nameLength + 1);
  open_how how{};
  how.flags = kCreateFlags;
  how.mode = kCreateMode;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

bool NeedsTheFolderOpened(int error) noexcept {
  return error == ELOOP || error == ENOSYS || error == EPERM || error == ENAMETOOLONG;
}

}  // namespace

CreateResult CreateLogFile(LogFolder* folder, const char* name, NativeFile* file) noexcept {
  if (!IsOpen(*folder)) {
    const int fd = CreateWithoutLinks(name);
    if (fd >= 0 || !NeedsTheFolderOpened(errno)) return Created(fd, file);
    const FolderResult opened = OpenLogFolder(folder);
    if (opened == FolderResult::kMissing) return CreateResult::kNoFolder;
    if (opened != FolderResult::kOpened) return CreateResult::kFailed;
  }
  return Created(openat(folder->fd, name, kCreateFlags, kCreateMode), file);
}

// A write that takes fewer bytes than asked has met a full disk or a file
// size limit; trying the rest would fail, or raise SIGXFSZ and end the host.
bool WriteAll(NativeFile file, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t done = write(file.fd, data, size);
    if (done < 0 && errno == EINTR) continue;
    return done >= 0 && static_cast<std::size_t>(done) == size;
  }
  return true;
}

// close() is not retried on EINTR: on Linux the descriptor is gone either way.
void Close(NativeFile file) noexcept { (void)close(file.fd); }

}  // namespace otrace::platform

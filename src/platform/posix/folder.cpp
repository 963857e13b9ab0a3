#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"

namespace otrace::platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC;

// A link whose target is longer than this is refused: its text is read onto
// the stack.
constexpr std::size_t kLinkTargetSize = 1024;

// A link that the process's own user or root owns was put there by someone
// who could have put the folder there, so it is followed, the rule Linux
// applies to links in sticky folders. The target is read from the very link
// whose owner was checked, so a link swapped in meanwhile is never followed.
FolderResult OpenOwnedLink(LogFolder* folder) noexcept {
  const int link = open(kLogFolder, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (link < 0) return errno == ENOENT ? FolderResult::kMissing : FolderResult::kRefused;
  struct stat info {};
  char target[kLinkTargetSize];
  ssize_t length = -1;
  if (fstat(link, &info) == 0 && S_ISLNK(info.st_mode) && (info.st_uid == geteuid() || info.st_uid == 0)) {
    length = readlinkat(link, "", target, sizeof target);
  }
  (void)close(link);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return FolderResult::kRefused;
  target[length] = '\0';
  // A relative target is relative to the link's folder: the working directory.
  folder->fd = openat(AT_FDCWD, target, kFolderFlags);
  return folder->fd >= 0 ? FolderResult::kOpened : FolderResult::kRefused;
}

}  // namespace

FolderResult OpenLogFolder(LogFolder* folder) noexcept {
  folder->fd = open(kLogFolder, kFolderFlags | O_NOFOLLOW);
  if (folder->fd >= 0) return FolderResult::kOpened;
  if (errno == ENOENT) return FolderResult::kMissing;
  // O_NOFOLLOW with O_DIRECTORY reports a link as ENOTDIR (ELOOP on some
  // kernels); a plain file gives ENOTDIR too and is refused by the check.
  if (errno != ENOTDIR && errno != ELOOP) return FolderResult::kRefused;
  return OpenOwnedLink(folder);
}

bool IsOpen(const LogFolder& folder) noexcept { return folder.fd >= 0; }

void CloseLogFolder(LogFolder* folder) noexcept {
  if (folder->fd < 0) return;
  (void)close(folder->fd);
  folder->fd = -1;
}

void MakeLogFolder() noexcept { (void)mkdir(kLogFolder, 0777); }

// Looked at, never opened: opening would follow a link planted at the name
// (into a file system that never answers, or onto a private file whose
// existence the result would betray) and would open a device with the host's
// rights.
//
// Where the permission check itself is refused (a sandbox that filters the
// newer faccessat2 system call answers EPERM), the regular file counts as
// taken: the check cannot say it is unreadable.
bool IsTakenLogName(const LogFolder& folder, const char* name) noexcept {
  struct stat info {};
  if (fstatat(folder.fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return false;
  return faccessat(folder.fd, name, R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 || errno == EPERM ||
         errno == ENOSYS;
}

}  // namespace otrace::platform

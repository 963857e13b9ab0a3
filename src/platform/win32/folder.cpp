#include "paths.h"
#include "platform.h"

namespace otrace::platform {

namespace {

bool IsPlainFolder(DWORD attributes) noexcept {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Asked of the open handle and of the name: once the handle is open the
// name cannot change what it refers to, and some file systems (Wine's view
// of a Unix symbolic link) tell a link apart only by its name.
bool IsPlainFolder(HANDLE handle) noexcept {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  return IsPlainFolder(info.dwFileAttributes) && IsPlainFolder(GetFileAttributesA(kLogFolder));
}

}  // namespace

// A junction, a symbolic link or any other reparse point at the folder's name
// is refused: it could send logs, and deletions, anywhere. The folder is
// opened as itself (FILE_FLAG_OPEN_REPARSE_POINT) to tell.
FolderResult OpenLogFolder(LogFolder* folder) noexcept {
  const HANDLE handle =
      CreateFileA(kLogFolder, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FolderResult::kMissing
                                                                           : FolderResult::kRefused;
  }
  if (!IsPlainFolder(handle)) {
    (void)CloseHandle(handle);
    return FolderResult::kRefused;
  }
  folder->handle = handle;
  return FolderResult::kOpened;
}

bool IsOpen(const LogFolder& folder) noexcept { return folder.handle != INVALID_HANDLE_VALUE; }

void CloseLogFolder(LogFolder* folder) noexcept {
  if (folder->handle == INVALID_HANDLE_VALUE) return;
  (void)CloseHandle(folder->handle);
  folder->handle = INVALID_HANDLE_VALUE;
}

void MakeLogFolder() noexcept { (void)CreateDirectoryA(kLogFolder, nullptr); }

// Opened for reading, sharing everything, as itself rather than through a
// link: a log that another program holds open still counts as taken, and a
// link or a folder counts as free. The exclusive create then finds such a
// name taken.
bool IsTakenLogName(const LogFolder&, const char* name) noexcept {
  char path[kFolderPathSize];
  if (!BuildFolderPath(path, name)) return false;
  const HANDLE handle =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool regular = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
                       (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  (void)CloseHandle(handle);
  return regular;
}

}  // namespace otrace::platform

#include "paths.h"
#include "platform.h"

namespace otrace::platform {

namespace {

// Files are written in text mode: every "\n" goes out as "\r\n". Text is
// translated through this much stack, so a log of ordinary size still reaches
// the disk in one write.
constexpr std::size_t kTranslateSize = 8192;

// False on a failure and on a short write.
bool WriteRaw(HANDLE handle, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const DWORD piece = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!WriteFile(handle, data, piece, &done, nullptr) || done != piece) return false;
    data += done;
    size -= done;
  }
  return true;
}

CreateResult CreateResultFromError(DWORD error) noexcept {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return CreateResult::kExists;
    case ERROR_PATH_NOT_FOUND:
      return CreateResult::kNoFolder;
    default:
      return CreateResult::kFailed;
  }
}

}  // namespace

// The folder is held open (see LogFolder) while the file is created by its
// path. CREATE_NEW never opens an existing entry, a reparse point included.
// Readers may look at the log while it is written; nobody may write or
// delete it.
CreateResult CreateLogFile(LogFolder* folder, const char* name, NativeFile* file) noexcept {
  if (!IsOpen(*folder)) {
    const FolderResult opened = OpenLogFolder(folder);
    if (opened == FolderResult::kMissing) return CreateResult::kNoFolder;
    if (opened != FolderResult::kOpened) return CreateResult::kFailed;
  }
  char path[kFolderPathSize];
  if (!BuildFolderPath(path, name)) return CreateResult::kFailed;
  const HANDLE handle =
      CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return CreateResultFromError(GetLastError());
  file->handle = handle;
  return CreateResult::kCreated;
}

// A "\r" already in data stays, as the C runtime's text mode leaves it:
// "\r\n" goes out as "\r\r\n".
bool WriteAll(NativeFile file, const char* data, std::size_t size) noexcept {
  char translated[kTranslateSize];
  std::size_t used = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (used > kTranslateSize - 2) {
      if (!WriteRaw(file.handle, translated, used)) return false;
      used = 0;
    }
    if (data[i] == '\n') translated[used++] = '\r';
    translated[used++] = data[i];
  }
  return WriteRaw(file.handle, translated, used);
}

void Close(NativeFile file) noexcept { (void)CloseHandle(file.handle); }

}  // namespace otrace::platform

#include "platform.h"

namespace otrace::platform {

namespace {

// Files are written in text mode: every "\n" goes out as "\r\n". Text is
// translated through this much stack, so a log of ordinary size still reaches
// the disk in one write.
constexpr std::size_t kTranslateSize = 8192;

bool WriteRaw(HANDLE handle, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const DWORD piece = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!WriteFile(handle, data, piece, &done, nullptr) || done == 0) return false;
    data += done;
    size -= done;
  }
  return true;
}

}  // namespace

void MakeFolder(const char* path) noexcept { (void)CreateDirectoryA(path, nullptr); }

// Sharing everything: a log that another program holds open still counts as
// taken. A folder cannot be opened this way and so counts as free; the
// exclusive create then finds it taken.
bool CanOpenForReading(const char* path) noexcept {
  const HANDLE handle =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  (void)CloseHandle(handle);
  return true;
}

// CREATE_NEW never opens an existing entry, a reparse point included. Readers
// may look at the log while it is written; nobody may write or delete it.
CreateResult CreateExclusive(const char* path, NativeFile* file) noexcept {
  const HANDLE handle =
      CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    file->handle = handle;
    return CreateResult::kCreated;
  }
  switch (GetLastError()) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return CreateResult::kExists;
    case ERROR_PATH_NOT_FOUND:
      return CreateResult::kNoFolder;
    default:
      return CreateResult::kFailed;
  }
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

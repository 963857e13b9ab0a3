// The seam between the library and the operating system. Feature code calls
// only these functions; each platform implements them in a folder of its own,
// and the build picks the folder. The per-platform header "platform_native.h"
// supplies the handle types, the folder and line-end texts, the saved error
// state and the inline counter read.
//
// Everything here except FormatToSink is async-signal-safe: no allocation,
// no lock, no stdio, and at most a few hundred bytes of stack per call
// beyond what the Listing and the caller's buffers hold.
#ifndef OTRACE_PLATFORM_H
#define OTRACE_PLATFORM_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform_native.h"

namespace otrace::platform {

// Performance counter: a monotonic 64-bit tick count and its fixed frequency
// in ticks per second (0 when the platform has no such counter).
std::uint64_t CounterFrequency() noexcept;
// std::uint64_t CounterNow() noexcept;  -- inline, in platform_native.h

// The caller's error state (errno, and the last-error value where the
// platform has one), kept across a call into the library:
//   ErrorState SaveErrorState() noexcept;
//   void RestoreErrorState(const ErrorState&) noexcept;  -- in platform_native.h

// The error-log folder, "errorlogs" below the working directory, opened for
// the length of one operation so that every name is looked up in the same
// folder, whatever is renamed or swapped in meanwhile. A LogFolder starts
// closed ({} is closed); OpenLogFolder opens it and CloseLogFolder closes it
// again (closing a closed one does nothing).
enum class FolderResult {
  kOpened,
  kMissing,  // no entry of that name: the folder may be created
  kRefused,  // something that is not a usable folder: a file, a link that
             // may not be followed, or a folder that cannot be opened
};
FolderResult OpenLogFolder(LogFolder* folder) noexcept;
bool IsOpen(const LogFolder& folder) noexcept;
void CloseLogFolder(LogFolder* folder) noexcept;

// Creates the folder. Failure (it exists, no permission) is fine.
void MakeLogFolder() noexcept;

// True when `name` in the open folder is a regular file that this process
// may read: a number the scan counts as taken. Nothing is opened, and a
// link, a folder or a special file counts as free.
bool IsTakenLogName(const LogFolder& folder, const char* name) noexcept;

enum class CreateResult {
  kCreated,   // *file is open for writing and must be closed
  kExists,    // the name is taken (by anything, a symbolic link included)
  kNoFolder,  // the folder is missing
  kFailed,    // any other failure, a folder that may not be used included
};

// Creates `name` new for writing in the log folder; never opens, truncates or
// follows an existing entry of that name. An open folder is used as it is; a
// closed one is looked up from the working directory, and may be left open
// for the next attempt (the caller closes it).
CreateResult CreateLogFile(LogFolder* folder, const char* name, NativeFile* file) noexcept;

// Writes all of data, or as much as the file takes. False on any failure,
// and on a short write (a full disk or a file-size limit): the bytes written
// stay, and nothing more is tried, so that a limit is never written past.
bool WriteAll(NativeFile file, const char* data, std::size_t size) noexcept;

void Close(NativeFile file) noexcept;

// Formats format/args by the printf rules through a standard library stream
// whose output is handed to sink in pieces. This is the one call here that
// allocates (the stream), so it serves only messages too long for the
// writer's buffer. False, with nothing handed over, when the stream cannot
// be set up (for instance, out of memory).
using Sink = void (*)(void* context, const char* data, std::size_t size) noexcept;
bool FormatToSink(Sink sink, void* context, const char* format, va_list args) noexcept;

// Listing of the open folder. OpenListing returns false when the folder
// cannot be read. NextTxtName returns the next entry whose name ends in
// ".txt" by the platform's rules, or nullptr at the end; the name stays
// valid until the next call. DeleteListed deletes an entry of the folder by
// its bare name; false on failure.
bool OpenListing(const LogFolder& folder, Listing* listing) noexcept;
const char* NextTxtName(Listing* listing) noexcept;
bool DeleteListed(const LogFolder& folder, const char* name) noexcept;
void CloseListing(Listing* listing) noexcept;

}  // namespace otrace::platform

#endif  // OTRACE_PLATFORM_H

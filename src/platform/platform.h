// The seam between the library and the operating system. Feature code calls
// only these functions; each platform implements them in a folder of its own,
// and the build picks the folder. The per-platform header "platform_native.h"
// supplies the handle types, the path texts and the inline counter read.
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

// Creates the error-log folder. Failure (it exists, no permission) is fine.
void MakeFolder(const char* path) noexcept;

// True when the file can be opened for reading. Used to find a free number;
// a file that cannot be opened counts as free.
bool CanOpenForReading(const char* path) noexcept;

enum class CreateResult {
  kCreated,   // *file is open for writing and must be closed
  kExists,    // the name is taken (by anything, a symbolic link included)
  kNoFolder,  // the folder on the path is missing
  kFailed,    // any other failure
};

// Creates a new file for writing; never opens, truncates or follows an
// existing entry of that name.
CreateResult CreateExclusive(const char* path, NativeFile* file) noexcept;

// Writes all of data. False on any failure, after which part of data may
// have been written.
bool WriteAll(NativeFile file, const char* data, std::size_t size) noexcept;

void Close(NativeFile file) noexcept;

// Formats format/args by the printf rules through a standard library stream
// whose output is handed to sink in pieces. False, with nothing handed over,
// when the stream cannot be set up (for instance, out of memory).
using Sink = void (*)(void* context, const char* data, std::size_t size) noexcept;
bool FormatToSink(Sink sink, void* context, const char* format, va_list args) noexcept;

// Folder listing. OpenListing returns false when the folder cannot be read.
// NextTxtName returns the next entry whose name matches "*.txt" by the
// platform's rules, or nullptr at the end. DeleteListed deletes an entry of
// the listed folder by its bare name; false on failure.
bool OpenListing(const char* folder, Listing* listing) noexcept;
const char* NextTxtName(Listing* listing) noexcept;
bool DeleteListed(Listing* listing, const char* name) noexcept;
void CloseListing(Listing* listing) noexcept;

}  // namespace otrace::platform

#endif  // OTRACE_PLATFORM_H

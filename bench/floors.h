// The floor of each job: the least work that does the same thing, written
// inline in the benchmark so that nothing but the job itself is timed.
#ifndef OTRACE_BENCH_FLOORS_H
#define OTRACE_BENCH_FLOORS_H

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace otrace_bench {

// A 64 x 256 ring with the same bounded copy as a breadcrumb: at most 255
// bytes of name and text together, then a NUL.
struct FloorRing {
  char entries[64][256];
  int next;

  void Record(const char* name, const char* text) noexcept {
    char* entry = entries[next];
    std::size_t length = strnlen(name, 255);
    std::memcpy(entry, name, length);
    if (text != nullptr) {
      const std::size_t extra = strnlen(text, 255 - length);
      std::memcpy(entry + length, text, extra);
      length += extra;
    }
    entry[length] = '\0';
    next = (next + 1) % 64;
  }
};

inline timespec ReadMonotonic() noexcept {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// Two clock reads, the comparison, and the breadcrumb when in the limit.
inline void FloorTimedEnd(FloorRing& ring, const char* name, long long limitNs) noexcept {
  const timespec start = ReadMonotonic();
  const timespec end = ReadMonotonic();
  const long long elapsed =
      (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  if (elapsed <= limitNs) ring.Record(name, nullptr);
}

// The floor's log files lie in the library's own folder, beside its logs,
// under a name of the same length that the library never takes.
inline std::string FloorLogPath(int number) {
  char path[64];
  std::snprintf(path, sizeof path, "errorlogs/floorlog%.5d.txt", number);
  return path;
}

// One log file: exclusive create, one write of the finished bytes, close.
inline void FloorWriteLog(const char* path, const std::string& bytes) noexcept {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!write(fd, bytes.data(), bytes.size());
  (void)close(fd);
}

// Deletes every entry of a folder but "." and "..".
inline void FloorClear(const char* folder) noexcept {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    (void)unlinkat(dirfd(dir), name, 0);
  }
  (void)closedir(dir);
}

}  // namespace otrace_bench

#endif  // OTRACE_BENCH_FLOORS_H

// The fixture's file helpers that are the same on every platform.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "fixture.h"

namespace otrace_test {

namespace fs = std::filesystem;

std::string LogName(int number) {
  char name[64];
  // At least five digits: 1 gives errorlog00001.txt, while 123456 keeps all six.
  std::snprintf(name, sizeof name, "errorlogs/errorlog%.5d.txt", number);
  return name;
}

bool Exists(const std::string& path) {
  std::error_code error;
  // A failure other than absence gives another type, so a path that cannot be examined counts as
  // existing.
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

void MakeFolder(const std::string& path) {
  std::error_code ignored;
  fs::create_directory(path, ignored);
}

void RemoveFile(const std::string& path) {
  std::error_code error;
  // remove() returns false without an error for a missing file, so that fails the test too. The
  // assertion leaves only this function; the caller goes on.
  ASSERT_TRUE(fs::remove(path, error)) << path << ": " << error.message();
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  // A missing folder sets error and skips the loop; a failure midway keeps the names read so far.
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, and tests compare the result with fixed lists.
  std::sort(names.begin(), names.end());
  return names;
}

void MakeLogs(const std::vector<int>& numbers) {
  MakeFolder("errorlogs");
  for (int number : numbers) WriteFile(LogName(number), "old " + std::to_string(number));
}

std::string ExpectedLog(const std::string& message, const std::vector<std::string>& newestFirst) {
  std::string log = "Error:" + message + "\n\nFunction trace:\n";
  for (const std::string& entry : newestFirst) log += entry + "\n";
  return log;
}

}  // namespace otrace_test

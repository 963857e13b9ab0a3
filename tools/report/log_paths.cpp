#include "log_paths.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace otrace_report {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "errorlog";
constexpr std::string_view kSuffix = ".txt";

std::string Digits(const std::string& name) { return name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()); }

}  // namespace

bool IsLogName(const std::string& name) {
  if (name.size() < kPrefix.size() + 5 + kSuffix.size()) return false;
  if (name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  if (name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return false;
  const std::string digits = Digits(name);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

bool FindLogs(const std::string& argument, std::vector<LogPath>& logs, std::string& why) {
  std::error_code error;
  const fs::path given(argument);
  const auto status = fs::status(given, error);
  if (error) {
    why = error.message();
    return false;
  }
  if (!fs::is_directory(status)) {
    const std::string folder = given.has_parent_path() ? given.parent_path().string() : std::string(".");
    logs.push_back({argument, folder, given.filename().string()});
    return true;
  }
  fs::path folder = given / "errorlogs";
  if (!fs::is_directory(folder, error)) folder = given;
  std::vector<LogPath> found;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    std::error_code file_error;
    if (IsLogName(name) && entry->is_regular_file(file_error)) found.push_back({entry->path().string(), folder.string(), name});
  }
  if (error) {
    why = folder.string() + ": " + error.message();
    return false;
  }
  // By number: errorlog100000.txt comes after errorlog99999.txt.
  std::sort(found.begin(), found.end(), [](const LogPath& a, const LogPath& b) {
    const std::string x = Digits(a.name);
    const std::string y = Digits(b.name);
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
  logs.insert(logs.end(), found.begin(), found.end());
  return true;
}

}  // namespace otrace_report

// Test fixture: every test runs in a fresh scratch folder against a freshly
// loaded copy of the library, so it starts from the values at load.
#ifndef OTRACE_TESTS_FIXTURE_H
#define OTRACE_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "otrace.h"

namespace otrace_test {

// The library loaded afresh (dlopen, or LoadLibraryA on Windows), with its
// five entry points.
class Library {
 public:
  Library();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  void Load();
  void Unload();
  bool Loaded() const { return handle_ != nullptr; }

  decltype(&::OLogFunctionTrace) LogFunctionTrace = nullptr;
  decltype(&::OStartFunctionTimer) StartFunctionTimer = nullptr;
  decltype(&::OLogFunctionTraceMaxTime) LogFunctionTraceMaxTime = nullptr;
  decltype(&::OErrr) Errr = nullptr;
  decltype(&::OClearErrorLog) ClearErrorLog = nullptr;

 private:
  void* handle_ = nullptr;
};

// A temporary folder that is the working directory while it lives.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

// True while any copy of the library is still mapped into the process.
bool LibraryIsMapped();

// The text of a file, with the platform's text line ends read back as "\n".
std::string ReadFile(const std::string& path);

// Portable helpers (fixture_files.cpp).
std::string LogName(int number);  // "errorlogs/errorlog00001.txt"
bool Exists(const std::string& path);  // a dangling symbolic link exists too
void WriteFile(const std::string& path, const std::string& content);
void MakeFolder(const std::string& path);
void RemoveFile(const std::string& path);
// Names in a folder, sorted; empty when the folder is missing.
std::vector<std::string> ListFolder(const std::string& path);
// Creates log files with the given numbers, each holding "old <n>".
void MakeLogs(const std::vector<int>& numbers);
// The bytes an error log holds for a message and entries, newest first.
std::string ExpectedLog(const std::string& message, const std::vector<std::string>& newestFirst);

class OtraceTest : public ::testing::Test {
 protected:
  ScratchFolder scratch_;  // first: the library loads inside it
  Library lib_;
};

}  // namespace otrace_test

#endif  // OTRACE_TESTS_FIXTURE_H

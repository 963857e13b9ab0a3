#include "fixture.h"

#include <dirent.h>
#include <dlfcn.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace otrace_test {

namespace {

template <typename T>
void Resolve(void* handle, const char* name, T* target) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
  *target = reinterpret_cast<T>(symbol);
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

Library::Library() { Load(); }

Library::~Library() { Unload(); }

void Library::Load() {
  handle_ = dlopen(OTRACE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(dlerror());
  Resolve(handle_, "OLogFunctionTrace", &LogFunctionTrace);
  Resolve(handle_, "OStartFunctionTimer", &StartFunctionTimer);
  Resolve(handle_, "OLogFunctionTraceMaxTime", &LogFunctionTraceMaxTime);
  Resolve(handle_, "OErrr", &Errr);
  Resolve(handle_, "OClearErrorLog", &ClearErrorLog);
}

void Library::Unload() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

ScratchFolder::ScratchFolder() {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) throw std::runtime_error("getcwd");
  previous_ = cwd;
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/otrace-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = buffer.data();
  if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir");
}

ScratchFolder::~ScratchFolder() {
  if (chdir(previous_.c_str()) != 0) return;
  (void)nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string LogName(int number) {
  char name[64];
  snprintf(name, sizeof name, "errorlogs/errorlog%.5d.txt", number);
  return name;
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

void MakeFolder(const std::string& path) { mkdir(path.c_str(), 0777); }

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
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

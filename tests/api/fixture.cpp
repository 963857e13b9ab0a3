/*
 * Opens the library under test with dlopen, binds its entry points by name, and gives each test a
 * temporary working directory. Load keeps the handle that Unload closes, and LibraryIsMapped asks
 * the loader whether a copy is left. The scratch folder saves the old directory before entering
 * the new one, and returns there before deleting the tree.
 */
#include "fixture.h"

#include <dlfcn.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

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
  // The null handle makes a second Unload do nothing, such as the destructor's after a test's own
  // call.
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

ScratchFolder::ScratchFolder() {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) throw std::runtime_error("getcwd");
  previous_ = cwd;
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/otrace-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = buffer.data();
  if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir");
}

ScratchFolder::~ScratchFolder() {
  // FTW_DEPTH below visits contents before their folder, since remove() fails on a folder that is
  // not empty.
  if (chdir(previous_.c_str()) != 0) return;
  (void)nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool LibraryIsMapped() {
  // RTLD_NOLOAD loads nothing, but success adds a reference; unless dlclose gives it back, this
  // check would keep the library mapped.
  void* handle = dlopen(OTRACE_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace otrace_test

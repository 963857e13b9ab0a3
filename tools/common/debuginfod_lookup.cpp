#include "debuginfod_lookup.h"

#include <elfutils/debuginfod.h>
#include <unistd.h>

#include <cstdlib>

namespace otrace_tools {

DebuginfodLookup::~DebuginfodLookup() {
  if (client_ != nullptr) debuginfod_end(client_);
}

bool DebuginfodLookup::Configured() {
  const char* urls = std::getenv("DEBUGINFOD_URLS");
  return urls != nullptr && urls[0] != '\0';
}

std::optional<std::string> DebuginfodLookup::FindDebugInfo(const std::string& build_id) {
  if (!Configured()) return std::nullopt;
  if (client_ == nullptr) client_ = debuginfod_begin();
  if (client_ == nullptr) return std::nullopt;
  char* path = nullptr;
  // A length of 0 says the id is given as hex text.
  const int fd = debuginfod_find_debuginfo(client_, reinterpret_cast<const unsigned char*>(build_id.c_str()), 0, &path);
  if (fd < 0) return std::nullopt;
  (void)close(fd);
  if (path == nullptr) return std::nullopt;
  std::string found(path);
  std::free(path);
  return found;
}

}  // namespace otrace_tools

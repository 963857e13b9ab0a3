// Debug files from the debuginfod servers that DEBUGINFOD_URLS names,
// through elfutils' client (which keeps its own cache).
#ifndef OTRACE_TOOLS_DEBUGINFOD_LOOKUP_H
#define OTRACE_TOOLS_DEBUGINFOD_LOOKUP_H

#include <optional>
#include <string>

struct debuginfod_client;

namespace otrace_tools {

class DebuginfodLookup {
 public:
  DebuginfodLookup() = default;
  DebuginfodLookup(const DebuginfodLookup&) = delete;
  DebuginfodLookup& operator=(const DebuginfodLookup&) = delete;
  ~DebuginfodLookup();

  // True when DEBUGINFOD_URLS names a server.
  static bool Configured();

  // The path of the cached debug file for the build id (lower-case hex).
  std::optional<std::string> FindDebugInfo(const std::string& build_id);

 private:
  debuginfod_client* client_ = nullptr;
};

}  // namespace otrace_tools

#endif

// Where a module's debug information is: the file at the logged path when it
// is the build that crashed, a build-id folder, or a debuginfod server.
#ifndef OTRACE_SYMBOLIZE_DEBUG_FILES_H
#define OTRACE_SYMBOLIZE_DEBUG_FILES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "debuginfod_lookup.h"
#include "log_text.h"

namespace otrace_symbolize {

// The file to read a module's debug information from, and what turns a
// logged offset into the address that debug information uses: 0 for ELF
// (the log's offsets are already link-time addresses), the image base for
// PE (the log's offsets are from where the module was loaded).
struct DebugSource {
  std::string file;
  std::uint64_t image_base = 0;
};

// A source, or why there is none, in words.
struct Resolution {
  std::optional<DebugSource> source;
  std::string why_not;
};

class DebugFileFinder {
 public:
  // Build-id folders are searched in the order given, then /usr/lib/debug.
  DebugFileFinder(std::vector<std::string> debug_dirs, std::vector<PathMap> path_maps);

  Resolution Find(const std::string& module, const std::optional<ModuleIdentity>& logged);

 private:
  std::optional<std::string> FindByBuildId(const std::string& build_id, std::string& why_not);

  std::vector<std::string> debug_dirs_;
  std::vector<PathMap> path_maps_;
  DebuginfodLookup debuginfod_;
};

}  // namespace otrace_symbolize

#endif

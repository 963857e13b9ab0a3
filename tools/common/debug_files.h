// Where a module's debug information is: the file at the logged path when it
// is the build that crashed, a build-id folder, or a debuginfod server.
#ifndef OTRACE_TOOLS_DEBUG_FILES_H
#define OTRACE_TOOLS_DEBUG_FILES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "debuginfod_lookup.h"
#include "log_text.h"

namespace otrace_tools {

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
  // The source is the module file itself, without debug information: only
  // the names of its symbol table are known (why_not says where else it was
  // looked for).
  bool symbols_only = false;
};

// What a module file says about itself: whether it holds DWARF, its image
// base (PE), and the identities the logs name builds by.
struct FileFacts {
  bool has_dwarf = false;
  std::uint64_t image_base = 0;
  std::vector<ModuleIdentity> identities;

  std::optional<std::string> Identity(IdentityKind kind) const;
  // A file without an identity of the logged kind is not the logged build.
  bool Is(const ModuleIdentity& logged) const;
};

// Nothing for a file that is missing or neither ELF nor PE.
std::optional<FileFacts> ReadFileFacts(const std::string& path);

class DebugFileFinder {
 public:
  // Build-id folders are searched in the order given, then /usr/lib/debug.
  DebugFileFinder(std::vector<std::string> debug_dirs, std::vector<PathMap> path_maps);

  Resolution Find(const std::string& module, const std::optional<ModuleIdentity>& logged);

  // The local path of a logged module path, through the --path-map maps.
  std::optional<std::string> LocalPath(const std::string& module) const { return MapPath(module, path_maps_); }

 private:
  std::optional<std::string> FindByBuildId(const std::string& build_id, std::string& why_not);

  std::vector<std::string> debug_dirs_;
  std::vector<PathMap> path_maps_;
  DebuginfodLookup debuginfod_;
};

}  // namespace otrace_tools

#endif

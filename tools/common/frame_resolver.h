// A frame line's source places, with each module's debug information found
// once and kept for every later frame and log.
#ifndef OTRACE_TOOLS_FRAME_RESOLVER_H
#define OTRACE_TOOLS_FRAME_RESOLVER_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "debug_files.h"
#include "describe.h"
#include "log_text.h"

namespace otrace_tools {

class FrameResolver {
 public:
  // Build-id folders are searched in the order given, then /usr/lib/debug.
  FrameResolver(std::vector<std::string> debug_dirs, std::vector<PathMap> path_maps);

  struct Lookup {
    // Empty when the frame lies in no module or its module's debug
    // information was found nowhere.
    Description description;
    // Why a module's debug information was found nowhere, the first time
    // that module is asked for.
    std::optional<std::string> missing;
    // The frame's module was read without debug information, from its
    // symbol table alone: no file and line, and a function only where the
    // table names one.
    bool symbols_only = false;
  };
  // Looks the frame up at its own address for frame #0 and interrupted
  // frames, one byte back for return addresses.
  Lookup Resolve(const FrameLine& frame, const ModuleIdentities& identities);

  // The facts of a logged module's file at its local path.
  std::optional<FileFacts> LocalFacts(const std::string& module) const;

 private:
  DebugFileFinder finder_;
  Describer describer_;
  std::map<std::string, Resolution> resolutions_;
};

}  // namespace otrace_tools

#endif

#include "frame_resolver.h"

#include <utility>

namespace otrace_tools {

FrameResolver::FrameResolver(std::vector<std::string> debug_dirs, std::vector<PathMap> path_maps)
    : finder_(std::move(debug_dirs), std::move(path_maps)) {}

FrameResolver::Lookup FrameResolver::Resolve(const FrameLine& frame, const ModuleIdentities& identities) {
  Lookup lookup;
  if (!frame.InModule()) return lookup;
  const auto identity = identities.Find(frame.module);
  const std::string key = frame.module + '\n' + (identity ? identity->value : std::string());
  auto known = resolutions_.find(key);
  if (known == resolutions_.end()) {
    known = resolutions_.emplace(key, finder_.Find(frame.module, identity)).first;
    if (!known->second.source) lookup.missing = known->second.why_not;
  }
  if (!known->second.source) return lookup;
  const DebugSource& source = *known->second.source;
  lookup.symbols_only = known->second.symbols_only;
  lookup.description = describer_.Describe(source.file, source.image_base + frame.LookupOffset());
  return lookup;
}

std::optional<FileFacts> FrameResolver::LocalFacts(const std::string& module) const {
  const auto path = finder_.LocalPath(module);
  if (!path) return std::nullopt;
  return ReadFileFacts(*path);
}

}  // namespace otrace_tools

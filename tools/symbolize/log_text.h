// What otrace-symbolize reads in a crash log: the frame lines, the module
// identity lines, and the module paths as the crashed machine wrote them.
#ifndef OTRACE_SYMBOLIZE_LOG_TEXT_H
#define OTRACE_SYMBOLIZE_LOG_TEXT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace otrace_symbolize {

// "#N 0xADDRESS MODULE+0xOFFSET", and whatever follows.
struct FrameLine {
  unsigned long index = 0;
  std::uint64_t address = 0;
  std::string module;
  std::uint64_t offset = 0;
};

// Reads a frame line (without its line end); nothing for any other line,
// and for a frame outside any module ("?").
std::optional<FrameLine> ParseFrameLine(std::string_view line);

// A module's identity as the log names it: the GNU build id (ELF), the
// CodeView signature and age, or the time stamp and image size (PE). The
// value is lower-case hex.
enum class IdentityKind { kBuildId, kPdb, kImage };
struct ModuleIdentity {
  IdentityKind kind = IdentityKind::kBuildId;
  std::string value;
  bool operator==(const ModuleIdentity& other) const { return kind == other.kind && value == other.value; }
};

// "Module: PATH build-id HEX", "Module: PATH pdb HEX", "Module: PATH image HEX".
struct ModuleLine {
  std::string path;
  ModuleIdentity identity;
};
std::optional<ModuleLine> ParseModuleLine(std::string_view line);

// The identities of a log's modules, by the path the log gives.
class ModuleIdentities {
 public:
  void Add(ModuleLine line);
  // The identity for a frame's module; a path cut at its start ("...tail")
  // matches the one module whose path ends with the tail.
  std::optional<ModuleIdentity> Find(const std::string& module) const;

 private:
  std::vector<ModuleLine> lines_;
};

// --path-map FROM=TO: a logged path that starts with FROM (ASCII case
// ignored, as Windows does) starts with TO instead.
struct PathMap {
  std::string from;
  std::string to;
};
std::optional<PathMap> ParsePathMap(std::string_view argument);

// The local path of a logged module path: the first map whose FROM starts
// the path, then Wine's "Z:\" for the root; a Windows path then has its
// backslashes turned into slashes. Nothing for a path cut at its start.
std::optional<std::string> MapPath(const std::string& logged, const std::vector<PathMap>& maps);

// Hex text to bytes; nothing if the text is not an even number of hex digits.
std::optional<std::vector<std::uint8_t>> HexBytes(std::string_view hex);

}  // namespace otrace_symbolize

#endif

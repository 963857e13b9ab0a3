// What the tools read in a log's lines: the frame lines with their marks,
// the module identity lines, and the module paths as the crashed machine
// wrote them.
#ifndef OTRACE_TOOLS_LOG_TEXT_H
#define OTRACE_TOOLS_LOG_TEXT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace otrace_tools {

// A frame line:
//   "#N[..#LAST] 0xADDRESS MODULE+0xOFFSET[ FUNCTION+0xOFFSET][ MARK]..."
// or, outside any module, "#N 0xADDRESS ?[ MARK]...". The marks are
// parenthesised: " (replaced on disk)", " (interrupted)",
// " (found by scanning)", " (COUNT times)"; others are skipped.
struct FrameLine {
  unsigned long index = 0;
  unsigned long last = 0;  // the last depth of a run of identical frames; index for one frame
  std::uint64_t address = 0;
  std::string module;      // empty for a frame outside any module
  std::uint64_t offset = 0;
  std::string function;    // as the log spells it (mangled); empty when none is given
  std::uint64_t function_offset = 0;
  unsigned long count = 1;  // frames the line stands for
  bool replaced = false;    // the module's file was replaced on disk
  bool interrupted = false; // the frame was stopped by a signal: the address is the instruction's own
  bool scanned = false;     // found by scanning the stack, not by unwinding

  bool InModule() const { return !module.empty(); }
  // Frames after #0 hold return addresses, which point past their call,
  // except a frame a signal interrupted, which holds the instruction itself.
  bool IsReturnAddress() const { return index > 0 && !interrupted; }
  // The offset to look up: one byte back into the call for a return address.
  std::uint64_t LookupOffset() const { return IsReturnAddress() && offset > 0 ? offset - 1 : offset; }
};

// Reads a frame line (without its line end); nothing for any other line.
std::optional<FrameLine> ParseFrameLine(std::string_view line);

// "... N frames left out ..." (or "1 frame"): the count, else nothing.
std::optional<unsigned long> ParseLeftOutLine(std::string_view line);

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
// "Module: PATH build-id ?" (a file without a build id) has a path and no
// identity.
struct ModuleLine {
  std::string path;
  std::optional<ModuleIdentity> identity;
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

// "C:\..." or any path with a backslash.
bool LooksLikeWindowsPath(std::string_view path);

// Takes prefix off the start of text; false, leaving text as it was, when
// text does not start with it.
bool TakePrefix(std::string_view& text, std::string_view prefix);

// Hex text to bytes; nothing if the text is not an even number of hex digits.
std::optional<std::vector<std::uint8_t>> HexBytes(std::string_view hex);

// Bytes to lower-case hex text.
std::string HexText(const std::uint8_t* bytes, std::size_t size);

}  // namespace otrace_tools

#endif

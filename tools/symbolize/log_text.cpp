/*
 * Picks the frame lines and module identity lines out of a crash log and turns logged module paths
 * into local ones. The parsers take known pieces off the front of a string view and give nothing
 * at a mismatch, so a line of another kind is no error. ModuleIdentities joins the two kinds of
 * line: it is filled from the identity lines and then looked up with the module path of a frame.
 */
#include "log_text.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace otrace_symbolize {
namespace {

constexpr std::string_view kCut = "...";

// The cast keeps bytes above 0x7f from reaching isxdigit as negative values, for which its
// behaviour is undefined.
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Reads "0x" and up to 16 hex digits at the start of text, advancing it.
std::optional<std::uint64_t> TakeHex(std::string_view& text) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  std::size_t end = 2;
  while (end < text.size() && IsHexDigit(text[end])) ++end;
  // More than 16 digits would not fit 64 bits, so they are refused rather than wrapped. On failure
  // text is left as it was.
  if (end == 2 || end - 2 > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 2; i < end; ++i) {
    const char c = Lower(text[i]);
    // The decimal digits sort below the letters, so one comparison tells them apart: "0x1F" gives
    // 1, then 1 * 16 + 15 = 31.
    value = value * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  text.remove_prefix(end);
  return value;
}

// Reads at most 9 decimal digits, which fit even a 32-bit unsigned long. The rest of a longer
// number stays in text, where ParseFrameLine finds a digit instead of the space it needs and
// refuses the line.
bool TakeIndex(std::string_view& text, unsigned long& index) {
  std::size_t end = 0;
  index = 0;
  while (end < text.size() && end < 9 && std::isdigit(static_cast<unsigned char>(text[end])) != 0) {
    index = index * 10 + static_cast<unsigned long>(text[end] - '0');
    ++end;
  }
  if (end == 0) return false;
  text.remove_prefix(end);
  return true;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

// "C:\..." or any path with a backslash.
bool LooksLikeWindowsPath(std::string_view path) {
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':' &&
                     (path[2] == '\\' || path[2] == '/');
  return drive || path.find('\\') != std::string_view::npos;
}

}  // namespace

std::optional<FrameLine> ParseFrameLine(std::string_view line) {
  FrameLine frame;
  if (line.empty() || line[0] != '#') return std::nullopt;
  line.remove_prefix(1);
  if (!TakeIndex(line, frame.index) || line.empty() || line[0] != ' ') return std::nullopt;
  line.remove_prefix(1);
  const auto address = TakeHex(line);
  if (!address || line.empty() || line[0] != ' ') return std::nullopt;
  frame.address = *address;
  line.remove_prefix(1);
  // The module ends at the first "+0xHEX" followed by a space or the end:
  // a path may hold spaces, and a function name with its offset may follow.
  for (std::size_t plus = line.find("+0x"); plus != std::string_view::npos; plus = line.find("+0x", plus + 1)) {
    // A separate view, so that line stays whole for the next try. In "/a+0xyz/b.so+0x1c f+0x4" the
    // first "+0x" has no hex digit after it and is passed over; the second gives the module
    // "/a+0xyz/b.so" and the offset 28, and the third is not reached.
    std::string_view rest = line.substr(plus + 1);
    const auto offset = TakeHex(rest);
    if (!offset || (!rest.empty() && rest[0] != ' ')) continue;
    // "?" stands for no module at all.
    if (plus == 0 || line.substr(0, plus) == "?") return std::nullopt;
    frame.module = std::string(line.substr(0, plus));
    frame.offset = *offset;
    return frame;
  }
  return std::nullopt;
}

std::optional<ModuleLine> ParseModuleLine(std::string_view line) {
  constexpr std::string_view kPrefix = "Module: ";
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  static const std::pair<std::string_view, IdentityKind> kKinds[] = {
      {" build-id ", IdentityKind::kBuildId}, {" pdb ", IdentityKind::kPdb}, {" image ", IdentityKind::kImage}};
  // The identity is the last keyword followed by hex: the path before it may
  // hold anything, and a note may follow the hex.
  std::optional<ModuleLine> found;
  std::size_t found_at = 0;
  for (const auto& [keyword, kind] : kKinds) {
    // Goes backwards from the last hit until one is followed by hex. A hit at 0 would leave an
    // empty path, so it ends the search.
    for (std::size_t at = line.rfind(keyword); at != std::string_view::npos && at > 0;
         at = at == 0 ? std::string_view::npos : line.rfind(keyword, at - 1)) {
      std::string_view value = line.substr(at + keyword.size());
      std::size_t end = 0;
      while (end < value.size() && IsHexDigit(value[end])) ++end;
      if (end == 0 || (end < value.size() && value[end] != ' ')) continue;
      // Each keyword offers its last usable hit, and the rightmost of these wins: "/a build-id ab
      // pdb cd" gives the path "/a build-id ab" and the pdb value "cd", because position 14 beats
      // 2.
      if (!found || at > found_at) {
        ModuleLine module;
        module.path = std::string(line.substr(0, at));
        module.identity.kind = kind;
        module.identity.value = std::string(value.substr(0, end));
        std::transform(module.identity.value.begin(), module.identity.value.end(), module.identity.value.begin(),
                       Lower);
        found = std::move(module);
        found_at = at;
      }
      break;
    }
  }
  return found;
}

void ModuleIdentities::Add(ModuleLine line) { lines_.push_back(std::move(line)); }

// A path that matches exactly goes first, and among equal paths the one added first wins.
// Otherwise a cut path such as "...lib/x.so" is compared with the end of each stored path; several
// may fit as long as their identities are equal.
std::optional<ModuleIdentity> ModuleIdentities::Find(const std::string& module) const {
  for (const auto& line : lines_) {
    if (line.path == module) return line.identity;
  }
  if (module.compare(0, kCut.size(), kCut) != 0) return std::nullopt;
  const std::string_view tail = std::string_view(module).substr(kCut.size());
  std::optional<ModuleIdentity> found;
  for (const auto& line : lines_) {
    if (line.path.size() < tail.size() || line.path.compare(line.path.size() - tail.size(), tail.size(), tail) != 0) {
      continue;
    }
    if (found && !(*found == line.identity)) return std::nullopt;  // two modules fit: neither is sure
    found = line.identity;
  }
  return found;
}

std::optional<PathMap> ParsePathMap(std::string_view argument) {
  const std::size_t equals = argument.find('=');
  if (equals == std::string_view::npos || equals == 0) return std::nullopt;
  return PathMap{std::string(argument.substr(0, equals)), std::string(argument.substr(equals + 1))};
}

std::optional<std::string> MapPath(const std::string& logged, const std::vector<PathMap>& maps) {
  if (logged.compare(0, kCut.size(), kCut) == 0) return std::nullopt;
  static const PathMap kWineRoot{"Z:\\", "/"};
  // Judged on the logged path, so backslashes that only a map's TO brings in do not cause the
  // replacement below.
  const bool windows = LooksLikeWindowsPath(logged);
  std::string path = logged;
  const PathMap* chosen = nullptr;
  // The first fit is taken, not the longest, so a narrow map has to be given before a wider one
  // that covers it.
  for (const auto& map : maps) {
    if (StartsWithIgnoringCase(logged, map.from)) {
      chosen = &map;
      break;
    }
  }
  if (chosen == nullptr && StartsWithIgnoringCase(logged, kWineRoot.from)) chosen = &kWineRoot;
  // With "C:\app\" mapped to "/srv/", "C:\app\bin\x.dll" becomes "/srv/bin\x.dll" here and
  // "/srv/bin/x.dll" after the replacement.
  if (chosen != nullptr) path = chosen->to + logged.substr(chosen->from.size());
  if (windows) std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::optional<std::vector<std::uint8_t>> HexBytes(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // The even length checked above keeps i + 1 in range.
    if (!IsHexDigit(hex[i]) || !IsHexDigit(hex[i + 1])) return std::nullopt;
    auto digit = [](char c) { return c <= '9' ? c - '0' : Lower(c) - 'a' + 10; };
    bytes.push_back(static_cast<std::uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return bytes;
}

}  // namespace otrace_symbolize

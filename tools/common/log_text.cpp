#include "log_text.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace otrace_tools {
namespace {

constexpr std::string_view kCut = "...";

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Reads "0x" and up to 16 hex digits at the start of text, advancing it.
std::optional<std::uint64_t> TakeHex(std::string_view& text) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  std::size_t end = 2;
  while (end < text.size() && IsHexDigit(text[end])) ++end;
  if (end == 2 || end - 2 > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 2; i < end; ++i) {
    const char c = Lower(text[i]);
    value = value * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  text.remove_prefix(end);
  return value;
}

// Reads up to 9 decimal digits, advancing text.
bool TakeDecimal(std::string_view& text, unsigned long& value) {
  std::size_t end = 0;
  value = 0;
  while (end < text.size() && end < 9 && IsDigit(text[end])) {
    value = value * 10 + static_cast<unsigned long>(text[end] - '0');
    ++end;
  }
  if (end == 0 || (end < text.size() && IsDigit(text[end]))) return false;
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

// Takes the marks off the end of a frame line's rest, " (...)" by " (...)",
// noting the known ones; what stays is the function part, if any.
void TakeMarks(std::string_view& rest, FrameLine& frame) {
  while (!rest.empty() && rest.back() == ')') {
    const std::size_t open = rest.rfind(" (");
    if (open == std::string_view::npos) return;
    std::string_view mark = rest.substr(open + 2, rest.size() - open - 3);
    if (mark.find_first_of("()") != std::string_view::npos) return;
    rest = rest.substr(0, open);
    unsigned long count = 0;
    if (mark == "replaced on disk") {
      frame.replaced = true;
    } else if (mark == "interrupted") {
      frame.interrupted = true;
    } else if (mark == "found by scanning") {
      frame.scanned = true;
    } else if (std::string_view digits = mark; TakeDecimal(digits, count) && digits == " times" && count > 0) {
      frame.count = count;
    }
  }
}

// " NAME+0xOFFSET": the offset is the last thing on the line once the
// marks are off, so a name may hold spaces. Anything else there is no
// function the tools can use, and is passed over.
void TakeFunction(std::string_view rest, FrameLine& frame) {
  if (rest.empty() || rest[0] != ' ') return;
  rest.remove_prefix(1);
  const std::size_t plus = rest.rfind("+0x");
  if (plus == std::string_view::npos || plus == 0) return;
  std::string_view offset_text = rest.substr(plus + 1);
  const auto offset = TakeHex(offset_text);
  if (!offset || !offset_text.empty()) return;
  frame.function = std::string(rest.substr(0, plus));
  frame.function_offset = *offset;
}

}  // namespace

bool TakePrefix(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}


std::optional<FrameLine> ParseFrameLine(std::string_view line) {
  FrameLine frame;
  if (!TakePrefix(line, "#") || !TakeDecimal(line, frame.index)) return std::nullopt;
  frame.last = frame.index;
  if (TakePrefix(line, "..#") && (!TakeDecimal(line, frame.last) || frame.last < frame.index)) return std::nullopt;
  if (!TakePrefix(line, " ")) return std::nullopt;
  const auto address = TakeHex(line);
  if (!address || !TakePrefix(line, " ")) return std::nullopt;
  frame.address = *address;
  if (line == "?" || line.substr(0, 3) == "? (") {
    std::string_view rest = line.substr(1);
    TakeMarks(rest, frame);
    if (!rest.empty()) return std::nullopt;
    return frame;
  }
  // The module ends at the first "+0xHEX" followed by a space or the end:
  // a path may hold spaces and "+0x", and a function and marks may follow.
  for (std::size_t plus = line.find("+0x"); plus != std::string_view::npos; plus = line.find("+0x", plus + 1)) {
    std::string_view rest = line.substr(plus + 1);
    const auto offset = TakeHex(rest);
    if (!offset || (!rest.empty() && rest[0] != ' ')) continue;
    // "?" stands for no module at all, and has no offset.
    if (plus == 0 || line.substr(0, plus) == "?") return std::nullopt;
    TakeMarks(rest, frame);
    TakeFunction(rest, frame);
    frame.module = std::string(line.substr(0, plus));
    frame.offset = *offset;
    if (frame.last != frame.index && frame.count == 1) frame.count = frame.last - frame.index + 1;
    return frame;
  }
  return std::nullopt;
}

std::optional<unsigned long> ParseLeftOutLine(std::string_view line) {
  unsigned long count = 0;
  if (!TakePrefix(line, "... ") || !TakeDecimal(line, count)) return std::nullopt;
  if (line == " frames left out ..." || (count == 1 && line == " frame left out ...")) return count;
  return std::nullopt;
}

std::optional<ModuleLine> ParseModuleLine(std::string_view line) {
  if (!TakePrefix(line, "Module: ")) return std::nullopt;
  static const std::pair<std::string_view, IdentityKind> kKinds[] = {
      {" build-id ", IdentityKind::kBuildId}, {" pdb ", IdentityKind::kPdb}, {" image ", IdentityKind::kImage}};
  // The identity is the last keyword followed by hex (or "?" for none): the
  // path before it may hold anything, and a note may follow the hex.
  std::optional<ModuleLine> found;
  std::size_t found_at = 0;
  for (const auto& [keyword, kind] : kKinds) {
    for (std::size_t at = line.rfind(keyword); at != std::string_view::npos && at > 0;
         at = line.rfind(keyword, at - 1)) {
      std::string_view value = line.substr(at + keyword.size());
      std::size_t end = 0;
      while (end < value.size() && IsHexDigit(value[end])) ++end;
      const bool none = end == 0 && !value.empty() && value[0] == '?';
      if (none) end = 1;
      if (end == 0 || (end < value.size() && value[end] != ' ')) continue;
      if (!found || at > found_at) {
        ModuleLine module;
        module.path = std::string(line.substr(0, at));
        if (!none) {
          ModuleIdentity identity{kind, std::string(value.substr(0, end))};
          std::transform(identity.value.begin(), identity.value.end(), identity.value.begin(), Lower);
          module.identity = std::move(identity);
        }
        found = std::move(module);
        found_at = at;
      }
      break;
    }
  }
  return found;
}

void ModuleIdentities::Add(ModuleLine line) {
  if (line.identity) lines_.push_back(std::move(line));
}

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
    if (found && !(*found == *line.identity)) return std::nullopt;  // two modules fit: neither is sure
    found = line.identity;
  }
  return found;
}

std::optional<PathMap> ParsePathMap(std::string_view argument) {
  const std::size_t equals = argument.find('=');
  if (equals == std::string_view::npos || equals == 0) return std::nullopt;
  return PathMap{std::string(argument.substr(0, equals)), std::string(argument.substr(equals + 1))};
}

bool LooksLikeWindowsPath(std::string_view path) {
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':' &&
                     (path[2] == '\\' || path[2] == '/');
  return drive || path.find('\\') != std::string_view::npos;
}

std::optional<std::string> MapPath(const std::string& logged, const std::vector<PathMap>& maps) {
  if (logged.compare(0, kCut.size(), kCut) == 0) return std::nullopt;
  static const PathMap kWineRoot{"Z:\\", "/"};
  const bool windows = LooksLikeWindowsPath(logged);
  std::string path = logged;
  const PathMap* chosen = nullptr;
  for (const auto& map : maps) {
    if (StartsWithIgnoringCase(logged, map.from)) {
      chosen = &map;
      break;
    }
  }
  if (chosen == nullptr && StartsWithIgnoringCase(logged, kWineRoot.from)) chosen = &kWineRoot;
  if (chosen != nullptr) path = chosen->to + logged.substr(chosen->from.size());
  if (windows) std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::optional<std::vector<std::uint8_t>> HexBytes(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (!IsHexDigit(hex[i]) || !IsHexDigit(hex[i + 1])) return std::nullopt;
    auto digit = [](char c) { return c <= '9' ? c - '0' : Lower(c) - 'a' + 10; };
    bytes.push_back(static_cast<std::uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return bytes;
}

std::string HexText(const std::uint8_t* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

}  // namespace otrace_tools

#include "debug_ids.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "log_text.h"

namespace otrace_report {
namespace {

// 16 bytes as a GUID's text.
std::string GuidText(const std::uint8_t* bytes) {
  std::string hex = otrace_tools::HexText(bytes, 16);
  for (const std::size_t at : {20u, 16u, 12u, 8u}) hex.insert(at, 1, '-');
  return hex;
}

bool AllHex(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::optional<std::string> ElfDebugId(const std::string& build_id) {
  const auto bytes = otrace_tools::HexBytes(build_id);
  if (!bytes) return std::nullopt;
  std::uint8_t guid[16] = {};
  std::copy_n(bytes->begin(), std::min<std::size_t>(bytes->size(), 16), guid);
  std::reverse(guid, guid + 4);
  std::reverse(guid + 4, guid + 6);
  std::reverse(guid + 6, guid + 8);
  return GuidText(guid);
}

std::optional<std::string> PeDebugId(const std::string& pdb) {
  if (pdb.size() < 33 || pdb.size() > 40 || !AllHex(pdb)) return std::nullopt;
  const auto bytes = otrace_tools::HexBytes(pdb.substr(0, 32));
  if (!bytes) return std::nullopt;
  std::string text = GuidText(bytes->data());
  std::string age = pdb.substr(32);
  std::transform(age.begin(), age.end(), age.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  age.erase(0, std::min(age.find_first_not_of('0'), age.size()));
  if (!age.empty()) text += "-" + age;
  return text;
}

std::optional<PeCodeId> PeImageCodeId(const std::string& image) {
  if (image.size() < 9 || image.size() > 16 || !AllHex(image)) return std::nullopt;
  PeCodeId id;
  id.code_id = image;
  std::transform(id.code_id.begin(), id.code_id.end(), id.code_id.begin(),
                 [](char c) { return static_cast<char>(std::tolower(c)); });
  id.image_size = std::strtoull(image.c_str() + 8, nullptr, 16);
  return id;
}

}  // namespace otrace_report

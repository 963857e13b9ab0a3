// The keys error trackers and symbol servers file a module's debug
// information under, made from the identity a log's "Module:" line gives.
#ifndef OTRACE_REPORT_DEBUG_IDS_H
#define OTRACE_REPORT_DEBUG_IDS_H

#include <optional>
#include <string>

namespace otrace_report {

// An ELF module's debug id: the first 16 bytes of its GNU build id (padded
// with zeros when shorter) read as a GUID whose first three fields are
// little-endian, as symbol servers make it for little-endian machines:
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx". Nothing for text that is no hex.
std::optional<std::string> ElfDebugId(const std::string& build_id);

// A PE module's debug id from its CodeView record as the log gives it (the
// GUID's 32 hex digits as its fields print, then the age in hex):
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx-AGE", lower case, without the age
// when it is 0.
std::optional<std::string> PeDebugId(const std::string& pdb);

// A PE module's code id from its time stamp and image size as the log gives
// them (8 hex digits, then the size in hex), in lower case as trackers
// compare it; and the image size itself.
struct PeCodeId {
  std::string code_id;
  unsigned long long image_size = 0;
};
std::optional<PeCodeId> PeImageCodeId(const std::string& image);

}  // namespace otrace_report

#endif

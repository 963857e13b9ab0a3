#include "event.h"

#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/SHA256.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "debug_ids.h"
#include "describe.h"

namespace otrace_report {
namespace {

using otrace_tools::ErrorLog;
using otrace_tools::FrameLine;
using otrace_tools::IdentityKind;
using otrace_tools::ModuleIdentities;

std::string HexAddress(std::uint64_t value) {
  char text[24];
  (void)std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// RFC 3339 in UTC, to the microsecond.
std::string Timestamp(const std::timespec& when) {
  std::tm utc{};
  const std::time_t seconds = when.tv_sec;
  if (gmtime_r(&seconds, &utc) == nullptr) return "1970-01-01T00:00:00Z";
  char text[64];
  (void)std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(when.tv_nsec / 1000));
  return text;
}

// The POSIX signals the crash handler catches, by name, with Linux's
// numbers (the logs with signal names come from Linux).
std::optional<int> SignalNumber(const std::string& name) {
  static const std::pair<const char*, int> kSignals[] = {{"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS},   {"SIGFPE", SIGFPE},
                                                         {"SIGILL", SIGILL},   {"SIGABRT", SIGABRT}, {"SIGTRAP", SIGTRAP},
                                                         {"SIGSYS", SIGSYS}};
  for (const auto& [signal_name, number] : kSignals) {
    if (name == signal_name) return number;
  }
  return std::nullopt;
}

// The frames of one frame line, outermost call first: one per place the
// debug information names (inlined calls as frames of their own), else one
// with the log's own function name.
void AddFrames(const FrameLine& frame, const ModuleIdentities& identities, otrace_tools::FrameResolver& resolver,
               Json& frames) {
  Json base = Json::object();
  base["instruction_addr"] = HexAddress(frame.address);
  if (frame.InModule()) base["package"] = frame.module;
  if (frame.scanned) base["trust"] = "scan";
  const auto lookup = resolver.Resolve(frame, identities);
  const auto& places = lookup.description.places;
  bool named = false;
  for (auto place = places.rbegin(); place != places.rend(); ++place) {
    if (place->function.empty() && place->file.empty()) continue;
    Json entry = base;
    if (!place->function.empty()) entry["function"] = place->function;
    if (!place->file.empty()) entry["filename"] = place->file;
    if (place->line != 0) entry["lineno"] = place->line;
    frames.push_back(std::move(entry));
    named = true;
  }
  if (named) return;
  if (!frame.function.empty()) base["function"] = otrace_tools::Demangle(frame.function);
  frames.push_back(std::move(base));
}

Json Exception(const ErrorLog& log, const ModuleIdentities& identities, otrace_tools::FrameResolver& resolver) {
  const auto& header = *log.crash;
  Json value = Json::object();
  value["type"] = header.name;
  std::string words = header.words;
  if (header.fault_address) words += (words.empty() ? "" : ", ") + std::string("fault address ") + HexAddress(*header.fault_address);
  if (!words.empty()) value["value"] = words;
  if (header.thread) value["thread_id"] = *header.thread;

  Json mechanism = Json::object();
  const bool signal = header.name.rfind("SIG", 0) == 0;
  mechanism["type"] = log.windows && !signal ? "unhandled exception filter" : "signalhandler";
  mechanism["handled"] = false;
  if (!log.windows) {
    if (const auto number = SignalNumber(header.name)) {
      mechanism["meta"]["signal"] = Json{{"number", *number}, {"name", header.name}};
    }
  }
  value["mechanism"] = std::move(mechanism);

  // The log lists the crash site first; trackers want the oldest call first.
  Json frames = Json::array();
  for (auto frame = log.frames.rbegin(); frame != log.frames.rend(); ++frame) {
    AddFrames(*frame, identities, resolver, frames);
  }
  if (!frames.empty()) value["stacktrace"]["frames"] = std::move(frames);
  return Json{{"values", Json::array({std::move(value)})}};
}

// Each section oldest first: the other threads' sections, then the writing
// thread's own, so that the last breadcrumb is the one nearest the error.
Json Breadcrumbs(const ErrorLog& log) {
  Json values = Json::array();
  auto add = [&values](const otrace_tools::TraceSection& section) {
    for (auto line = section.lines.rbegin(); line != section.lines.rend(); ++line) {
      Json crumb = Json::object();
      crumb["message"] = *line;
      crumb["category"] = "otrace";
      if (section.thread) crumb["data"]["thread_id"] = *section.thread;
      values.push_back(std::move(crumb));
    }
  };
  for (const auto& section : log.other_threads) add(section);
  add(log.trace);
  return Json{{"values", std::move(values)}};
}

// One image per "Module:" line, placed where the frames say it was loaded.
Json Images(const ErrorLog& log, otrace_tools::FrameResolver& resolver) {
  std::map<std::string, std::uint64_t> load_addresses;
  for (const auto& frame : log.frames) {
    if (frame.InModule() && frame.address >= frame.offset) load_addresses.emplace(frame.module, frame.address - frame.offset);
  }
  Json images = Json::array();
  for (const auto& module : log.modules) {
    Json image = Json::object();
    const bool pe = module.identity ? module.identity->kind != IdentityKind::kBuildId
                                    : otrace_tools::LooksLikeWindowsPath(module.path);
    image["type"] = pe ? "pe" : "elf";
    image["code_file"] = module.path;
    if (const auto at = load_addresses.find(module.path); at != load_addresses.end()) {
      image["image_addr"] = HexAddress(at->second);
    }
    if (module.identity && module.identity->kind == IdentityKind::kBuildId) {
      image["code_id"] = module.identity->value;
      if (auto debug_id = ElfDebugId(module.identity->value)) image["debug_id"] = *debug_id;
    } else if (pe) {
      std::optional<std::string> stamp_and_size;
      std::optional<std::string> pdb;
      if (module.identity && module.identity->kind == IdentityKind::kImage) stamp_and_size = module.identity->value;
      if (module.identity && module.identity->kind == IdentityKind::kPdb) {
        pdb = module.identity->value;
        // The log names a module with a CodeView record by that record alone;
        // its time stamp and size come from the file, when it is the same build.
        if (auto facts = resolver.LocalFacts(module.path); facts && facts->Is(*module.identity)) {
          stamp_and_size = facts->Identity(IdentityKind::kImage);
        }
      }
      if (auto code = stamp_and_size ? PeImageCodeId(*stamp_and_size) : std::nullopt) {
        image["code_id"] = code->code_id;
        image["image_size"] = code->image_size;
      }
      if (auto debug_id = pdb ? PeDebugId(*pdb) : std::nullopt) image["debug_id"] = *debug_id;
    }
    images.push_back(std::move(image));
  }
  return Json{{"images", std::move(images)}};
}

}  // namespace

std::string EventId(const std::string& content, const std::timespec& modified) {
  std::string data = content;
  data += '\0';
  data += std::to_string(static_cast<long long>(modified.tv_sec)) + "." + std::to_string(modified.tv_nsec);
  const auto hash =
      llvm::SHA256::hash(llvm::ArrayRef<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  return otrace_tools::HexText(hash.data(), 16);
}

Json BuildEvent(const ErrorLog& log, const std::string& event_id, const std::timespec& modified,
                const EventOptions& options, otrace_tools::FrameResolver& resolver) {
  ModuleIdentities identities;
  for (const auto& module : log.modules) identities.Add(module);

  Json event = Json::object();
  event["event_id"] = event_id;
  event["timestamp"] = Timestamp(modified);
  event["platform"] = "native";
  event["level"] = log.crash ? "fatal" : "error";
  event["logger"] = "otrace";
  if (!options.release.empty()) event["release"] = options.release;
  if (!options.environment.empty()) event["environment"] = options.environment;
  if (!options.server_name.empty()) event["server_name"] = options.server_name;
  if (log.crash) {
    event["exception"] = Exception(log, identities, resolver);
  } else {
    // The message interface, under its own name (the older one, "message",
    // is a plain string to the tracker's own tools). The text is final:
    // "formatted", and "message" as a template without parameters.
    event["logentry"]["formatted"] = log.message;
    event["logentry"]["message"] = log.message;
  }
  event["breadcrumbs"] = Breadcrumbs(log);
  if (!log.modules.empty()) event["debug_meta"] = Images(log, resolver);
  return event;
}

}  // namespace otrace_report

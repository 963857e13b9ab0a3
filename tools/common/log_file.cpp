#include "log_file.h"

#include <charconv>
#include <cstddef>
#include <utility>

namespace otrace_tools {
namespace {

struct Line {
  std::string_view text;
  bool crlf = false;
};

// The whole of text as a decimal number.
std::optional<unsigned long long> Decimal(std::string_view text) {
  unsigned long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The whole of text as "0x" and hex digits.
std::optional<std::uint64_t> Hex(std::string_view text) {
  if (!TakePrefix(text, "0x") || text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, 16);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// "Function trace of thread N:", the id.
std::optional<unsigned long long> SectionThread(std::string_view line) {
  if (!TakePrefix(line, "Function trace of thread ") || line.empty() || line.back() != ':') return std::nullopt;
  line.remove_suffix(1);
  return Decimal(line);
}

// "Crash: NAME" or "Crash: NAME (WORDS)".
CrashHeader ReadCrashName(std::string_view first) {
  CrashHeader header;
  const std::size_t open = first.find(" (");
  if (open != std::string_view::npos && !first.empty() && first.back() == ')') {
    header.name = std::string(first.substr(0, open));
    header.words = std::string(first.substr(open + 2, first.size() - open - 3));
  } else {
    header.name = std::string(first);
  }
  return header;
}

// The header's lines, frames, left-out lines and module lines of a crash
// message; other lines are passed over.
void ReadCrashLines(const std::vector<Line>& lines, std::size_t first, std::size_t end, ErrorLog& log) {
  CrashHeader& header = *log.crash;
  for (std::size_t i = first; i < end; ++i) {
    std::string_view text = lines[i].text;
    if (auto frame = ParseFrameLine(text)) {
      log.frames.push_back(std::move(*frame));
    } else if (auto left_out = ParseLeftOutLine(text)) {
      log.frames_left_out += *left_out;
    } else if (auto module = ParseModuleLine(text)) {
      log.modules.push_back(std::move(*module));
    } else if (TakePrefix(text, "Fault address: ")) {
      header.fault_address = Hex(text);
    } else if (TakePrefix(text, "Program counter: ")) {
      header.program_counter = Hex(text);
    } else if (TakePrefix(text, "Address: ")) {
      header.program_counter = Hex(text);
      log.windows = true;
    } else if (TakePrefix(text, "Thread: ")) {
      header.thread = Decimal(text);
    }
  }
}

std::string Join(const std::vector<Line>& lines, std::size_t first, std::size_t end) {
  std::string text;
  for (std::size_t i = first; i < end; ++i) {
    if (i > first) text += '\n';
    text += lines[i].text;
  }
  return text;
}

}  // namespace

std::optional<ErrorLog> ReadErrorLog(std::string_view text) {
  if (!TakePrefix(text, "Error:")) return std::nullopt;
  std::vector<Line> lines;
  ForEachLine(text, [&](std::string_view line, std::string_view end) { lines.push_back({line, end == "\r\n"}); });
  // "Error:" stood before the first line; a log may hold nothing more.
  if (lines.empty()) lines.push_back({});

  ErrorLog log;
  for (const auto& line : lines) log.windows = log.windows || line.crlf;

  // The message ends before the empty line ahead of the first "Function
  // trace:"; a log cut short (the disk full) is all message.
  std::size_t trace_line = lines.size();
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (lines[i].text == "Function trace:" && lines[i - 1].text.empty()) {
      trace_line = i;
      break;
    }
  }
  const std::size_t message_end = trace_line < lines.size() ? trace_line - 1 : lines.size();
  log.message = Join(lines, 0, message_end);

  if (std::string_view first = lines[0].text; TakePrefix(first, "Crash: ")) {
    log.crash = ReadCrashName(first);
    const std::string& name = log.crash->name;
    if (name.rfind("EXCEPTION_", 0) == 0 || name.rfind("exception ", 0) == 0) log.windows = true;
    ReadCrashLines(lines, 1, message_end, log);
  }
  for (const auto& module : log.modules) log.windows = log.windows || LooksLikeWindowsPath(module.path);

  // The writing thread's breadcrumbs, then each other thread's section,
  // which an empty line and its heading start.
  TraceSection* section = &log.trace;
  for (std::size_t i = trace_line + 1; i < lines.size(); ++i) {
    if (lines[i].text.empty() && i + 1 < lines.size()) {
      if (auto thread = SectionThread(lines[i + 1].text)) {
        log.other_threads.push_back({thread, {}});
        section = &log.other_threads.back();
        ++i;
        continue;
      }
    }
    section->lines.emplace_back(lines[i].text);
  }
  return log;
}

}  // namespace otrace_tools

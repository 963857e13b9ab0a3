// A whole error log as the tools read it: the message, and for a crash log
// its header, frames and modules; the breadcrumbs of the writing thread and
// of the other threads (libotrace_mt). Logs written on Linux and on Windows
// (CR LF line ends) read alike.
#ifndef OTRACE_TOOLS_LOG_FILE_H
#define OTRACE_TOOLS_LOG_FILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_text.h"

namespace otrace_tools {

// Calls body(line, end) with each line of text, without its line end, and
// that line end ("\r\n", "\n", or nothing for a last line without one).
template <typename Body>
void ForEachLine(std::string_view text, Body body) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    std::string_view end;
    if (newline != std::string_view::npos) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      end = text.substr(line.size(), newline + 1 - line.size());
      text.remove_prefix(newline + 1);
    } else {
      text = {};
    }
    body(line, end);
  }
}

// The breadcrumbs of one thread, newest first as the log lists them.
struct TraceSection {
  std::optional<unsigned long long> thread;  // none for the writing thread's own section
  std::vector<std::string> lines;
};

// What the first lines of a crash log's message say.
struct CrashHeader {
  std::string name;   // "SIGSEGV", "EXCEPTION_ACCESS_VIOLATION", "exception 0xe0000001"
  std::string words;  // what the parentheses after the name say, if anything
  std::optional<std::uint64_t> fault_address;    // "Fault address:" (Linux)
  std::optional<std::uint64_t> program_counter;  // "Program counter:" (Linux), "Address:" (Windows)
  std::optional<unsigned long long> thread;      // "Thread:"
};

struct ErrorLog {
  // The message as OErrr wrote it, lines joined by "\n" whatever the log's
  // line ends.
  std::string message;
  std::optional<CrashHeader> crash;  // a message that starts "Crash: "
  std::vector<FrameLine> frames;     // the crash site first, as in the log
  unsigned long frames_left_out = 0;
  std::vector<ModuleLine> modules;
  TraceSection trace;                       // the writing thread's own breadcrumbs
  std::vector<TraceSection> other_threads;  // "Function trace of thread N:" sections, in the log's order
  bool windows = false;  // written on Windows: CR LF line ends, a Windows exception or Windows module paths
};

// Nothing for text that is no otrace error log (it does not start "Error:").
std::optional<ErrorLog> ReadErrorLog(std::string_view text);

}  // namespace otrace_tools

#endif

// What the tools' command lines share: options given as "--name VALUE" or
// "--name=VALUE", the options that say where debug information is, reading
// a whole log, and how a run answers a wrong command line, --help and an
// output it cannot write.
#ifndef OTRACE_TOOLS_COMMAND_LINE_H
#define OTRACE_TOOLS_COMMAND_LINE_H

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_text.h"

namespace otrace_tools {

// True for "--name" and "--name=...".
bool IsOption(std::string_view argument, std::string_view name);

// The value of argv[i], "--name VALUE" (advancing i) or "--name=VALUE";
// nothing when the value is missing.
std::optional<std::string> OptionValue(std::string_view name, int argc, char** argv, int& i);

// --debug-dir DIR and --path-map FROM=TO.
struct DebugOptions {
  std::vector<std::string> debug_dirs;
  std::vector<PathMap> path_maps;
};

// Takes argv[i] when it is one of the debug options: true, with `error`
// set when its value is wrong; false for any other argument.
bool TakeDebugOption(int argc, char** argv, int& i, DebugOptions& options, std::string& error);

// Reads a whole file ("-": standard input) and, when asked, its
// modification time; false with errno set when it cannot be read (a folder
// included).
bool ReadWholeFile(const std::string& name, std::string& text, std::timespec* modified = nullptr);

// A wrong command line: the message and where help is, on standard error
// ("TOOL: message", "Try 'TOOL --help'."); returns the exit status, 2.
int UsageError(std::string_view tool, const std::string& message);

// --help: the text on standard output; returns 0, or 1 when it could not be
// written.
int PrintHelp(std::string_view text);

// The end of a run: standard output flushed; returns status, or 1 with one
// line on standard error when the output could not be written.
int FinishOutput(std::string_view tool, int status);

}  // namespace otrace_tools

#endif

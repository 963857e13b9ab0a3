#include "command_line.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <utility>

namespace otrace_tools {

bool IsOption(std::string_view argument, std::string_view name) {
  return argument == name || (argument.size() > name.size() && argument.substr(0, name.size()) == name &&
                              argument[name.size()] == '=');
}

std::optional<std::string> OptionValue(std::string_view name, int argc, char** argv, int& i) {
  const std::string_view argument = argv[i];
  if (argument == name) {
    if (i + 1 >= argc) return std::nullopt;
    return std::string(argv[++i]);
  }
  return std::string(argument.substr(name.size() + 1));
}

bool TakeDebugOption(int argc, char** argv, int& i, DebugOptions& options, std::string& error) {
  const std::string_view argument = argv[i];
  if (IsOption(argument, "--debug-dir")) {
    auto dir = OptionValue("--debug-dir", argc, argv, i);
    if (!dir || dir->empty()) {
      error = "--debug-dir needs a folder";
    } else {
      options.debug_dirs.push_back(std::move(*dir));
    }
    return true;
  }
  if (IsOption(argument, "--path-map")) {
    auto value = OptionValue("--path-map", argc, argv, i);
    auto map = value ? ParsePathMap(*value) : std::nullopt;
    if (!map) {
      error = "--path-map needs FROM=TO, with FROM not empty";
    } else {
      options.path_maps.push_back(std::move(*map));
    }
    return true;
  }
  return false;
}

bool ReadWholeFile(const std::string& name, std::string& text, std::timespec* modified) {
  const bool standard_input = name == "-";
  std::FILE* file = standard_input ? stdin : std::fopen(name.c_str(), "rb");
  if (file == nullptr) return false;
  bool read = true;
  if (modified != nullptr) {
    struct stat facts {};
    read = fstat(fileno(file), &facts) == 0;
    if (read) *modified = facts.st_mtim;
  }
  char buffer[65536];
  std::size_t got = 0;
  while (read && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  read = read && std::ferror(file) == 0;
  const int error = errno;
  if (!standard_input) (void)std::fclose(file);
  errno = error;
  return read;
}

int UsageError(std::string_view tool, const std::string& message) {
  std::cerr << tool << ": " << message << "\nTry '" << tool << " --help'.\n";
  return 2;
}

int PrintHelp(std::string_view text) {
  std::cout << text;
  return std::cout.flush() ? 0 : 1;
}

int FinishOutput(std::string_view tool, int status) {
  if (!std::cout.flush()) {
    std::cerr << tool << ": cannot write the output\n";
    return 1;
  }
  return status;
}

}  // namespace otrace_tools

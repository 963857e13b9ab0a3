// otrace-symbolize: prints crash logs with each frame's function, source
// file and line beneath it. See Usage() below.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <llvm/Support/ManagedStatic.h>

#include "command_line.h"
#include "frame_resolver.h"
#include "log_file.h"
#include "log_text.h"

namespace otrace_symbolize {
namespace {

using otrace_tools::FrameLine;
using otrace_tools::FrameResolver;
using otrace_tools::ModuleIdentities;
using otrace_tools::SourcePlace;

constexpr const char* kUsage =
    R"usage(NAME
    otrace-symbolize - the functions, source files and lines of a crash log's frames

SYNOPSIS
    otrace-symbolize [--debug-dir DIR]... [--path-map FROM=TO]... [LOG...]
    otrace-symbolize --help

DESCRIPTION
    Prints each LOG as it is and, beneath each frame line, the function that
    holds the frame's address, its source file and line, then one line for
    each call that was inlined there ("inlined into CALLER at FILE:LINE"),
    C++ names demangled. With no LOG, or with "-", it reads standard input.
    Logs written on Windows (CR/LF line ends, "Z:\..." paths under Wine) are
    read as they are.

    A frame line reads "#N 0xADDRESS MODULE+0xOFFSET", or "#N..#M ..." for
    a run of identical frames, with anything after it. Frames after #0 hold
    return addresses, which point past the call: one byte is taken off them
    before the lookup, so that the line printed is the call's. A frame that
    ends in "(interrupted)" was stopped by a signal and holds the
    instruction itself, so it is looked up at its own address, as frame #0
    is; one that ends in "(found by scanning)" is a return address like the
    others. A frame outside any module ("?") and any other line are printed
    unchanged.

    Finding debug information. A log may name each module's identity in a
    line "Module: PATH build-id HEX" (ELF), "Module: PATH pdb HEX" or
    "Module: PATH image HEX" (PE). For each module the debug information is
    taken from the first of:
      1. the file at the module's path (after --path-map), when it is there
         and is the build the log names (or the log names none) and it holds
         DWARF debug information;
      2. a separate debug file found by the module's GNU build id in the
         --debug-dir folders, then in /usr/lib/debug, each laid out as
         .build-id/XX/REST.debug (XX the id's first two hex digits);
      3. a debuginfod server, when DEBUGINFOD_URLS names one or more;
      4. the file at the path without debug information: then only the
         function names of its symbol table are printed ("??" where it
         names none). When that is a file of the C library (libc.so.6,
         ld-linux, libm, ...), one line on standard error says so, once
         per run, with what would name its frames.
    A module found in none of these is said so in one line, beneath its
    first frame; the other modules' frames still resolve.

    Windows modules are PE files built with MinGW and DWARF debug
    information (-g). Their offsets are from the module's load address;
    the image base from the PE header is added for the lookup.

OPTIONS
    --debug-dir DIR
        Also look for separate debug files in DIR/.build-id/. May be given
        more than once; searched in the order given.

    --path-map FROM=TO
        Read a logged module path that starts with FROM (letter case
        ignored) as starting with TO instead, for example
        --path-map 'C:\build\=/home/me/build/'. May be given more than once;
        the first that fits is taken. Wine's "Z:\" is mapped to "/" unless
        a --path-map covers it. In a Windows path the remaining backslashes
        become slashes.

    -h, --help
        Print this text and exit.

ENVIRONMENT
    DEBUGINFOD_URLS
        Space-separated URLs of debuginfod servers to ask for debug files
        by build id. Unset or empty: no server is asked.
    DEBUGINFOD_CACHE_PATH, DEBUGINFOD_TIMEOUT
        Where fetched files are kept, and how long to wait for a server, as
        for every debuginfod client.

EXIT STATUS
    0 when every LOG was read and printed, also when some module's debug
    information was not found; 1 when a LOG could not be read or the
    output could not be written; 2 for a wrong command line.

EXAMPLES
    otrace-symbolize errorlogs/errorlog00001.txt
    otrace-symbolize --debug-dir ./symbols crash.txt
    DEBUGINFOD_URLS=http://symbols.example:8002 otrace-symbolize crash.txt
    otrace-symbolize --path-map 'C:\app\=/srv/builds/app/' errorlog00003.txt
)usage";

struct Arguments {
  otrace_tools::DebugOptions debug;
  std::vector<std::string> logs;
  bool help = false;
};

constexpr std::string_view kTool = "otrace-symbolize";

int UsageError(const std::string& message) { return otrace_tools::UsageError(kTool, message); }

// Returns 0, or the exit status of a wrong command line.
int ParseArguments(int argc, char** argv, Arguments& arguments) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (options_done || argument == "-" || argument.empty() || argument[0] != '-') {
      arguments.logs.emplace_back(argument);
    } else if (argument == "--") {
      options_done = true;
    } else if (argument == "-h" || argument == "--help") {
      arguments.help = true;
    } else if (std::string error; otrace_tools::TakeDebugOption(argc, argv, i, arguments.debug, error)) {
      if (!error.empty()) return UsageError(error);
    } else {
      return UsageError("unknown option " + std::string(argument));
    }
  }
  if (arguments.logs.empty()) arguments.logs.emplace_back("-");
  return 0;
}

// The GNU C library's own files, whose debug files Debian's libc6-dbg
// holds: by the file name, as any path may lead to them.
bool IsCLibrary(std::string_view module) {
  static constexpr std::string_view kNames[] = {
      "libc.so",         "ld-linux",           "libm.so",         "libmvec.so",       "libpthread.so",
      "libdl.so",        "librt.so",           "libresolv.so",    "libanl.so",        "libutil.so",
      "libnsl.so",       "libnss_files.so",    "libnss_dns.so",   "libnss_compat.so", "libnss_hesiod.so",
      "libthread_db.so", "libBrokenLocale.so", "libc_malloc_debug.so", "libmemusage.so", "libpcprofile.so"};
  const auto slash = module.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? module : module.substr(slash + 1);
  for (const std::string_view start : kNames) {
    if (name.substr(0, start.size()) == start) return true;
  }
  return false;
}

// "function at file:line", "??" for what is not known.
std::string PlaceText(const SourcePlace& place) {
  std::string text = place.function.empty() ? "??" : place.function;
  if (!place.file.empty()) {
    text += " at " + place.file;
    if (place.line != 0) text += ":" + std::to_string(place.line);
  }
  return text;
}

class Symbolizer {
 public:
  explicit Symbolizer(const Arguments& arguments) : resolver_(arguments.debug.debug_dirs, arguments.debug.path_maps) {}

  // What would name the frames of the C library read without debug
  // information, for the first such module of the run; nothing when there
  // was none.
  std::optional<std::string> CLibraryHint() const {
    if (!bare_c_library_) return std::nullopt;
    return *bare_c_library_ +
           " has no debug information here: install libc6-dbg, or set DEBUGINFOD_URLS "
           "(Debian's server: https://debuginfod.debian.net), to name its frames";
  }

  void Print(const std::string& log, std::ostream& out) {
    ModuleIdentities identities;
    otrace_tools::ForEachLine(log, [&](std::string_view line, std::string_view) {
      if (auto module = otrace_tools::ParseModuleLine(line)) identities.Add(std::move(*module));
    });
    otrace_tools::ForEachLine(log, [&](std::string_view line, std::string_view end) {
      out << line << end;
      const auto frame = otrace_tools::ParseFrameLine(line);
      if (!frame) return;
      const auto annotations = Annotate(*frame, identities);
      if (annotations.empty()) return;
      // The last line may have no line end of its own.
      const std::string_view next = end.empty() ? "\n" : end;
      if (end.empty()) out << next;
      for (const auto& text : annotations) out << "    " << text << next;
    });
  }

 private:
  std::vector<std::string> Annotate(const FrameLine& frame, const ModuleIdentities& identities) {
    const auto lookup = resolver_.Resolve(frame, identities);
    if (lookup.missing) return {"no debug information for " + frame.module + ": " + *lookup.missing};
    if (lookup.symbols_only && !bare_c_library_ && IsCLibrary(frame.module)) bare_c_library_ = frame.module;
    const auto& description = lookup.description;
    if (!description.error.empty()) return {"?? (" + description.error + ")"};
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < description.places.size(); ++i) {
      // The caller's line is where the inlined call stands.
      lines.push_back(i == 0 ? PlaceText(description.places[i]) : "inlined into " + PlaceText(description.places[i]));
    }
    return lines;
  }

  FrameResolver resolver_;
  std::optional<std::string> bare_c_library_;
};

}  // namespace
}  // namespace otrace_symbolize

int main(int argc, char** argv) {
  using namespace otrace_symbolize;
  Arguments arguments;
  if (const int status = ParseArguments(argc, argv, arguments); status != 0) return status;
  if (arguments.help) return otrace_tools::PrintHelp(kUsage);
  std::ios::sync_with_stdio(false);
  const llvm::llvm_shutdown_obj llvm_shutdown;  // LLVM's lazily made state goes at exit
  Symbolizer symbolizer(arguments);
  int status = 0;
  for (const auto& name : arguments.logs) {
    std::string text;
    if (!otrace_tools::ReadWholeFile(name, text)) {
      std::cerr << kTool << ": cannot read " << name << ": " << std::strerror(errno) << "\n";
      status = 1;
      continue;
    }
    symbolizer.Print(text, std::cout);
  }
  status = otrace_tools::FinishOutput(kTool, status);
  // After the output, so that a terminal shows it last.
  if (const auto hint = symbolizer.CLibraryHint()) std::cerr << kTool << ": " << *hint << "\n";
  return status;
}

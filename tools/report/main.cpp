// otrace-report: turns error logs into events and sends them to an error
// tracker. See kUsage below.
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <llvm/Support/ManagedStatic.h>

#include "command_line.h"
#include "dsn.h"
#include "envelope.h"
#include "event.h"
#include "frame_resolver.h"
#include "log_file.h"
#include "log_paths.h"
#include "sender.h"
#include "sent_record.h"

namespace otrace_report {
namespace {

constexpr const char* kUsage =
    R"usage(NAME
    otrace-report - error logs and crash logs as events for an error tracker

SYNOPSIS
    otrace-report [--dsn DSN] [--envelope] [--release R] [--environment E]
                  [--server-name N] [--debug-dir DIR]... [--path-map FROM=TO]...
                  PATH...
    otrace-report --help

DESCRIPTION
    Turns each error log into one event and sends it to the error tracker
    (Sentry, or one that takes the same envelopes) that the DSN names, so
    that crashes on many machines reach one place. A log the tracker
    accepted is noted beside the logs and never sent again; a log that
    could not be sent is left for the next run.

    PATH is a log file, or a folder: its errorlogs/ folder when it has one,
    else the errorlogNNNNN.txt files in it. Crash logs and ordinary logs
    alike are read, from Linux and from Windows (CR LF line ends, Z:\
    paths).

    The event holds the log's message (an ordinary log) or the crash, its
    frames oldest first and each module with its debug id (a crash log);
    the breadcrumbs of the thread that wrote the log and of the other
    threads (libotrace_mt), oldest first; the log file's modification time;
    and an event id made from the log's bytes and that time, so that a log
    sent twice is one event to the tracker. Frames are given the functions,
    source files and lines of the debug information, found as
    otrace-symbolize finds it (the module's file, --debug-dir folders,
    /usr/lib/debug, debuginfod); without it, the log's own function names.
    A tracker that has the debug files itself names the frames anew.

OPTIONS
    --dsn DSN
        Where to send: SCHEME://PUBLIC_KEY[:SECRET_KEY]@HOST[:PORT][/PATH]/PROJECT.
        Without it, the DSN in SENTRY_DSN. Messages show the DSN without its
        keys. Prefer SENTRY_DSN: a command line is visible to other users.

    --envelope
        Print one envelope per log on standard output and send nothing: a
        header line, an item header with the payload's length in bytes, and
        the event, each one line of JSON. Every log is printed, sent before
        or not.

    --release R, --environment E
        The event's release and environment.

    --server-name N
        The event's server name; the host name by default.

    --debug-dir DIR, --path-map FROM=TO
        Where to look for debug information and how to read a logged module
        path, as for otrace-symbolize.

    -h, --help
        Print this text and exit.

SENDING
    Each log is one HTTP POST of its envelope to
    SCHEME://HOST[:PORT][/PATH]/api/PROJECT/envelope/, through libcurl,
    with a connect timeout of 5 s and a timeout of 30 s per request. An
    answer of 2xx is accepted: the log is noted in the folder's
    .otrace-report file (which OClearErrorLog and the rotation of the logs
    leave alone, since they delete .txt files). A log written again under
    the same name has another id and is sent as new. Any other answer, or
    none, leaves the log unsent and writes one line for it on standard
    error. After a 429 (the tracker asks to wait) or no answer at all,
    nothing more is sent in that run; the logs left each get their line.
    Nothing is retried within a run: run it again later.

ENVIRONMENT
    SENTRY_DSN
        The DSN when --dsn is not given.
    DEBUGINFOD_URLS, DEBUGINFOD_CACHE_PATH, DEBUGINFOD_TIMEOUT
        As for otrace-symbolize.
    http_proxy, https_proxy, no_proxy
        As for every libcurl program.

EXIT STATUS
    0 when every log was sent (or printed), or had been sent before; 1 when
    a log could not be read, was no error log, or was not sent; 2 for a
    wrong command line.

EXAMPLES
    SENTRY_DSN=https://KEY@o1.ingest.example.com/42 otrace-report /var/lib/myapp
    otrace-report --envelope errorlogs/errorlog00001.txt
    otrace-report --release myapp@2.1 --debug-dir /srv/symbols /var/lib/myapp
)usage";

struct Arguments {
  std::string dsn;
  bool envelope = false;
  EventOptions event;
  otrace_tools::DebugOptions debug;
  std::vector<std::string> paths;
  bool help = false;
};

constexpr std::string_view kTool = "otrace-report";

int UsageError(const std::string& message) { return otrace_tools::UsageError(kTool, message); }

using otrace_tools::IsOption;
using otrace_tools::OptionValue;

// Returns 0, or the exit status of a wrong command line.
int ParseArguments(int argc, char** argv, Arguments& arguments) {
  bool options_done = false;
  bool dsn_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (options_done || argument.empty() || argument[0] != '-') {
      arguments.paths.emplace_back(argument);
    } else if (argument == "--") {
      options_done = true;
    } else if (argument == "-h" || argument == "--help") {
      arguments.help = true;
    } else if (argument == "--envelope") {
      arguments.envelope = true;
    } else if (IsOption(argument, "--dsn")) {
      auto value = OptionValue("--dsn", argc, argv, i);
      if (!value || value->empty()) return UsageError("--dsn needs a DSN");
      arguments.dsn = std::move(*value);
      dsn_given = true;
    } else if (IsOption(argument, "--release") || IsOption(argument, "--environment") ||
               IsOption(argument, "--server-name")) {
      const std::string name(argument.substr(0, argument.find('=')));
      auto value = OptionValue(name, argc, argv, i);
      if (!value || value->empty()) return UsageError(name + " needs a value");
      std::string& field = name == "--release"       ? arguments.event.release
                           : name == "--environment" ? arguments.event.environment
                                                     : arguments.event.server_name;
      field = std::move(*value);
    } else if (std::string error; otrace_tools::TakeDebugOption(argc, argv, i, arguments.debug, error)) {
      if (!error.empty()) return UsageError(error);
    } else {
      return UsageError("unknown option " + std::string(argument));
    }
  }
  if (arguments.help) return 0;
  if (arguments.paths.empty()) return UsageError("no PATH: name a log file or a folder");
  if (!dsn_given) {
    const char* from_environment = std::getenv("SENTRY_DSN");
    if (from_environment != nullptr) arguments.dsn = from_environment;
  }
  if (arguments.dsn.empty() && !arguments.envelope) {
    return UsageError("no DSN to send to: give --dsn or set SENTRY_DSN (or print with --envelope)");
  }
  if (arguments.event.server_name.empty()) {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0) arguments.event.server_name = host;
  }
  return 0;
}

class Reporter {
 public:
  explicit Reporter(const Arguments& arguments)
      : arguments_(arguments), resolver_(arguments.debug.debug_dirs, arguments.debug.path_maps) {}

  // Returns false when the DSN cannot be read (a usage error).
  bool Start() {
    if (arguments_.dsn.empty()) return true;
    std::string why;
    dsn_ = ParseDsn(arguments_.dsn, why);
    if (!dsn_) {
      (void)UsageError("the DSN cannot be used: " + why);
      return false;
    }
    if (!arguments_.envelope) sender_ = std::make_unique<Sender>(*dsn_, kClient);
    return true;
  }

  // One log; false when it was not sent (or printed).
  bool Report(const LogPath& log) {
    std::string text;
    std::timespec modified{};
    if (!otrace_tools::ReadWholeFile(log.path, text, &modified)) return Fail(log, std::string("cannot be read: ") + std::strerror(errno));
    const auto read = otrace_tools::ReadErrorLog(text);
    if (!read) return Fail(log, "is no error log (it does not start with \"Error:\")");
    const std::string event_id = EventId(text, modified);
    SentRecord* record = arguments_.envelope ? nullptr : &Record(log.folder);
    if (record != nullptr && record->WasSent(log.name, event_id)) return true;
    if (record != nullptr && !stopped_.empty()) return Fail(log, NotSent(stopped_));

    const Json event = BuildEvent(*read, event_id, modified, arguments_.event, resolver_);
    const std::string envelope = Envelope(event, dsn_ ? dsn_->Public() : std::string());
    if (arguments_.envelope) {
      std::cout << envelope;
      return true;
    }
    const SendResult result = sender_->Send(envelope);
    if (result.kind == SendResult::Kind::kAccepted) {
      if (!record->Add(log.name, event_id)) {
        return Fail(log, "was sent, but cannot be noted in " + record->Path() + " (" + std::strerror(errno) +
                             "): the next run sends it again");
      }
      return true;
    }
    if (result.kind != SendResult::Kind::kRefused) stopped_ = result.why;
    return Fail(log, NotSent(result.why));
  }

 private:
  static constexpr const char* kClient = "otrace-report/" OTRACE_VERSION;

  std::string NotSent(const std::string& why) const { return "not sent to " + dsn_->Shown() + ": " + why; }

  static bool Fail(const LogPath& log, const std::string& what) {
    std::cerr << "otrace-report: " << log.path << " " << what << "\n";
    return false;
  }

  SentRecord& Record(const std::string& folder) {
    auto found = records_.find(folder);
    if (found == records_.end()) found = records_.emplace(folder, SentRecord(folder)).first;
    return found->second;
  }

  const Arguments& arguments_;
  otrace_tools::FrameResolver resolver_;
  std::optional<Dsn> dsn_;
  std::unique_ptr<Sender> sender_;
  std::map<std::string, SentRecord> records_;
  std::string stopped_;  // why nothing more is sent in this run
};

}  // namespace
}  // namespace otrace_report

int main(int argc, char** argv) {
  using namespace otrace_report;
  Arguments arguments;
  if (const int status = ParseArguments(argc, argv, arguments); status != 0) return status;
  if (arguments.help) return otrace_tools::PrintHelp(kUsage);
  std::ios::sync_with_stdio(false);
  // A connection the server closed, or an output pipe its reader closed,
  // is an error to report, not a reason to die: libcurl is told not to
  // touch signals, so the process sets this itself.
  (void)std::signal(SIGPIPE, SIG_IGN);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::cerr << "otrace-report: libcurl could not be started\n";
    return 1;
  }
  int status = 0;
  {
    const llvm::llvm_shutdown_obj llvm_shutdown;  // LLVM's lazily made state goes at exit
    Reporter reporter(arguments);
    if (!reporter.Start()) {
      curl_global_cleanup();
      return 2;
    }
    for (const auto& path : arguments.paths) {
      std::vector<LogPath> logs;
      std::string why;
      if (!FindLogs(path, logs, why)) {
        std::cerr << "otrace-report: " << path << ": " << why << "\n";
        status = 1;
        continue;
      }
      for (const auto& log : logs) {
        if (!reporter.Report(log)) status = 1;
      }
    }
  }
  curl_global_cleanup();
  return otrace_tools::FinishOutput(kTool, status);
}

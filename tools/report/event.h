// One error log as one event for an error tracker: the exception and its
// frames for a crash log, the message for any other, the breadcrumbs of
// every thread, and the modules with their debug ids.
#ifndef OTRACE_REPORT_EVENT_H
#define OTRACE_REPORT_EVENT_H

#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "frame_resolver.h"
#include "log_file.h"

namespace otrace_report {

using Json = nlohmann::ordered_json;

struct EventOptions {
  std::string release;      // left out when empty
  std::string environment;  // left out when empty
  std::string server_name;
};

// The event's id: 32 lower-case hex digits made from the log's bytes and its
// modification time, so that the same log gives the same id every time, and
// a log written again with the same text (the same error, later) another.
std::string EventId(const std::string& content, const std::timespec& modified);

// The event for a log read from `content`, modified at `modified`.
Json BuildEvent(const otrace_tools::ErrorLog& log, const std::string& event_id, const std::timespec& modified,
                const EventOptions& options, otrace_tools::FrameResolver& resolver);

}  // namespace otrace_report

#endif

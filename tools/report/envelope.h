// The envelope an event travels in: a header line, an item header giving
// the payload's exact length in bytes, and the payload, each one line.
#ifndef OTRACE_REPORT_ENVELOPE_H
#define OTRACE_REPORT_ENVELOPE_H

#include <string>

#include "event.h"

namespace otrace_report {

// `dsn` goes into the header when not empty.
std::string Envelope(const Json& event, const std::string& dsn);

// JSON as one line. Text that is not UTF-8 (a breadcrumb of raw bytes) has
// each bad byte replaced by U+FFFD, so that the payload stays valid JSON.
std::string JsonLine(const Json& json);

}  // namespace otrace_report

#endif

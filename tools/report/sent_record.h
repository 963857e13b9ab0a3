// Which logs of a folder a tracker has accepted: a file beside them,
// ".otrace-report", one line per log, "EVENT_ID FILE_NAME". The error log
// rotation and OClearErrorLog delete ".txt" files only, so it stays.
#ifndef OTRACE_REPORT_SENT_RECORD_H
#define OTRACE_REPORT_SENT_RECORD_H

#include <map>
#include <string>

namespace otrace_report {

class SentRecord {
 public:
  static constexpr const char* kFileName = ".otrace-report";

  // Reads the record of `folder`; a missing or unreadable one is empty.
  explicit SentRecord(std::string folder);

  // True when the log named `name` was accepted with this event id: a log
  // written again under the same name has another id.
  bool WasSent(const std::string& name, const std::string& event_id) const;

  // Notes the log as sent and writes the record anew (to a new file, then
  // renamed over the old one, so that it is never seen half written),
  // keeping only logs that are still there. False with errno set when it
  // could not be written.
  bool Add(const std::string& name, const std::string& event_id);

  const std::string& Path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
  std::map<std::string, std::string> sent_;  // file name -> event id
};

}  // namespace otrace_report

#endif

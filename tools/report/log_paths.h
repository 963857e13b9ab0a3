// The logs a PATH argument names: the file itself, or a folder's
// errorlogs/ when it has one, else the folder's own errorlogNNNNN.txt files.
#ifndef OTRACE_REPORT_LOG_PATHS_H
#define OTRACE_REPORT_LOG_PATHS_H

#include <string>
#include <vector>

namespace otrace_report {

struct LogPath {
  std::string path;    // to open
  std::string folder;  // where its record of sent logs is kept
  std::string name;    // its file name, the record's key
};

// The logs in the order they were written (by number, for a folder).
// False with `why` set when the argument names nothing that can be read.
bool FindLogs(const std::string& argument, std::vector<LogPath>& logs, std::string& why);

// "errorlog" and at least five digits, then ".txt", as the library names them.
bool IsLogName(const std::string& name);

}  // namespace otrace_report

#endif

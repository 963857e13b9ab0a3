#include "sent_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

namespace otrace_report {
namespace {

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

bool IsFile(const std::string& path) {
  struct stat facts {};
  return lstat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode);
}

}  // namespace

SentRecord::SentRecord(std::string folder) : folder_(std::move(folder)), path_(folder_ + "/" + kFileName) {
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || space == 0 || space + 1 >= line.size()) continue;
    sent_[line.substr(space + 1)] = line.substr(0, space);
  }
}

bool SentRecord::WasSent(const std::string& name, const std::string& event_id) const {
  const auto found = sent_.find(name);
  return found != sent_.end() && found->second == event_id;
}

bool SentRecord::Add(const std::string& name, const std::string& event_id) {
  sent_[name] = event_id;
  std::ostringstream text;
  text << "# otrace-report: the logs of this folder an error tracker accepted, by event id and file name\n";
  for (auto entry = sent_.begin(); entry != sent_.end();) {
    if (entry->first != name && !IsFile(folder_ + "/" + entry->first)) {
      entry = sent_.erase(entry);
      continue;
    }
    text << entry->second << ' ' << entry->first << '\n';
    ++entry;
  }
  // A name of our own that no other run uses, made afresh: nothing that was
  // there (a link) is written through.
  const std::string temporary = path_ + ".new." + std::to_string(getpid());
  (void)unlink(temporary.c_str());  // left by a run of the same number that was stopped
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = WriteAll(fd, text.str());
  int error = written ? 0 : errno;
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && rename(temporary.c_str(), path_.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    (void)unlink(temporary.c_str());
    errno = error;
  }
  return written;
}

}  // namespace otrace_report

// Every file-system call of the error-log path, failed one at a time, and a
// disk that fills up part way through a log.
//
// For each scenario a clean run first counts the calls of each kind; then the
// scenario runs again once per call and errno, with that one call failing.
// After each faulty run the process writes one clean follow-up log, and the
// folder must show that nothing was lost: old files intact, the faulty log
// absent or a prefix of its text, and the follow-up log whole, numbered after
// the faulty one and holding every breadcrumb that no log took.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "fixture.h"
#include "interpose.h"

namespace otrace_test {
namespace {

int CountOpenFds() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// name -> content; folders show as "<folder>".
using Snapshot = std::map<std::string, std::string>;

Snapshot TakeSnapshot() {
  Snapshot snapshot;
  for (const std::string& name : ListFolder("errorlogs")) {
    struct stat info {};
    const std::string path = "errorlogs/" + name;
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      snapshot[name] = "<folder>";
    } else {
      snapshot[name] = ReadFile(path);
    }
  }
  return snapshot;
}

int NumberOf(const std::string& name) {
  int number = 0;
  return std::sscanf(name.c_str(), "errorlog%d.txt", &number) == 1 ? number : 0;
}

bool EndsWithTxt(const std::string& name) {
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".txt") == 0;
}

bool IsPrefix(const std::string& text, const std::string& of) {
  return text.size() <= of.size() && of.compare(0, text.size(), text) == 0;
}

const std::string kLongText = [] {
  std::string text;
  for (int i = 0; text.size() < 40000; ++i) text += std::to_string(i) + ",";
  return text;
}();

enum class Action { kError, kLongError, kWideError, kClear };

struct Scenario {
  const char* label;
  std::vector<int> existing;        // logs left by an earlier process
  std::vector<std::string> others;  // other entries; a trailing '/' makes a folder
  int priorLogs;                    // clean logs this process writes first
  Action action;
  int expectedNumber;  // the faulty log's number when nothing fails (clear: 0)
  bool deletes;        // the faulty call deletes the folder's ".txt" files
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.label; }

const std::vector<std::string> kFaultyTrace = {"c2 more", "c1"};

std::string FaultyLog(Action action) {
  if (action == Action::kLongError) return ExpectedLog(kLongText + "|7", kFaultyTrace);
  if (action == Action::kWideError) return ExpectedLog("head" + std::string(19999, '0') + "7|tail", kFaultyTrace);
  return ExpectedLog("disk full 42", kFaultyTrace);
}

struct Outcome {
  int fdsBefore;
  int fdsAfter;
  int fired;
  std::string failedName;  // the entry whose deletion was made to fail
  Snapshot before;  // just before the faulty call
  Snapshot after;   // after the follow-up log
};

void SetUpFolder(const Scenario& s) {
  if (s.existing.empty() && s.others.empty()) return;
  MakeLogs(s.existing);
  for (const std::string& name : s.others) {
    if (name.back() == '/') {
      MakeFolder("errorlogs/" + name.substr(0, name.size() - 1));
    } else {
      WriteFile("errorlogs/" + name, "keep " + name);
    }
  }
}

// Runs the scenario in a fresh folder with a freshly loaded library; arm()
// sets up the fault just before the faulty call.
template <typename Arm>
Outcome RunScenario(const Scenario& s, Arm arm) {
  ScratchFolder scratch;
  Library lib;
  SetUpFolder(s);
  for (int i = 1; i <= s.priorLogs; ++i) lib.Errr("prior %d", i);
  // Taken away behind the process's back: a reset numbering must find it free.
  if (s.action == Action::kClear) (void)unlink(LogName(1).c_str());

  Outcome out{};
  out.before = TakeSnapshot();
  lib.LogFunctionTrace("c1", nullptr);
  lib.LogFunctionTrace("c2 ", "more");
  out.fdsBefore = CountOpenFds();
  arm();
  switch (s.action) {
    case Action::kError: lib.Errr("disk %s %d", "full", 42); break;
    case Action::kLongError: lib.Errr("%s|%d", kLongText.c_str(), 7); break;
    // A precision this large makes the formatter allocate a work buffer.
    case Action::kWideError: lib.Errr("head%.20000d|%s", 7, "tail"); break;
    case Action::kClear: lib.ClearErrorLog(); break;
  }
  out.fired = fault_fired();
  out.failedName = fault_failed_name();
  fault_disarm();
  out.fdsAfter = CountOpenFds();

  lib.LogFunctionTrace("follow", nullptr);
  lib.Errr("after");
  out.after = TakeSnapshot();
  return out;
}

struct Fault {
  fault_call call;
  fault_mode mode;
  int error;
  bool mayCutTheLog;  // a failed write or formatting may leave a prefix
};

std::string Describe(const Fault& f, int occurrence) {
  std::string text = std::string(fault_call_name(f.call)) + " #" + std::to_string(occurrence);
  if (f.mode == FAULT_SHORT) return text + " short";
  if (f.mode == FAULT_SHORT_THEN_FAIL) return text + " short then ENOSPC";
  return text + " " + strerrorname_np(f.error);
}

const std::vector<Fault> kFaults = {
    {FAULT_MKDIR, FAULT_FAIL, EACCES, false},       {FAULT_MKDIR, FAULT_FAIL, ENOSPC, false},
    {FAULT_OPEN, FAULT_FAIL, EACCES, false},        {FAULT_OPEN, FAULT_FAIL, EMFILE, false},
    {FAULT_OPEN, FAULT_FAIL, ENOSPC, false},        {FAULT_OPEN, FAULT_FAIL, ENOENT, false},
    {FAULT_WRITE, FAULT_FAIL, ENOSPC, true},        {FAULT_WRITE, FAULT_FAIL, EIO, true},
    {FAULT_WRITE, FAULT_FAIL, EINTR, false},        {FAULT_WRITE, FAULT_SHORT, 0, true},
    {FAULT_WRITE, FAULT_SHORT_THEN_FAIL, 0, true},  {FAULT_CLOSE, FAULT_FAIL, EIO, false},
    {FAULT_CLOSE, FAULT_FAIL, EINTR, false},        {FAULT_STAT, FAULT_FAIL, EACCES, false},
    {FAULT_STAT, FAULT_FAIL, EIO, false},           {FAULT_STAT, FAULT_FAIL, ENOMEM, false},
    {FAULT_STAT, FAULT_FAIL, EPERM, false},
    {FAULT_GETDENTS, FAULT_FAIL, EIO, false},       {FAULT_GETDENTS, FAULT_FAIL, ENOMEM, false},
    {FAULT_UNLINKAT, FAULT_FAIL, EACCES, false},    {FAULT_UNLINKAT, FAULT_FAIL, EBUSY, false},
    {FAULT_FOPENCOOKIE, FAULT_FAIL, ENOMEM, true},  {FAULT_MALLOC, FAULT_FAIL, ENOMEM, true},
};

// The number after `number` that no surviving old log holds: counting on
// skips a taken number.
int NextFree(int number, const std::vector<std::string>& oldLeft) {
  const auto taken = [&](int n) {
    return std::find(oldLeft.begin(), oldLeft.end(), LogName(n).substr(sizeof "errorlogs/" - 1)) != oldLeft.end();
  };
  do {
    ++number;
  } while (taken(number));
  return number;
}

// The checks that hold whatever single call failed.
void CheckOutcome(const Scenario& s, const Fault& f, const Outcome& out) {
  EXPECT_EQ(out.fdsAfter, out.fdsBefore) << "file descriptor leaked";

  // Deleted names may be taken again by the new logs; anywhere else an old
  // file must be exactly as it was.
  std::vector<std::string> added;
  std::vector<std::string> oldTxtLeft;
  for (const auto& [name, content] : out.after) {
    const auto old = out.before.find(name);
    if (old != out.before.end() && old->second == content) {
      if (EndsWithTxt(name) && content != "<folder>") oldTxtLeft.push_back(name);
      continue;
    }
    if (old != out.before.end()) {
      EXPECT_TRUE(s.deletes) << name << " was overwritten";
    }
    added.push_back(name);
  }
  if (s.deletes && f.call == FAULT_UNLINKAT) {
    // The failed deletion is skipped and the listing deletes everything else.
    std::vector<std::string> expected;
    if (out.before.count(out.failedName) != 0 && out.before.at(out.failedName) != "<folder>") {
      expected.push_back(out.failedName);
    }
    EXPECT_EQ(oldTxtLeft, expected) << "the listing stopped at the failed deletion";
  }

  const auto follow = std::find_if(added.begin(), added.end(), [&](const std::string& name) {
    return out.after.at(name).rfind("Error:after", 0) == 0;
  });
  ASSERT_NE(follow, added.end()) << "the follow-up log is missing";
  const std::string followName = *follow;
  added.erase(follow);
  ASSERT_LE(added.size(), 1u) << "more than one faulty log";

  const bool created = !added.empty();
  std::vector<std::string> followTrace = {"follow"};
  if (!created) followTrace.insert(followTrace.end(), kFaultyTrace.begin(), kFaultyTrace.end());
  EXPECT_EQ(out.after.at(followName), ExpectedLog("after", followTrace));

  if (s.action == Action::kClear) {
    EXPECT_FALSE(created);
    EXPECT_EQ(NumberOf(followName), 1) << "the numbering did not restart";
    return;
  }
  if (!created) {
    EXPECT_TRUE(f.call == FAULT_OPEN || f.call == FAULT_MKDIR) << "the log was lost";
    EXPECT_EQ(NumberOf(followName), NextFree(s.expectedNumber, oldTxtLeft)) << "the failed number was not used up";
    return;
  }
  const std::string& content = out.after.at(added.front());
  EXPECT_EQ(NumberOf(followName), NextFree(NumberOf(added.front()), oldTxtLeft));
  if (f.mayCutTheLog) {
    EXPECT_TRUE(IsPrefix(content, FaultyLog(s.action)))
        << "not a prefix of the log; " << content.size() << " bytes";
  } else {
    EXPECT_EQ(content, FaultyLog(s.action));
  }
}

// Kernels without openat2 (ENOSYS), and sandboxes that filter it (EPERM),
// take the library's fallback path for creating a log, so every scenario
// runs all three ways.
class WithoutOpenat2 {
 public:
  explicit WithoutOpenat2(int error) { fault_set_openat2_error(error); }
  ~WithoutOpenat2() { fault_set_openat2_error(0); }
  WithoutOpenat2(const WithoutOpenat2&) = delete;
  WithoutOpenat2& operator=(const WithoutOpenat2&) = delete;
};

class EveryCall : public ::testing::TestWithParam<std::tuple<Scenario, int>> {};

TEST_P(EveryCall, FailingAnyOneCallLosesNothing) {
  const Scenario& s = std::get<0>(GetParam());
  const WithoutOpenat2 fallback(std::get<1>(GetParam()));
  int counts[FAULT_CALL_COUNT] = {};
  const Outcome clean = RunScenario(s, [&] { fault_arm_counting(); });
  for (int c = 0; c < FAULT_CALL_COUNT; ++c) counts[c] = fault_count(static_cast<fault_call>(c));
  {
    SCOPED_TRACE("no fault");
    CheckOutcome(s, Fault{FAULT_CALL_COUNT, FAULT_FAIL, 0, false}, clean);
  }

  long injected = 0;
  for (const Fault& f : kFaults) {
    if (!fault_supported(f.call)) continue;
    for (int n = 1; n <= counts[f.call]; ++n) {
      SCOPED_TRACE(Describe(f, n));
      const Outcome out = RunScenario(s, [&] { fault_arm(f.call, n, f.mode, f.error); });
      ASSERT_TRUE(out.fired);
      CheckOutcome(s, f, out);
      ++injected;
      if (HasFatalFailure()) return;
    }
  }
  std::cout << "[ faults   ] " << s.label << ": " << injected << " single faults injected; calls:";
  for (int c = 0; c < FAULT_CALL_COUNT; ++c) {
    if (counts[c] != 0) std::cout << " " << fault_call_name(static_cast<fault_call>(c)) << "=" << counts[c];
  }
  std::cout << "\n";
  RecordProperty("faults_injected", static_cast<int>(injected));
}

std::vector<int> Range(int from, int to) {
  std::vector<int> numbers;
  for (int n = from; n <= to; ++n) numbers.push_back(n);
  return numbers;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, EveryCall,
    ::testing::Combine(::testing::Values(
        Scenario{"NoFolder", {}, {}, 0, Action::kError, 1, false},
        Scenario{"ScanPast1To3", {1, 2, 3}, {}, 0, Action::kError, 4, false},
        Scenario{"CountOn", {}, {}, 2, Action::kError, 3, false},
        Scenario{"Rotate", Range(1, 32), {"notes.txt", "keep.dat", "x.txt/"}, 0, Action::kError, 1, true},
        Scenario{"LongMessage", {}, {}, 0, Action::kLongError, 1, false},
        Scenario{"WideNumber", {}, {}, 0, Action::kWideError, 1, false},
        Scenario{"Clear", {}, {"notes.txt", "keep.dat", "x.txt/"}, 3, Action::kClear, 0, true}),
                       ::testing::Values(0, ENOSYS, EPERM)),
    [](const ::testing::TestParamInfo<std::tuple<Scenario, int>>& info) {
      const int error = std::get<1>(info.param);
      return std::string(std::get<0>(info.param).label) +
             (error == 0 ? "" : std::string("Openat2") + strerrorname_np(error));
    });

// A disk that fills up after `budget` bytes: the log keeps exactly the bytes
// that fit and nothing after them; its breadcrumbs are gone with it.
class DiskFull : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DiskFull, LogKeepsExactlyThePrefixThatFit) {
  const Scenario s{"DiskFull", {}, {}, 0, Action::kLongError, 1, false};
  const std::string full = FaultyLog(s.action);
  const std::size_t budget = std::min(GetParam(), full.size() + 1);
  const Outcome out = RunScenario(s, [&] { fault_arm_disk_full(budget); });

  EXPECT_EQ(out.fdsAfter, out.fdsBefore);
  EXPECT_EQ(out.after.at("errorlog00001.txt"), full.substr(0, std::min(budget, full.size())));
  EXPECT_EQ(out.after.at("errorlog00002.txt"), ExpectedLog("after", {"follow"}));
  EXPECT_EQ(out.after.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Budgets, DiskFull,
                         ::testing::Values(0, 1, 5, 6, 100, 16383, 16384, 16385, 32768, 40000, 40100,
                                           static_cast<std::size_t>(-1)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return info.param == static_cast<std::size_t>(-1) ? std::string("Unlimited")
                                                                              : "b" + std::to_string(info.param);
                         });

// The folder loses its write permission between two logs and gets it back.
void LoseWritePermission(Library& lib, void (*revoke)(), void (*restore)()) {
  lib.Errr("one");
  revoke();
  lib.LogFunctionTrace("pending", nullptr);
  lib.Errr("two");
  lib.ClearErrorLog();  // deletes nothing, but the numbering restarts
  restore();
  lib.Errr("three");
}

void ExpectPermissionOutcome() {
  EXPECT_EQ(ListFolder("errorlogs"), (std::vector<std::string>{"errorlog00001.txt", "errorlog00002.txt"}));
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("one", {}));
  EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("three", {"pending"}));
}

TEST(ReadOnlyFolder, InjectedPermissionLossWritesNothingAndKeepsTheTrace) {
  ScratchFolder scratch;
  Library lib;
  LoseWritePermission(lib, [] { fault_arm_read_only(); }, [] { fault_disarm(); });
  ExpectPermissionOutcome();
}

// The same with real permissions, as an unprivileged user: root ignores them.
TEST(ReadOnlyFolder, RealPermissionLossWritesNothingAndKeepsTheTrace) {
  ScratchFolder scratch;
  Library lib;
  const auto revoke = [] { (void)chmod("errorlogs", 0555); };
  const auto restore = [] { (void)chmod("errorlogs", 0755); };
  if (geteuid() != 0) {
    LoseWritePermission(lib, revoke, restore);
    ExpectPermissionOutcome();
    return;
  }
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(chown(scratch.path().c_str(), kNobody, kNobody), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    LoseWritePermission(lib, revoke, restore);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "could not become an unprivileged user";
  ExpectPermissionOutcome();
}

// Prints how many faults the whole run injected.
class FaultTotal : public ::testing::Environment {
 public:
  void TearDown() override { std::cout << "[ faults   ] " << fault_total_injected() << " faults injected in all\n"; }
};

const auto* const kFaultTotal = ::testing::AddGlobalTestEnvironment(new FaultTotal);

}  // namespace
}  // namespace otrace_test

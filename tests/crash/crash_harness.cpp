#include "crash_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>

#include "allocation_counter.h"
#include "crash_sites.h"
#include "otrace.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer would take these signals first and report them itself;
// here the crash handler under test must be the first.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:handle_sigtrap=0:"
         "allow_user_segv_handler=1";
}
#endif

// The crash library's bound on its own work, shortened for the cases that
// wait it out. An internal of the library, not part of its header.
extern "C" void otrace_crash_set_time_bound_ms(unsigned ms);

namespace otrace_test {

// ---- A forked child ------------------------------------------------------------------

ChildEnd RunChild(const std::function<void()>& body, ChildStandardError where) {
  ChildEnd end;
  int ends[2] = {-1, -1};
  if (where == ChildStandardError::kCaptured && pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for the child's standard error: " << std::strerror(errno);
    return end;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = where == ChildStandardError::kCaptured ? ends[1]
                    : where == ChildStandardError::kToFile
                        ? open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                        : STDERR_FILENO;
    if (err < 0 || dup2(err, STDERR_FILENO) < 0) _exit(kCannotSetUp);
    body();
    _exit(91);
  }
  if (ends[1] >= 0) close(ends[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    if (ends[0] >= 0) close(ends[0]);
    return end;
  }
  // The pipe is read until all its writers have gone (then -1, which poll
  // passes over, so that it only waits the tick), or for a second after the
  // child ended, when a process the child made keeps it open.
  int reading = ends[0];
  bool ended = false;
  for (;;) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ended && waitpid(pid, &end.status, WNOHANG) == pid) {
      ended = true;
      end.seconds = seconds;
    }
    if (!ended && seconds > kHangGuardSeconds) {
      end.hung = true;
      kill(pid, SIGKILL);
      waitpid(pid, &end.status, 0);
      ended = true;
      end.seconds = seconds;
    }
    if (ended && (reading < 0 || seconds > end.seconds + 1.0)) break;
    struct pollfd readable = {reading, POLLIN, 0};
    if (poll(&readable, 1, 10) > 0) {
      char chunk[4096];
      const ssize_t got = read(reading, chunk, sizeof chunk);
      if (got > 0) end.err.append(chunk, static_cast<std::size_t>(got));
      if (got == 0) reading = -1;
    }
  }
  if (ends[0] >= 0) close(ends[0]);
  return end;
}

std::string DescribeEnd(int status) {
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

bool CouldNotSetUp(const ChildEnd& end) { return WIFEXITED(end.status) && WEXITSTATUS(end.status) == kCannotSetUp; }

void ExpectEnd(const ChildEnd& end, int endSignal, int exitCode, bool waitsOutTheBound) {
  if (endSignal != 0) {
    EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == endSignal)
        << "ended by " << DescribeEnd(end.status) << ", expected signal " << strsignal(endSignal) << "\n"
        << end.err;
  } else {
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == exitCode)
        << "ended by " << DescribeEnd(end.status) << ", expected exit code " << exitCode << "\n"
        << end.err;
  }
  if (waitsOutTheBound) {
    EXPECT_GE(end.seconds, 0.9 * kShortBoundMs / 1000) << "ended before the bound";
  }
  EXPECT_LT(end.seconds, kQuickSeconds) << "took " << end.seconds << " s";
}

void LeaveBreadcrumbs(const char* name) {
  OLogFunctionTrace("main", nullptr);
  OLogFunctionTrace("step_one", nullptr);
  OLogFunctionTrace(name, nullptr);
}

// ---- What the children do ----------------------------------------------------------

void NullDereference() {
  StartCountingAllocations();
  crash_site_null_dereference();
}

void Abort() {
  StartCountingAllocations();
  std::abort();
}

void DivideByZero() {
  StartCountingAllocations();
  (void)crash_site_divide_by_zero(7);
}

void TrapInstruction() {
  StartCountingAllocations();
  crash_site_trap_instruction();
}

void Breakpoint() {
  StartCountingAllocations();
  crash_site_breakpoint();
}

void StackOverflow() {
  StartCountingAllocations();
  (void)crash_site_recurse(0);
}

void RaiseBusError() {
  StartCountingAllocations();
  (void)raise(SIGBUS);
}

void ShortBound() { otrace_crash_set_time_bound_ms(kShortBoundMs); }

bool SetHandler(int sig, void (*handler)(int, siginfo_t*, void*), int flags, struct sigaction* saved) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | flags;
  return sigaction(sig, &action, saved) == 0;
}

bool SetHandler(int sig, void (*handler)(int), int flags) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = flags;
  return sigaction(sig, &action, nullptr) == 0;
}

// ---- Sandboxes: raw seccomp filters ------------------------------------------------

struct sock_filter LoadCallNumber() { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)); }

struct sock_filter ReturnAction(unsigned action) { return BPF_STMT(BPF_RET | BPF_K, action); }

void LoadFilter(std::vector<struct sock_filter> filter, unsigned flags) {
  struct sock_fprog program;
  program.len = static_cast<unsigned short>(filter.size());
  program.filter = filter.data();
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(kCannotSetUp);
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program) != 0) _exit(kCannotSetUp);
}

void FilterOne(long number, unsigned action, unsigned flags) {
  LoadFilter({LoadCallNumber(), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
              ReturnAction(action), ReturnAction(SECCOMP_RET_ALLOW)},
             flags);
}

void TrapDeniedCall() { FilterOne(SYS_sysinfo, SECCOMP_RET_TRAP); }

// ---- The crash log's frame lines ---------------------------------------------------

namespace {

bool IsHex(const std::string& text, std::size_t from, std::size_t to) {
  if (text.compare(from, 2, "0x") != 0 || to <= from + 2) return false;
  return text.find_first_not_of("0123456789abcdef", from + 2) >= to;
}

// "#<n>" or "#<n>..#<m>".
bool ParseIndices(const std::string& field, Frame* frame) {
  const std::size_t dots = field.find("..#");
  const std::string first = field.substr(1, dots == std::string::npos ? std::string::npos : dots - 1);
  const std::string last = dots == std::string::npos ? first : field.substr(dots + 3);
  if (first.empty() || last.empty() || first.find_first_not_of("0123456789") != std::string::npos ||
      last.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  frame->index = std::stoi(first);
  frame->last = std::stoi(last);
  return frame->last >= frame->index;
}

// "<text>+0x<hex>"
bool SplitOffset(const std::string& text, std::string* before, std::string* offset) {
  const std::size_t plus = text.rfind("+0x");
  if (plus == std::string::npos || plus == 0 || !IsHex(text, plus + 1, text.size())) return false;
  *before = text.substr(0, plus);
  *offset = text.substr(plus + 1);
  return true;
}

// The marks a frame line may end with, in the order the line gives them.
const char* const kMarks[] = {"replaced on disk", "interrupted", "found by scanning"};

}  // namespace

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool Frame::Marked(const std::string& mark) const { return std::find(marks.begin(), marks.end(), mark) != marks.end(); }

bool ParseFrame(const std::string& line, Frame* frame) {
  if (line.empty() || line[0] != '#') return false;
  const std::size_t space = line.find(' ');
  const std::size_t second = space == std::string::npos ? space : line.find(' ', space + 1);
  if (second == std::string::npos) return false;
  if (!ParseIndices(line.substr(0, space), frame) || !IsHex(line, space + 1, second)) return false;
  frame->address = line.substr(space + 1, second - space - 1);
  std::string where = line.substr(second + 1);
  if (frame->last > frame->index) {
    const std::string times = " (" + std::to_string(frame->last - frame->index + 1) + " times)";
    if (!EndsWith(where, times)) return false;
    where.resize(where.size() - times.size());
  }
  for (std::size_t i = std::size(kMarks); i-- > 0;) {
    const std::string mark = std::string(" (") + kMarks[i] + ")";
    if (EndsWith(where, mark)) {
      where.resize(where.size() - mark.size());
      frame->marks.insert(frame->marks.begin(), kMarks[i]);
    }
  }
  if (where == "?") return true;
  // The name follows the module's offset, after the last space; the
  // module's path may hold spaces too.
  const std::size_t nameAt = where.rfind(' ');
  if (nameAt != std::string::npos && SplitOffset(where.substr(nameAt + 1), &frame->name, &frame->nameOffset) &&
      SplitOffset(where.substr(0, nameAt), &frame->module, &frame->offset)) {
    return true;
  }
  frame->name.clear();
  frame->nameOffset.clear();
  return SplitOffset(where, &frame->module, &frame->offset);
}

std::vector<Frame> FramesOf(const std::string& text) {
  std::vector<Frame> frames;
  for (const std::string& line : Lines(text)) {
    if (line == "Function trace:") break;
    Frame frame;
    if (ParseFrame(line, &frame)) frames.push_back(frame);
  }
  return frames;
}

}  // namespace otrace_test

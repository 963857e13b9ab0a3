// What the crash tests share: a forked child and how it ended, the crashes
// the children make, the host's handlers and sandboxes they set up first,
// and the frame lines of the crash logs they leave.
#ifndef OTRACE_TESTS_CRASH_HARNESS_H
#define OTRACE_TESTS_CRASH_HARNESS_H

#include <linux/filter.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

namespace otrace_test {

// Hang guard only: a child normally ends in well under a second, or, when
// it waits out the handler's bound, in about one.
constexpr int kHangGuardSeconds = 60;
// What every child must end within, well inside the handler's usual 10 s
// bound; and the bound that the cases that wait it out use instead.
constexpr double kQuickSeconds = 5.0;
constexpr unsigned kShortBoundMs = 1000;
// A set-up that cannot be done here (no seccomp, say) exits with it; the
// case is then skipped.
constexpr int kCannotSetUp = 97;
// What a host's handler that ends the process its own way exits with.
constexpr int kHostExitCode = 42;

// ---- A forked child ------------------------------------------------------------------

struct ChildEnd {
  int status = 0;
  bool hung = false;  // still running after kHangGuardSeconds, and killed
  double seconds = 0.0;
  std::string err;  // what it wrote on standard error, when captured
};

// Where the child's standard error goes.
enum class ChildStandardError {
  kInherited,  // the test's own
  kToFile,     // "stderr.txt" in the working directory
  kCaptured,   // a pipe that the parent reads into ChildEnd::err
};

// Runs body in a forked child, which exits with 91 when body returns, and
// waits for the child's end.
ChildEnd RunChild(const std::function<void()>& body, ChildStandardError err);

// "signal Segmentation fault", "exit code 3", ...
std::string DescribeEnd(int status);
// The child exited with kCannotSetUp.
bool CouldNotSetUp(const ChildEnd& end);
// The child ended by endSignal or, when that is 0, exited with exitCode;
// within kQuickSeconds, and when it waits out the short bound, not before.
void ExpectEnd(const ChildEnd& end, int endSignal, int exitCode, bool waitsOutTheBound);

// In the child: the breadcrumbs "main", "step_one", then name, newest.
void LeaveBreadcrumbs(const char* name);

// ---- What the children do ----------------------------------------------------------

// Crashes of the kind each name says, with the allocations counted from
// just before.
void NullDereference();
void Abort();
void DivideByZero();
void TrapInstruction();
void Breakpoint();
void StackOverflow();
void RaiseBusError();

// The handler's bound on its own work cut to kShortBoundMs.
void ShortBound();

// The host's own handler for sig, with SA_SIGINFO and flags; the action it
// replaces kept in *saved when asked. False when sigaction refuses.
bool SetHandler(int sig, void (*handler)(int, siginfo_t*, void*), int flags = 0,
                struct sigaction* saved = nullptr);
// The same for a handler that takes the signal's number only.
bool SetHandler(int sig, void (*handler)(int), int flags = 0);

// ---- Sandboxes: raw seccomp filters ------------------------------------------------

// The filter's first step, which loads the system call's number; and a step
// that returns `action`.
struct sock_filter LoadCallNumber();
struct sock_filter ReturnAction(unsigned action);
// Loads the filter (flags as seccomp takes them), with no new privileges;
// a child that cannot exits with kCannotSetUp.
void LoadFilter(std::vector<struct sock_filter> filter, unsigned flags);
// One system call gets `action`; the rest are allowed.
void FilterOne(long number, unsigned action, unsigned flags = 0);
// The system call that write_hook_denied_call makes is trapped with SIGSYS.
void TrapDeniedCall();

// ---- The crash log's frame lines ---------------------------------------------------

std::vector<std::string> Lines(const std::string& text);
bool EndsWith(const std::string& text, const std::string& end);

using Marks = std::vector<std::string>;

// A frame line: "#<n> 0x<address> <module>+0x<offset> <name>+0x<offset>" or
// "#<n> 0x<address> ?", the name left out when unknown; then the marks
// " (replaced on disk)" when the module's file was, " (interrupted)" or
// " (found by scanning)"; and for a run of identical frames
// "#<n>..#<m> ... (<count> times)".
struct Frame {
  int index = -1;
  int last = -1;  // the run's last frame; index for a single frame
  std::string address;
  std::string module;  // empty for "?"
  std::string offset;
  std::string name;  // empty when not named
  std::string nameOffset;
  Marks marks;  // in the line's order; the run's count is not one

  bool Marked(const std::string& mark) const;
};

bool ParseFrame(const std::string& line, Frame* frame);
// The frame lines of a crash log, before its function trace.
std::vector<Frame> FramesOf(const std::string& text);

}  // namespace otrace_test

#endif  // OTRACE_TESTS_CRASH_HARNESS_H

// A signal handler on the thread that is recording or writing a log, at
// every instruction: the library's code is single-stepped (the x86 trap
// flag raises SIGTRAP after each instruction), and at the n-th instruction
// of the library the handler records a breadcrumb of its own or writes a
// log, for every n in turn. Neither breadcrumb may be lost or torn, the
// count of breadcrumbs may not move back (a breadcrumb recorded afterwards
// would then write over one of them), and no log may hold a line that was
// half written, or written after the log began.
#include <gtest/gtest.h>

#if defined(__x86_64__) && defined(__linux__)
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <ucontext.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace otrace_test {
namespace {

constexpr greg_t kTrapFlag = 0x100;

// A sanitizer's build runs many more instructions per call, most of them
// its own: there every instruction of a breadcrumb is stepped, but the
// handler acts after about 40 of them, spread over the breadcrumb.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizer = true;
#elif defined(__has_feature)
constexpr bool kSanitizer = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitizer = false;
#endif

long Stride(long instructions) { return kSanitizer ? instructions / 40 + 1 : 1; }

// What the trap handler does, and where.
struct Stepping {
  Library* library = nullptr;
  std::uintptr_t codeStart = 0;  // the library's executable segment
  std::uintptr_t codeEnd = 0;
  std::uintptr_t stopAt = 0;  // stepping ends when this instruction is next
  long counted = 0;           // library instructions stepped so far
  long target = -1;           // the one after which the handler acts
  bool log = false;           // writes a log instead of recording
  const char* name = nullptr;
  const char* text = nullptr;
};
Stepping stepping;

extern "C" __attribute__((noinline)) void OtraceTestStepsEnd() { asm volatile(""); }

void OnTrap(int, siginfo_t*, void* context) {
  auto* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const auto pc = static_cast<std::uintptr_t>(registers[REG_RIP]);
  if (pc == stepping.stopAt) {
    registers[REG_EFL] &= ~kTrapFlag;
    return;
  }
  if (pc < stepping.codeStart || pc >= stepping.codeEnd) return;
  if (stepping.counted++ != stepping.target) return;
  registers[REG_EFL] &= ~kTrapFlag;  // the rest runs at full speed
  if (stepping.log) {
    stepping.library->Errr("in the handler");
  } else {
    stepping.library->LogFunctionTrace(stepping.name, stepping.text);
  }
}

void StartStepping(int, siginfo_t*, void* context) {
  static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

// The executable segment of the module that holds address.
int FindCode(dl_phdr_info* info, size_t, void* data) {
  auto* wanted = static_cast<std::uintptr_t*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (wanted[0] >= start && wanted[0] < start + segment.p_memsz) {
      wanted[1] = start;
      wanted[2] = start + segment.p_memsz;
      return 1;
    }
  }
  return 0;
}

class SameThread : public OtraceTest {
 protected:
  void SetUp() override {
    std::uintptr_t code[3] = {reinterpret_cast<std::uintptr_t>(lib_.LogFunctionTrace), 0, 0};
    ASSERT_EQ(dl_iterate_phdr(FindCode, code), 1);
    stepping = Stepping{};
    stepping.library = &lib_;
    stepping.codeStart = code[1];
    stepping.codeEnd = code[2];
    stepping.stopAt = reinterpret_cast<std::uintptr_t>(&OtraceTestStepsEnd);
    struct sigaction action {};
    action.sa_sigaction = OnTrap;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGTRAP, &action, &previousTrap_), 0);
    action.sa_sigaction = StartStepping;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previousStart_), 0);
  }
  void TearDown() override {
    sigaction(SIGTRAP, &previousTrap_, nullptr);
    sigaction(SIGUSR1, &previousStart_, nullptr);
  }

  // Runs call with the library single-stepped, the handler acting after
  // its target-th instruction; returns how many it counted. The thread has
  // recorded and logged before, so that the count is that of the usual
  // path (libotrace_mt's first breadcrumb takes a ring).
  template <typename Call>
  long Stepped(long target, Call call) {
    if (!warm_) {
      lib_.LogFunctionTrace("warm", nullptr);
      lib_.Errr("warm");
      warm_ = true;
    }
    stepping.counted = 0;
    stepping.target = target;
    raise(SIGUSR1);
    call();
    OtraceTestStepsEnd();
    return stepping.counted;
  }

  // Whether the handler acted in the last stepped call.
  static bool Acted() { return stepping.counted > stepping.target; }

 private:
  bool warm_ = false;
  struct sigaction previousTrap_ {};
  struct sigaction previousStart_ {};
};

// The own trace of a log, newest first.
std::vector<std::string> OwnLines(const std::string& log) {
  const std::string kHead = "\n\nFunction trace:\n";
  std::vector<std::string> lines;
  const std::size_t head = log.find(kHead);
  if (head == std::string::npos) return {"(no trace in: " + log + ")"};
  std::size_t at = head + kHead.size();
  while (at < log.size()) {
    const std::size_t end = log.find('\n', at);
    if (end == std::string::npos || end == at) break;
    lines.push_back(log.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A breadcrumb, as name and text, copied to a given offset in a 16-byte
// block so that each of the library's ways of storing one runs.
class Crumb {
 public:
  Crumb(char letter, std::size_t nameLength, std::size_t textLength, bool withText) : withText_(withText) {
    line_ = std::string(1, letter) + "_" + std::to_string(nameLength) + "_" + std::to_string(textLength) + "_";
    const std::size_t total = nameLength + textLength;
    for (std::size_t i = line_.size(); i < total; ++i) line_ += static_cast<char>('a' + i % 26);
    line_.resize(total);
    std::memcpy(name_ + 5, line_.data(), nameLength);
    name_[5 + nameLength] = '\0';
    std::memcpy(text_ + 7, line_.data() + nameLength, textLength);
    text_[7 + textLength] = '\0';
  }
  const char* name() const { return name_ + 5; }
  const char* text() const { return withText_ ? text_ + 7 : nullptr; }
  const std::string& line() const { return line_; }

 private:
  bool withText_;
  std::string line_;
  alignas(64) char name_[320] = {};
  alignas(64) char text_[320] = {};
};

struct Shape {
  const char* label;
  std::size_t name;
  std::size_t text;
  bool withText;
};

// One block, two, three and four (each stored by a path of its own, the
// last one call further on), measured; a name and a text each held, and
// both measured.
const Shape kShapes[] = {
    {"one block", 9, 0, false},    {"two blocks", 20, 0, false},     {"three blocks", 30, 0, false},
    {"four blocks", 45, 0, false}, {"measured", 120, 0, false},      {"held pair", 10, 12, true},
    {"measured pair", 100, 90, true},
};

TEST_F(SameThread, AHandlerRecordingAtAnyInstructionOfABreadcrumbLosesNothing) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.label);
    const Crumb main('M', shape.name, shape.text, shape.withText);
    const Crumb handler('H', shape.name, shape.text, shape.withText);
    stepping.name = handler.name();
    stepping.text = handler.text();
    const auto record = [&] { lib_.LogFunctionTrace(main.name(), main.text()); };
    const long instructions = Stepped(-1, record);
    lib_.Errr("count");
    ASSERT_GT(instructions, 5);
    for (long target = 0; target < instructions; target += Stride(instructions)) {
      SCOPED_TRACE("handler after instruction " + std::to_string(target) + " of " + std::to_string(instructions));
      lib_.ClearErrorLog();
      lib_.LogFunctionTrace("before", nullptr);
      Stepped(target, record);
      ASSERT_TRUE(Acted());
      lib_.LogFunctionTrace("after", nullptr);
      lib_.Errr("checked");
      const std::vector<std::string> lines = OwnLines(ReadFile(LogName(1)));
      const std::vector<std::string> handlerFirst{"after", main.line(), handler.line(), "before"};
      const std::vector<std::string> mainFirst{"after", handler.line(), main.line(), "before"};
      ASSERT_TRUE(lines == handlerFirst || lines == mainFirst) << ::testing::PrintToString(lines);
    }
  }
}

TEST_F(SameThread, ALogFromAHandlerAtAnyInstructionOfABreadcrumbHasNoTornLine) {
  stepping.log = true;
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.label);
    const Crumb main('M', shape.name, shape.text, shape.withText);
    const auto record = [&] { lib_.LogFunctionTrace(main.name(), main.text()); };
    const long instructions = Stepped(-1, record);
    lib_.Errr("count");
    for (long target = 0; target < instructions; target += Stride(instructions)) {
      SCOPED_TRACE("log after instruction " + std::to_string(target) + " of " + std::to_string(instructions));
      lib_.ClearErrorLog();
      lib_.LogFunctionTrace("before", nullptr);
      Stepped(target, record);
      ASSERT_TRUE(Acted());
      lib_.LogFunctionTrace("after", nullptr);
      lib_.Errr("checked");
      // The breadcrumb is in the handler's log when it was whole by then,
      // else in the next one; never in both, never in part.
      const std::vector<std::string> inHandler = OwnLines(ReadFile(LogName(1)));
      const std::vector<std::string> after = OwnLines(ReadFile(LogName(2)));
      const std::vector<std::string> wholeFirst{main.line(), "before"};
      const std::vector<std::string> notYet{"before"};
      if (inHandler == wholeFirst) {
        EXPECT_EQ(after, std::vector<std::string>{"after"});
      } else {
        ASSERT_EQ(inHandler, notYet);
        EXPECT_EQ(after, (std::vector<std::string>{"after", main.line()}));
      }
    }
  }
}

// A log of a full ring, with the handler recording while the log takes the
// trace: the log holds only breadcrumbs from before it took the trace, each
// whole, and the handler's breadcrumb is in the log when it came before
// that, else in the next log. A search finds where the log starts taking
// the trace; the handler then records at points from there to the end.
TEST_F(SameThread, AHandlerRecordingDuringALogPutsNothingIntoIt) {
  const Crumb handler('H', 20, 0, false);
  stepping.name = handler.name();
  stepping.text = nullptr;
  std::vector<std::string> ring;
  for (int i = 0; i < 64; ++i) ring.push_back("ring_" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 40), 'r'));
  const auto fill = [&] {
    for (const std::string& line : ring) lib_.LogFunctionTrace(line.c_str(), nullptr);
  };
  // True when the handler's breadcrumb came before the log took the trace.
  const auto recordAt = [&](long target) {
    SCOPED_TRACE("handler after instruction " + std::to_string(target));
    lib_.ClearErrorLog();
    fill();
    Stepped(target, [&] { lib_.Errr("stepped"); });
    EXPECT_TRUE(Acted());
    lib_.LogFunctionTrace("after", nullptr);
    lib_.Errr("checked");
    std::vector<std::string> logged = OwnLines(ReadFile(LogName(1)));
    const std::vector<std::string> next = OwnLines(ReadFile(LogName(2)));
    const bool first = !logged.empty() && logged[0] == handler.line();
    if (first) {
      logged.erase(logged.begin());
      EXPECT_EQ(logged.size(), 63u);
      EXPECT_EQ(next, std::vector<std::string>{"after"});
    } else {
      EXPECT_GE(logged.size(), 63u);
      EXPECT_EQ(next, (std::vector<std::string>{"after", handler.line()}));
    }
    for (std::size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(logged[i], ring[63 - i]) << "line " << i;
    return first;
  };
  lib_.ClearErrorLog();
  fill();
  const long instructions = Stepped(-1, [&] { lib_.Errr("counted"); });
  ASSERT_GT(instructions, 64);
  long before = 0;  // the handler's breadcrumb comes before the trace is taken
  long after = instructions - 1;
  ASSERT_TRUE(recordAt(before));
  ASSERT_FALSE(recordAt(after));
  while (after - before > 1 && !HasFailure()) {
    const long middle = (before + after) / 2;
    (recordAt(middle) ? before : after) = middle;
  }
  constexpr long kPoints = 16;
  for (long point = 0; point < kPoints && !HasFailure(); ++point) {
    (void)recordAt(after + (instructions - 1 - after) * point / kPoints);
  }
}

// A thread's first breadcrumb takes its ring (libotrace_mt). A handler that
// records on that thread meanwhile must end up in the same ring: a second
// ring taken for the thread would be lost to it for good, its breadcrumbs
// listed under the thread's id as another thread's section.
TEST_F(SameThread, AHandlerRecordingDuringAThreadsFirstBreadcrumbSharesItsRing) {
  const Crumb main('M', 9, 0, false);
  const Crumb handler('H', 9, 0, false);
  stepping.name = handler.name();
  stepping.text = nullptr;
  // In a thread of its own each time, so that the breadcrumb is its first.
  const auto inNewThread = [&](long target, std::string* log) {
    long counted = 0;
    std::thread thread([&] {
      stepping.counted = 0;
      stepping.target = target;
      raise(SIGUSR1);
      lib_.LogFunctionTrace(main.name(), main.text());
      OtraceTestStepsEnd();
      counted = stepping.counted;
      lib_.ClearErrorLog();
      lib_.Errr("checked");
      *log = ReadFile(LogName(1)) + "\nthread " + std::to_string(syscall(SYS_gettid));
    });
    thread.join();
    return counted;
  };
  std::string unused;
  const long instructions = inNewThread(-1, &unused);
  ASSERT_GT(instructions, 5);
  for (long target = 0; target < instructions && !HasFailure(); target += Stride(instructions)) {
    SCOPED_TRACE("handler after instruction " + std::to_string(target) + " of " + std::to_string(instructions));
    std::string log;
    inNewThread(target, &log);
    const std::string id = log.substr(log.rfind(' ') + 1);
    const std::vector<std::string> lines = OwnLines(log);
    // Taking a ring looks at more or fewer rings from one thread to the
    // next, so the last few targets may lie past this breadcrumb's end.
    if (!Acted()) {
      EXPECT_GT(target, instructions - 16);
      EXPECT_EQ(lines, std::vector<std::string>{main.line()});
      continue;
    }
    const std::vector<std::string> handlerFirst{main.line(), handler.line()};
    const std::vector<std::string> mainFirst{handler.line(), main.line()};
    EXPECT_TRUE(lines == handlerFirst || lines == mainFirst) << ::testing::PrintToString(lines);
    EXPECT_EQ(log.find("Function trace of thread " + id + ":"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace otrace_test

#else
TEST(SameThread, NeedsX86AndLinux) { GTEST_SKIP() << "single-stepping with the trap flag is x86 Linux only"; }
#endif

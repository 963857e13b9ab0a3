// A breadcrumb whose name or text cannot be read faults inside
// OLogFunctionTrace. The host's crash handler then writes an error log, and
// that log must show the trace as it was before the bad call: the newest
// line is the last good breadcrumb, and the older ones are all there.
//
// Each case runs in a forked child with a SIGSEGV handler that calls OErrr
// and exits. Bad texts are a pointer into an unmapped (PROT_NONE) page, and
// texts without a NUL that run into such a page, so that the fault comes
// part way through reading them: in the first blocks, which a breadcrumb
// reads inline, and further on.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"

namespace otrace_test {
namespace {

constexpr int kLogged = 42;    // the handler wrote the log
constexpr int kReturned = 43;  // the bad call came back without a fault

decltype(&::OErrr) handlerErrr = nullptr;

void WriteLogAndExit(int) {
  handlerErrr("crash");
  _exit(kLogged);
}

enum class Bad { kName, kNameWithText, kText };

struct BadPointerCase {
  const char* label;
  int goodBreadcrumbs;  // more than 64 wraps the ring
  Bad which;
  int bytesBeforeGuard;  // the text's bytes before the unmapped page, no NUL; 0 points into it
};

void PrintTo(const BadPointerCase& c, std::ostream* os) { *os << c.label; }

std::string Good(int i) { return "good" + std::to_string(i); }

// A readable page followed by an unmapped one.
class GuardedPage {
 public:
  GuardedPage() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* mapping = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return;
    mapping_ = static_cast<char*>(mapping);
    if (mprotect(mapping_ + page_, page_, PROT_NONE) != 0) {
      munmap(mapping_, 2 * page_);
      mapping_ = nullptr;
    }
  }
  ~GuardedPage() {
    if (mapping_ != nullptr) munmap(mapping_, 2 * page_);
  }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;

  bool ok() const { return mapping_ != nullptr; }

  // count bytes of 'x' that end at the unmapped page; 0 gives its first byte.
  const char* RunningInto(int count) {
    char* guard = mapping_ + page_;
    std::memset(guard - count, 'x', static_cast<std::size_t>(count));
    return guard - count;
  }

 private:
  std::size_t page_;
  char* mapping_ = nullptr;
};

class BadPointer : public OtraceTest, public ::testing::WithParamInterface<BadPointerCase> {};

TEST_P(BadPointer, LeavesTheTraceAsItWas) {
  const BadPointerCase& c = GetParam();
  GuardedPage page;
  ASSERT_TRUE(page.ok());
  const char* bad = page.RunningInto(c.bytesBeforeGuard);

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    handlerErrr = lib_.Errr;
    struct sigaction action = {};
    action.sa_handler = WriteLogAndExit;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, nullptr) != 0 || sigaction(SIGBUS, &action, nullptr) != 0) _exit(1);
    for (int i = 0; i < c.goodBreadcrumbs; ++i) {
      // Every third one with a text, so that both paths fill the ring.
      lib_.LogFunctionTrace(Good(i).c_str(), i % 3 == 2 ? "" : nullptr);
    }
    switch (c.which) {
      case Bad::kName: lib_.LogFunctionTrace(bad, nullptr); break;
      case Bad::kNameWithText: lib_.LogFunctionTrace(bad, "text"); break;
      case Bad::kText: lib_.LogFunctionTrace("caller", bad); break;
    }
    _exit(kReturned);
  }

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), kLogged) << "42: log written, 43: the bad call did not fault";
  std::vector<std::string> newestFirst;
  for (int i = c.goodBreadcrumbs - 1; i >= 0 && i >= c.goodBreadcrumbs - 64; --i) newestFirst.push_back(Good(i));
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("crash", newestFirst));
}

// 3 good breadcrumbs leave the ring fresh; 70 wrap it, so the log holds
// good69 down to good6.
INSTANTIATE_TEST_SUITE_P(
    Calls, BadPointer,
    ::testing::Values(BadPointerCase{"FreshNameIntoUnmappedPage", 3, Bad::kName, 0},
                      BadPointerCase{"FreshNameRunsIntoIt5", 3, Bad::kName, 5},
                      BadPointerCase{"FreshNameRunsIntoIt40", 3, Bad::kName, 40},
                      BadPointerCase{"FreshNameRunsIntoIt100", 3, Bad::kName, 100},
                      BadPointerCase{"FreshNameWithTextIntoUnmappedPage", 3, Bad::kNameWithText, 0},
                      BadPointerCase{"FreshNameWithTextRunsIntoIt20", 3, Bad::kNameWithText, 20},
                      BadPointerCase{"FreshTextIntoUnmappedPage", 3, Bad::kText, 0},
                      BadPointerCase{"FreshTextRunsIntoIt5", 3, Bad::kText, 5},
                      BadPointerCase{"FreshTextRunsIntoIt100", 3, Bad::kText, 100},
                      BadPointerCase{"WrappedNameIntoUnmappedPage", 70, Bad::kName, 0},
                      BadPointerCase{"WrappedNameRunsIntoIt5", 70, Bad::kName, 5},
                      BadPointerCase{"WrappedNameRunsIntoIt40", 70, Bad::kName, 40},
                      BadPointerCase{"WrappedNameRunsIntoIt100", 70, Bad::kName, 100},
                      BadPointerCase{"WrappedNameWithTextIntoUnmappedPage", 70, Bad::kNameWithText, 0},
                      BadPointerCase{"WrappedNameWithTextRunsIntoIt20", 70, Bad::kNameWithText, 20},
                      BadPointerCase{"WrappedTextIntoUnmappedPage", 70, Bad::kText, 0},
                      BadPointerCase{"WrappedTextRunsIntoIt5", 70, Bad::kText, 5},
                      BadPointerCase{"WrappedTextRunsIntoIt100", 70, Bad::kText, 100}),
    [](const ::testing::TestParamInfo<BadPointerCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace otrace_test

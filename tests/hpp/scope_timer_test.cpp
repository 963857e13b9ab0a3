// The C++ helpers of otrace.hpp, linked against the shared library as a host
// would link it. Each test runs in a scratch folder and starts with an empty
// trace and a fresh numbering.
#include "otrace.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

using otrace::ScopeTimer;

// A second guard made by copy or move would run its own destructor for the same scope, so copying
// and moving must stay impossible.
static_assert(std::is_nothrow_constructible_v<ScopeTimer, const char*, double>);
static_assert(std::is_nothrow_destructible_v<ScopeTimer>);
static_assert(!std::is_copy_constructible_v<ScopeTimer> && !std::is_move_constructible_v<ScopeTimer>);
static_assert(!std::is_copy_assignable_v<ScopeTimer> && !std::is_move_assignable_v<ScopeTimer>);

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// LogName(1) gives errorlogs/errorlog00001.txt, a relative path that is right only while the
// scratch folder is current.
std::string LogName(int number) {
  char name[64];
  std::snprintf(name, sizeof name, "errorlogs/errorlog%.5d.txt", number);
  return name;
}

class ScopeHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/otrace-hpp-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    previous_ = fs::current_path();
    // Must come before the first OErrr, because logs are looked up relative to the current folder.
    fs::current_path(scratch_);
    OErrr("drain");  // empties the trace
    // The drain log itself takes a number; clearing after it lets the test's first log be number
    // 1.
    OClearErrorLog();
  }
  void TearDown() override {
    // Leaves the folder before deleting it, so that the next SetUp can still read a valid current
    // path.
    fs::current_path(previous_);
    fs::remove_all(scratch_);
  }
  // Writes a probe log and returns its breadcrumbs, newest first, one a line.
  static std::string Breadcrumbs(int number) {
    // Writing the probe also empties the trace and uses up a number, so the caller passes the next
    // unused one.
    OErrr("probe");
    const std::string log = ReadFile(LogName(number));
    const std::string head = "Error:probe\n\nFunction trace:\n";
    EXPECT_EQ(log.compare(0, head.size(), head), 0) << log;
    return log.substr(head.size());
  }

  fs::path scratch_;
  fs::path previous_;
};

// Digits, a point and three decimals, as "%.3f" prints a non-negative time.
bool IsSeconds(const std::string& text) {
  const std::size_t point = text.find('.');
  // For "0.123" the point is at 1 and the size is 5, so the difference is 4; a second point fails
  // in the loop below.
  if (point == 0 || point == std::string::npos || text.size() - point != 4) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != point && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

// No elapsed time exceeds infinity, so a slow machine cannot push these guards over their limit.
constexpr double kNoLimit = std::numeric_limits<double>::infinity();

void within_limit() {
  OTRACE_TIME_LIMIT(kNoLimit);
  OLogFunctionTrace("inside", nullptr);
}

void over_limit() {
  OTRACE_TIME_LIMIT(-1.0);  // every elapsed time is over a negative limit
  OLogFunctionTrace("inside", nullptr);
}

void breadcrumb_only() { OTRACE_BREADCRUMB(); }

void throws_through_guard() {
  OTRACE_TIME_LIMIT(kNoLimit);
  throw std::runtime_error("unwinding");
}

void nested_outer() {
  OTRACE_TIME_LIMIT(kNoLimit);
  {
    ScopeTimer inner("inner block", kNoLimit);
  }
  OTRACE_BREADCRUMB();
}

TEST_F(ScopeHelpers, WithinLimitLeavesTheFunctionNameAtScopeExit) {
  within_limit();
  EXPECT_EQ(Breadcrumbs(1), "within_limit\ninside\n");
  EXPECT_FALSE(fs::exists(LogName(2)));
}

TEST_F(ScopeHelpers, OverLimitWritesTheTookTooLongLogAndNoBreadcrumb) {
  over_limit();
  const std::string log = ReadFile(LogName(1));
  const std::string head = "Error:Function (over_limit) took too long, ";
  const std::string tail = " (max -1.000)\n\n\nFunction trace:\ninside\n";
  // Keeps the unsigned subtraction below from wrapping and leaves at least one character for the
  // time.
  ASSERT_GT(log.size(), head.size() + tail.size()) << log;
  EXPECT_EQ(log.substr(0, head.size()), head);
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
  EXPECT_TRUE(IsSeconds(log.substr(head.size(), log.size() - head.size() - tail.size()))) << log;
  // The log above already took "inside", so an empty trace shows that the over-limit exit added no
  // breadcrumb.
  EXPECT_EQ(Breadcrumbs(2), "");
}

TEST_F(ScopeHelpers, BreadcrumbMacroNamesTheEnclosingFunction) {
  breadcrumb_only();
  EXPECT_EQ(Breadcrumbs(1), "breadcrumb_only\n");
}

TEST_F(ScopeHelpers, GuardsCloseInnermostFirstAndOnUnwinding) {
  nested_outer();
  EXPECT_THROW(throws_through_guard(), std::runtime_error);
  // Read from the right: the inner guard closes, the macro logs, the outer guard closes, then
  // unwinding closes the last guard.
  EXPECT_EQ(Breadcrumbs(1), "throws_through_guard\nnested_outer\nnested_outer\ninner block\n");
}

}  // namespace

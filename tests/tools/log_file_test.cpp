// How the tools read whole logs: the message, a crash log's header, frames
// and modules, and the breadcrumb sections, from Linux and from Windows.
#include <gtest/gtest.h>

#include <string>

#include "log_file.h"

namespace otrace_tools {
namespace {

constexpr const char* kLinuxCrash =
    "Error:Crash: SIGSEGV (address not mapped)\n"
    "Fault address: 0x10\n"
    "Program counter: 0x55d0c1a2b3c4\n"
    "Thread: 4242\n"
    "#0 0x55d0c1a2b3c4 /usr/bin/host+0x1234 crash_here+0x14\n"
    "#1..#63 0x55d0c1a2b402 /usr/bin/host+0x1302 recurse+0x2d (63 times)\n"
    "... 15328 frames left out ...\n"
    "#15392 0x55d0c1a2b511 /usr/bin/host+0x1411 main+0x40\n"
    "#15393 0x7f0e5e02724a /usr/lib/x86_64-linux-gnu/libc.so.6+0x2724a\n"
    "#15394 0x7f0e5e020000 ? (found by scanning)\n"
    "Module: /usr/bin/host build-id 0352f0e486a31fe5ac8453db52fd1e3d380173f0\n"
    "Module: /usr/lib/x86_64-linux-gnu/libc.so.6 build-id ?\n"
    "\n"
    "Function trace:\n"
    "recurse 3\n"
    "main\n"
    "\n"
    "Function trace of thread 4243:\n"
    "decode_chunk 17\n"
    "\n"
    "read_file\n"
    "\n"
    "Function trace of thread 4244:\n"
    "mix_audio\n";

TEST(LogFileTest, ReadsALinuxCrashLog) {
  const auto log = ReadErrorLog(kLinuxCrash);
  ASSERT_TRUE(log);
  EXPECT_FALSE(log->windows);
  ASSERT_TRUE(log->crash);
  EXPECT_EQ(log->crash->name, "SIGSEGV");
  EXPECT_EQ(log->crash->words, "address not mapped");
  EXPECT_EQ(log->crash->fault_address, 0x10u);
  EXPECT_EQ(log->crash->program_counter, 0x55d0c1a2b3c4u);
  EXPECT_EQ(log->crash->thread, 4242u);
  ASSERT_EQ(log->frames.size(), 5u);
  EXPECT_EQ(log->frames[1].count, 63u);
  EXPECT_EQ(log->frames[2].index, 15392u);
  EXPECT_FALSE(log->frames[4].InModule());
  EXPECT_TRUE(log->frames[4].scanned);
  EXPECT_EQ(log->frames_left_out, 15328u);
  ASSERT_EQ(log->modules.size(), 2u);
  EXPECT_EQ(log->modules[0].identity->value, "0352f0e486a31fe5ac8453db52fd1e3d380173f0");
  EXPECT_FALSE(log->modules[1].identity);
  EXPECT_EQ(log->trace.lines, (std::vector<std::string>{"recurse 3", "main"}));
  EXPECT_FALSE(log->trace.thread);
  ASSERT_EQ(log->other_threads.size(), 2u);
  EXPECT_EQ(log->other_threads[0].thread, 4243u);
  // An empty breadcrumb is a line of its section, not the end of it.
  EXPECT_EQ(log->other_threads[0].lines, (std::vector<std::string>{"decode_chunk 17", "", "read_file"}));
  EXPECT_EQ(log->other_threads[1].thread, 4244u);
  EXPECT_EQ(log->other_threads[1].lines, (std::vector<std::string>{"mix_audio"}));
  const std::string first = "Crash: SIGSEGV (address not mapped)\nFault address: 0x10\n";
  const std::string last = "\nModule: /usr/lib/x86_64-linux-gnu/libc.so.6 build-id ?";
  EXPECT_EQ(log->message.substr(0, first.size()), first);
  ASSERT_GE(log->message.size(), last.size());
  EXPECT_EQ(log->message.substr(log->message.size() - last.size()), last);
}

TEST(LogFileTest, ReadsAWindowsCrashLog) {
  const auto log = ReadErrorLog(
      "Error:Crash: EXCEPTION_ACCESS_VIOLATION (writing address 0x0)\r\n"
      "Address: 0x140001591\r\n"
      "Thread: 4294967295\r\n"
      "#0 0x140001591 Z:\\work\\host.exe+0x1591 crash_here+0x11\r\n"
      "#1 0x7ffb0000 C:\\windows\\system32\\kernel32.dll+0x1000 (interrupted)\r\n"
      "Module: Z:\\work\\host.exe pdb 4C0F1E2D3B4A59687766554433221100A\r\n"
      "\r\n"
      "Function trace:\r\n"
      "main\r\n");
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->windows);
  ASSERT_TRUE(log->crash);
  EXPECT_EQ(log->crash->name, "EXCEPTION_ACCESS_VIOLATION");
  EXPECT_EQ(log->crash->words, "writing address 0x0");
  EXPECT_FALSE(log->crash->fault_address);
  EXPECT_EQ(log->crash->program_counter, 0x140001591u);
  EXPECT_EQ(log->crash->thread, 4294967295u);
  ASSERT_EQ(log->frames.size(), 2u);
  EXPECT_EQ(log->frames[0].module, "Z:\\work\\host.exe");
  EXPECT_TRUE(log->frames[1].interrupted);
  ASSERT_EQ(log->modules.size(), 1u);
  EXPECT_EQ(log->modules[0].identity->kind, IdentityKind::kPdb);
  EXPECT_EQ(log->trace.lines, (std::vector<std::string>{"main"}));
  EXPECT_EQ(log->message.find('\r'), std::string::npos);
}

TEST(LogFileTest, ReadsOrdinaryLogs) {
  struct Case {
    const char* text;
    const char* message;
    std::vector<std::string> trace;
  };
  const Case cases[] = {
      {"Error:disk full: 42\n\nFunction trace:\nsave_file a.txt\nmain\n", "disk full: 42", {"save_file a.txt", "main"}},
      // A message that ends in a line end keeps it, as the time-limit message does.
      {"Error:slow took 0.312\n\n\nFunction trace:\nmain\n", "slow took 0.312\n", {"main"}},
      {"Error:two\nlines\n\nFunction trace:\n", "two\nlines", {}},
      {"Error:\n\nFunction trace:\n", "", {}},
      // Cut short (a full disk): all message, no trace.
      {"Error:half a mess", "half a mess", {}},
      {"Error:", "", {}},
      // A message that mentions a crash is no crash log.
      {"Error:Crash report sent\n\nFunction trace:\n", "Crash report sent", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto log = ReadErrorLog(c.text);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->message, c.message);
    EXPECT_EQ(log->trace.lines, c.trace);
    EXPECT_FALSE(log->crash);
    EXPECT_TRUE(log->frames.empty());
    EXPECT_TRUE(log->other_threads.empty());
  }
  // The frames of a crash log are read from the message alone.
  const auto log = ReadErrorLog("Error:disk full\n\nFunction trace:\n#0 0x10 /bin/host+0x10\n");
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->frames.empty());
  EXPECT_EQ(log->trace.lines, (std::vector<std::string>{"#0 0x10 /bin/host+0x10"}));
}

TEST(LogFileTest, RefusesWhatIsNoErrorLog) {
  EXPECT_FALSE(ReadErrorLog(""));
  EXPECT_FALSE(ReadErrorLog("error:lower case\n"));
  EXPECT_FALSE(ReadErrorLog("\xef\xbb\xbf" "Error:with a byte order mark\n"));
}

}  // namespace
}  // namespace otrace_tools

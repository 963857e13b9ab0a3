// otrace-report over real logs: the envelopes it prints for a crash of a
// host with debug information, a thread's log from libotrace_mt, an
// ordinary log and Windows crash logs, field by field; and what it sends to
// a receiver on 127.0.0.1 that the test starts (receiver.py): one request
// per log, nothing twice, refused and failed sends left for the next run.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "debug_ids.h"
#include "dsn.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kTool = OTRACE_REPORT_TOOL;
constexpr const char* kPublicKey = "pubkey0123456789";
constexpr const char* kSecretKey = "seckey9876543210";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal
  std::string out;
  std::string err;
  double seconds = 0;
};

// Runs a program in `folder` with `environment` added to ours (a value of
// "" for a name takes it out), its output kept; bounded to 120 s.
Outcome RunProgram(const std::vector<std::string>& argv, const fs::path& folder,
               const std::map<std::string, std::string>& environment = {}) {
  const fs::path out = folder / ".run-out";
  const fs::path err = folder / ".run-err";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(126);
    for (const auto& [name, value] : environment) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  Outcome run;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << argv[0] << " did not end within 120 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = ReadText(out);
  run.err = ReadText(err);
  fs::remove(out);
  fs::remove(err);
  return run;
}

struct Envelope {
  Json header;
  Json item;
  std::string payload;
  Json event;
};

// Splits printed envelopes, checking that each item's length is exact.
std::vector<Envelope> ReadEnvelopes(const std::string& text) {
  std::vector<Envelope> envelopes;
  std::size_t at = 0;
  while (at < text.size()) {
    Envelope envelope;
    const std::size_t header_end = text.find('\n', at);
    const std::size_t item_end = text.find('\n', header_end + 1);
    if (header_end == std::string::npos || item_end == std::string::npos) {
      ADD_FAILURE() << "an envelope cut short: " << text.substr(at);
      break;
    }
    envelope.header = Json::parse(text.substr(at, header_end - at));
    envelope.item = Json::parse(text.substr(header_end + 1, item_end - header_end - 1));
    const std::size_t length = envelope.item.at("length").get<std::size_t>();
    envelope.payload = text.substr(item_end + 1, length);
    EXPECT_EQ(envelope.payload.size(), length);
    EXPECT_EQ(text.substr(item_end + 1 + length, 1), "\n") << "the payload is not " << length << " bytes";
    EXPECT_EQ(envelope.payload.find('\n'), std::string::npos);
    envelope.event = Json::parse(envelope.payload);
    at = item_end + 1 + length + 1;
    envelopes.push_back(std::move(envelope));
  }
  return envelopes;
}

// The line of the source file that holds "/* line: NAME */".
unsigned LineOf(const std::string& source, const std::string& name) {
  const auto lines = Lines(ReadText(source));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("/* line: " + name + " */") != std::string::npos) return static_cast<unsigned>(i + 1);
  }
  ADD_FAILURE() << "no marker " << name << " in " << source;
  return 0;
}

std::string ModificationTime(const fs::path& path) {
  struct stat facts {};
  EXPECT_EQ(stat(path.c_str(), &facts), 0);
  std::tm utc{};
  gmtime_r(&facts.st_mtim.tv_sec, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(facts.st_mtim.tv_nsec / 1000));
  return text;
}

bool IsEventId(const std::string& id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A scratch folder of the test's own, made afresh.
fs::path Scratch() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  const fs::path folder = fs::path(OTRACE_REPORT_WORK) / (std::string(info->test_suite_name()) + "." + info->name());
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// Runs the crashing host with debug information in `folder`: one crash log.
fs::path CrashOfTheDebugHost(const fs::path& folder) {
  const Outcome run = RunProgram({OTRACE_SYMBOLS_HOST}, folder, {{"ASAN_OPTIONS", "handle_segv=0"}});
  EXPECT_EQ(run.status, 128 + SIGSEGV) << run.err;
  const fs::path log = folder / "errorlogs" / "errorlog00001.txt";
  EXPECT_TRUE(fs::exists(log)) << run.err;
  return log;
}

// The values of the log's lines that start with `prefix`.
std::vector<std::string> LinesAfter(const std::string& log, const std::string& prefix) {
  std::vector<std::string> found;
  for (auto line : Lines(log)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

TEST(ReportEnvelopeTest, CrashOfAHostWithDebugInformation) {
  const fs::path folder = Scratch();
  const fs::path log_path = CrashOfTheDebugHost(folder);
  const std::string log = ReadText(log_path);
  const Outcome run = RunProgram({kTool, "--envelope", "--release", "shop@1.2", "--environment", "staging",
                              "--server-name", "till-7", log_path.string()},
                             folder, {{"SENTRY_DSN", ""}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto envelopes = ReadEnvelopes(run.out);
  ASSERT_EQ(envelopes.size(), 1u);
  const Envelope& envelope = envelopes[0];
  const Json& event = envelope.event;

  const std::string id = envelope.header.at("event_id");
  EXPECT_TRUE(IsEventId(id)) << id;
  EXPECT_EQ(event.at("event_id"), id);
  EXPECT_FALSE(envelope.header.contains("dsn"));
  EXPECT_EQ(envelope.item.at("type"), "event");
  EXPECT_EQ(event.at("timestamp"), ModificationTime(log_path));
  EXPECT_EQ(event.at("platform"), "native");
  EXPECT_EQ(event.at("level"), "fatal");
  EXPECT_EQ(event.at("logger"), "otrace");
  EXPECT_EQ(event.at("release"), "shop@1.2");
  EXPECT_EQ(event.at("environment"), "staging");
  EXPECT_EQ(event.at("server_name"), "till-7");
  EXPECT_FALSE(event.contains("message"));
  EXPECT_FALSE(event.contains("logentry"));

  const Json& exception = event.at("exception").at("values").at(0);
  EXPECT_EQ(exception.at("type"), "SIGSEGV");
  EXPECT_EQ(exception.at("value"), "address not mapped, fault address 0x0");
  EXPECT_EQ(exception.at("thread_id"), std::stoull(LinesAfter(log, "Thread: ").at(0)));
  EXPECT_EQ(exception.at("mechanism"),
            Json::parse(R"({"type":"signalhandler","handled":false,"meta":{"signal":{"number":11,"name":"SIGSEGV"}}})"));

  // Oldest first; the inlined store, innermost, last, then its function,
  // then the calls on the lines of the calls.
  const Json& frames = exception.at("stacktrace").at("frames");
  const std::vector<std::string> frame_lines = LinesAfter(log, "#");
  ASSERT_GE(frames.size(), frame_lines.size() + 1);
  const std::string source = OTRACE_SYMBOLS_SOURCE;
  const std::string host = OTRACE_SYMBOLS_HOST;
  struct Want {
    const char* function;
    const char* line;
  };
  const Want wants[] = {{"store", "store"},
                        {"shop::crash_here(int*)", "inlined store"},
                        {"shop::one_level_up(int*)", "call"},
                        {"main", "main's call"}};
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& frame = frames.at(frames.size() - 1 - i);
    SCOPED_TRACE(frame.dump());
    EXPECT_EQ(frame.at("function"), wants[i].function);
    EXPECT_EQ(frame.at("filename"), source);
    EXPECT_EQ(frame.at("lineno"), LineOf(source, wants[i].line));
    EXPECT_EQ(frame.at("package"), host);
  }
  // Frame #0's address, for the inlined frame and its function alike.
  const std::string first_address = frame_lines.at(0).substr(2, frame_lines.at(0).find(' ', 2) - 2);
  EXPECT_EQ(frames.at(frames.size() - 1).at("instruction_addr"), first_address);
  EXPECT_EQ(frames.at(frames.size() - 2).at("instruction_addr"), first_address);
  // The C library's frames keep its path as the log prints it.
  bool libc = false;
  for (const auto& frame : frames) libc = libc || frame.at("package").get<std::string>().find("libc.so") != std::string::npos;
  EXPECT_TRUE(libc) << frames.dump();

  EXPECT_EQ(event.at("breadcrumbs"), Json::parse(R"({"values":[{"message":"main","category":"otrace"}]})"));

  // One image per module line, placed where the frames say it was loaded.
  const Json& images = event.at("debug_meta").at("images");
  const auto modules = LinesAfter(log, "Module: ");
  ASSERT_EQ(images.size(), modules.size());
  const std::string build_id = modules.at(0).substr(modules.at(0).rfind(' ') + 1);
  const Json& image = images.at(0);
  EXPECT_EQ(image.at("type"), "elf");
  EXPECT_EQ(image.at("code_file"), host);
  EXPECT_EQ(image.at("code_id"), build_id);
  EXPECT_EQ(image.at("debug_id"), *otrace_report::ElfDebugId(build_id));
  const std::string line0 = frame_lines.at(0);
  const std::uint64_t address = std::stoull(first_address, nullptr, 16);
  const std::uint64_t offset = std::stoull(line0.substr(line0.find(host + "+0x") + host.size() + 3), nullptr, 16);
  char load[32];
  std::snprintf(load, sizeof load, "0x%llx", static_cast<unsigned long long>(address - offset));
  EXPECT_EQ(image.at("image_addr"), load);

  // The same log gives the same event every time; the server name defaults
  // to the host name.
  const Outcome again = RunProgram({kTool, "--envelope", log_path.string()}, folder, {{"SENTRY_DSN", ""}});
  ASSERT_EQ(again.status, 0) << again.err;
  const Json second = ReadEnvelopes(again.out).at(0).event;
  EXPECT_EQ(second.at("event_id"), id);
  char host_name[256] = {};
  gethostname(host_name, sizeof host_name - 1);
  EXPECT_EQ(second.at("server_name"), host_name);
  EXPECT_FALSE(second.contains("release"));
}

TEST(ReportEnvelopeTest, ThreadsLogFromLibotraceMt) {
  const fs::path folder = Scratch();
  const Outcome host = RunProgram({OTRACE_THREAD_HOST}, folder);
  ASSERT_EQ(host.status, 0) << host.err;
  unsigned long long main_thread = 0;
  for (const auto& line : Lines(host.out)) {
    if (line.rfind("main ", 0) == 0) main_thread = std::stoull(line.substr(5));
  }
  ASSERT_NE(main_thread, 0u) << host.out;
  const Outcome run = RunProgram({kTool, "--envelope", folder.string()}, folder, {{"SENTRY_DSN", ""}});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto envelopes = ReadEnvelopes(run.out);
  ASSERT_EQ(envelopes.size(), 1u);
  const Json& event = envelopes[0].event;
  EXPECT_EQ(event.at("level"), "error");
  EXPECT_EQ(event.at("logentry"), Json::parse(R"({"formatted":"worker failed: 42","message":"worker failed: 42"})"));
  EXPECT_FALSE(event.contains("message"));
  EXPECT_FALSE(event.contains("exception"));
  EXPECT_FALSE(event.contains("debug_meta"));
  // The main thread's section, marked with its id, then the worker's own,
  // each oldest first.
  Json want = Json::parse(R"({"values":[
      {"message":"main_waits","category":"otrace","data":{"thread_id":0}},
      {"message":"worker_start","category":"otrace"},
      {"message":"decode_chunk 17","category":"otrace"}]})");
  want["values"][0]["data"]["thread_id"] = main_thread;
  EXPECT_EQ(event.at("breadcrumbs"), want);
}

TEST(ReportEnvelopeTest, OrdinaryLogs) {
  const fs::path folder = Scratch();
  fs::create_directories(folder / "errorlogs");
  // Written as the library writes them; a breadcrumb that is not UTF-8
  // still gives valid JSON.
  WriteText(folder / "errorlogs" / "errorlog00002.txt",
            "Error:disk full: 42\n\nFunction trace:\nsave_file a.txt\nraw \xff\xfe bytes\nmain\n");
  WriteText(folder / "errorlogs" / "errorlog00010.txt", "Error:slow_call took 0.312\n\n\nFunction trace:\n");
  WriteText(folder / "errorlogs" / "errorlog00001.txt", "Error:first\n\nFunction trace:\n");
  WriteText(folder / "errorlogs" / "notes.txt", "Error:not a log by its name\n\nFunction trace:\n");
  const Outcome run = RunProgram({kTool, "--envelope", folder.string()}, folder, {{"SENTRY_DSN", ""}});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto envelopes = ReadEnvelopes(run.out);
  ASSERT_EQ(envelopes.size(), 3u);
  // In the order of their numbers.
  EXPECT_EQ(envelopes[0].event.at("logentry").at("formatted"), "first");
  EXPECT_EQ(envelopes[1].event.at("logentry").at("formatted"), "disk full: 42");
  EXPECT_EQ(envelopes[2].event.at("logentry").at("formatted"), "slow_call took 0.312\n");
  const Json& event = envelopes[1].event;
  EXPECT_EQ(event.at("level"), "error");
  EXPECT_EQ(event.at("logger"), "otrace");
  EXPECT_EQ(event.at("platform"), "native");
  EXPECT_TRUE(IsEventId(event.at("event_id")));
  EXPECT_EQ(event.at("timestamp"), ModificationTime(folder / "errorlogs" / "errorlog00002.txt"));
  EXPECT_FALSE(event.contains("exception"));
  EXPECT_FALSE(event.contains("debug_meta"));
  EXPECT_EQ(event.at("breadcrumbs"), Json::parse(R"({"values":[
      {"message":"main","category":"otrace"},
      {"message":"raw \ufffd\ufffd bytes","category":"otrace"},
      {"message":"save_file a.txt","category":"otrace"}]})"));
  EXPECT_EQ(envelopes[2].event.at("breadcrumbs"), Json::parse(R"({"values":[]})"));
  EXPECT_NE(envelopes[0].event.at("event_id"), envelopes[1].event.at("event_id"));
}

// A Windows crash log as the crash handler writes it under Wine: CR LF,
// "Z:\" paths, a module named by its CodeView record and one by its time stamp
// and size. The files are not here: the log's own names stand.
TEST(ReportEnvelopeTest, WindowsCrashLog) {
  const fs::path folder = Scratch();
  WriteText(folder / "errorlog00001.txt",
            "Error:Crash: EXCEPTION_ACCESS_VIOLATION (writing address 0x0)\r\n"
            "Address: 0x140001591\r\n"
            "Thread: 312\r\n"
            "#0 0x140001591 Z:\\nowhere\\host.exe+0x1591 _ZN4shop10crash_hereEPi+0x11\r\n"
            "#1 0x7ffb12345678 Z:\\nowhere\\helper.dll+0x5678 helper_call+0x8\r\n"
            "#2 0x140001620 Z:\\nowhere\\host.exe+0x1620 main+0x30\r\n"
            "Module: Z:\\nowhere\\host.exe pdb 10B47764241A8505E7787BFEF2464138A\r\n"
            "Module: Z:\\nowhere\\helper.dll image 6B39CA7122000\r\n"
            "\r\n"
            "Function trace:\r\n"
            "crash_here\r\n"
            "main\r\n");
  const Outcome run = RunProgram({kTool, "--envelope", folder.string()}, folder, {{"SENTRY_DSN", ""}});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto envelopes = ReadEnvelopes(run.out);
  ASSERT_EQ(envelopes.size(), 1u);
  const Json& event = envelopes[0].event;
  EXPECT_EQ(event.at("level"), "fatal");
  const Json& exception = event.at("exception").at("values").at(0);
  EXPECT_EQ(exception.at("type"), "EXCEPTION_ACCESS_VIOLATION");
  EXPECT_EQ(exception.at("value"), "writing address 0x0");
  EXPECT_EQ(exception.at("thread_id"), 312);
  EXPECT_EQ(exception.at("mechanism"), Json::parse(R"({"type":"unhandled exception filter","handled":false})"));
  EXPECT_EQ(exception.at("stacktrace").at("frames"), Json::parse(R"j([
      {"instruction_addr":"0x140001620","package":"Z:\\nowhere\\host.exe","function":"main"},
      {"instruction_addr":"0x7ffb12345678","package":"Z:\\nowhere\\helper.dll","function":"helper_call"},
      {"instruction_addr":"0x140001591","package":"Z:\\nowhere\\host.exe","function":"shop::crash_here(int*)"}])j"));
  EXPECT_EQ(event.at("debug_meta").at("images"), Json::parse(R"([
      {"type":"pe","code_file":"Z:\\nowhere\\host.exe","image_addr":"0x140000000",
       "debug_id":"10b47764-241a-8505-e778-7bfef2464138-a"},
      {"type":"pe","code_file":"Z:\\nowhere\\helper.dll","image_addr":"0x7ffb12340000",
       "code_id":"6b39ca7122000","image_size":139264}])"));
  EXPECT_EQ(event.at("breadcrumbs").at("values").at(1).at("message"), "crash_here");
}

// The same, of a MinGW build that is here: the frames get their source
// lines, and the module named by its CodeView record its code id from the
// file.
TEST(ReportEnvelopeTest, WindowsCrashLogOfAMinGWBuild) {
  const char* compiler = "/usr/bin/x86_64-w64-mingw32-gcc";
  if (access(compiler, X_OK) != 0) {
    GTEST_SKIP() << "no MinGW-w64 cross compiler (Debian: gcc-mingw-w64-x86-64; scripts/ci-windows.sh installs it)";
  }
  const fs::path folder = Scratch();
  const fs::path exe = folder / "pe_host.exe";
  const Outcome build = RunProgram({compiler, "-O0", "-g", "-Wl,--build-id", "-o", exe.string(), OTRACE_PE_SOURCE}, folder);
  ASSERT_EQ(build.status, 0) << build.err;
  // The addresses from the objdump that comes with the compiler.
  const Outcome dump = RunProgram({"/usr/bin/x86_64-w64-mingw32-objdump", "-p", exe.string()}, folder);
  ASSERT_EQ(dump.status, 0) << dump.err;
  std::uint64_t leaf = 0;
  const Outcome symbols = RunProgram({"/usr/bin/x86_64-w64-mingw32-nm", exe.string()}, folder);
  ASSERT_EQ(symbols.status, 0) << symbols.err;
  for (const auto& line : Lines(symbols.out)) {
    if (line.size() > 7 && line.substr(line.size() - 7) == " T leaf") leaf = std::stoull(line, nullptr, 16);
  }
  std::uint64_t base = 0;
  std::string signature;
  std::string age;
  for (const auto& line : Lines(dump.out)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "ImageBase") words >> std::hex >> base;
    if (const std::size_t at = line.find("format RSDS signature "); at != std::string::npos) {
      std::istringstream rest(line.substr(at + 22));
      std::string word;
      rest >> signature >> word >> age;
    }
  }
  ASSERT_NE(base, 0u) << dump.out;
  ASSERT_NE(leaf, 0u) << symbols.out;
  ASSERT_EQ(signature.size(), 32u) << dump.out;
  for (char& c : signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string windows_path = "Z:" + [&] {
    std::string path = exe.string();
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
  }();
  char frame[512];
  std::snprintf(frame, sizeof frame, "#0 0x%llx %s+0x%llx leaf+0x0\r\n", static_cast<unsigned long long>(leaf),
                windows_path.c_str(), static_cast<unsigned long long>(leaf - base));
  char age_hex[16];
  std::snprintf(age_hex, sizeof age_hex, "%x", static_cast<unsigned>(std::stoul(age)));
  WriteText(folder / "errorlog00001.txt", "Error:Crash: EXCEPTION_ACCESS_VIOLATION (writing address 0x0)\r\n"
                                          "Address: 0x1\r\nThread: 1\r\n" +
                                              std::string(frame) + "Module: " + windows_path + " pdb " + signature +
                                              age_hex + "\r\n\r\nFunction trace:\r\n");
  const Outcome run = RunProgram({kTool, "--envelope", (folder / "errorlog00001.txt").string()}, folder, {{"SENTRY_DSN", ""}});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json event = ReadEnvelopes(run.out).at(0).event;
  const Json& last = event.at("exception").at("values").at(0).at("stacktrace").at("frames").back();
  EXPECT_EQ(last.at("function"), "leaf");
  EXPECT_EQ(last.at("filename"), OTRACE_PE_SOURCE);
  EXPECT_EQ(last.at("lineno"), LineOf(OTRACE_PE_SOURCE, "leaf"));
  const Json& image = event.at("debug_meta").at("images").at(0);
  std::string debug_id = signature.substr(0, 8) + "-" + signature.substr(8, 4) + "-" + signature.substr(12, 4) + "-" +
                         signature.substr(16, 4) + "-" + signature.substr(20) + "-" + age_hex;
  std::transform(debug_id.begin(), debug_id.end(), debug_id.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_EQ(image.at("debug_id"), debug_id);
  // The time stamp and size of the file's own header.
  const std::string bytes = ReadText(exe);
  auto le32 = [&bytes](std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value * 256 + static_cast<unsigned char>(bytes.at(at + i));
    return value;
  };
  const std::uint32_t pe = le32(0x3c);
  char code_id[32];
  std::snprintf(code_id, sizeof code_id, "%08x%x", le32(pe + 8), le32(pe + 24 + 56));
  EXPECT_EQ(image.at("code_id"), code_id);
  EXPECT_EQ(image.at("image_size"), le32(pe + 24 + 56));
  EXPECT_EQ(image.at("image_addr"), [&] {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(base));
    return std::string(text);
  }());
}

// The receiver: receiver.py on a port the system picks, bounded in time,
// stopped at the end of the test.
class Receiver {
 public:
  Receiver(const fs::path& folder, const std::string& answers) : log_(folder / "requests.jsonl") {
    const fs::path port_file = folder / "port";
    fs::remove(port_file);
    fs::remove(log_);
    pid_ = fork();
    if (pid_ == 0) {
      execl(OTRACE_PYTHON, OTRACE_PYTHON, OTRACE_RECEIVER, port_file.c_str(), log_.c_str(), "--answers",
            answers.c_str(), "--lifetime", "120", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int tick = 0; tick < 1000 && !fs::exists(port_file); ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string port = ReadText(port_file);
    EXPECT_FALSE(port.empty()) << "the receiver did not start";
    port_ = port.empty() ? 0 : std::stoi(port);
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  std::string Dsn(const std::string& path = "") const {
    return "http://" + std::string(kPublicKey) + ":" + kSecretKey + "@127.0.0.1:" + std::to_string(port_) + path +
           "/42";
  }
  std::vector<Json> Requests() const {
    std::vector<Json> requests;
    for (const auto& line : Lines(ReadText(log_))) requests.push_back(Json::parse(line));
    return requests;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class ReportSendTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string(OTRACE_PYTHON).empty()) GTEST_SKIP() << "no python3 for the test's receiver (Debian: python3)";
    folder_ = Scratch();
    logs_ = folder_ / "app" / "errorlogs";
    fs::create_directories(logs_);
    WriteText(logs_ / "errorlog00001.txt", "Error:first\n\nFunction trace:\nmain\n");
    WriteText(logs_ / "errorlog00002.txt", "Error:second\n\nFunction trace:\n");
  }

  // otrace-report with the DSN given in SENTRY_DSN, on the app's folder.
  Outcome Report(const std::string& dsn) {
    return RunProgram({kTool, (folder_ / "app").string()}, folder_, {{"SENTRY_DSN", dsn}});
  }

  static void ExpectNoKeys(const std::string& text) {
    EXPECT_EQ(text.find(kPublicKey), std::string::npos) << text;
    EXPECT_EQ(text.find(kSecretKey), std::string::npos) << text;
  }

  fs::path folder_;
  fs::path logs_;
};

TEST_F(ReportSendTest, OneRequestPerLogAndNothingTwice) {
  const Receiver receiver(folder_, "200");
  const Outcome run = RunProgram({kTool, "--dsn", receiver.Dsn("/tracker"), (folder_ / "app").string()}, folder_,
                             {{"SENTRY_DSN", ""}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
  auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> messages;
  for (const auto& request : requests) {
    EXPECT_EQ(request.at("method"), "POST");
    EXPECT_EQ(request.at("path"), "/tracker/api/42/envelope/");
    const Json& headers = request.at("headers");
    EXPECT_EQ(headers.at("content-type"), "application/x-sentry-envelope");
    EXPECT_EQ(headers.at("x-sentry-auth"), std::string("Sentry sentry_version=7, sentry_key=") + kPublicKey +
                                               ", sentry_secret=" + kSecretKey +
                                               ", sentry_client=otrace-report/" OTRACE_VERSION);
    const auto envelopes = ReadEnvelopes(request.at("body"));
    ASSERT_EQ(envelopes.size(), 1u);
    // The envelope names the DSN without its secret key.
    EXPECT_EQ(envelopes[0].header.at("dsn"), receiver.Dsn("/tracker").replace(7 + std::strlen(kPublicKey), 1 + std::strlen(kSecretKey), ""));
    EXPECT_EQ(envelopes[0].header.at("event_id"), envelopes[0].event.at("event_id"));
    messages.push_back(envelopes[0].event.at("logentry").at("formatted"));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"first", "second"}));
  // Noted beside the logs, in a file the rotation leaves alone.
  EXPECT_TRUE(fs::exists(logs_ / ".otrace-report"));

  // A second run sends nothing.
  const Outcome second = Report(receiver.Dsn("/tracker"));
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(receiver.Requests().size(), 2u);

  // A log written again under the same name (the numbers come round again)
  // is new, and so is a new number; a log deleted leaves the note.
  WriteText(logs_ / "errorlog00001.txt", "Error:first, once more\n\nFunction trace:\n");
  WriteText(logs_ / "errorlog00003.txt", "Error:third\n\nFunction trace:\n");
  fs::remove(logs_ / "errorlog00002.txt");
  const Outcome third = Report(receiver.Dsn("/tracker"));
  EXPECT_EQ(third.status, 0) << third.err;
  requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string note = ReadText(logs_ / ".otrace-report");
  EXPECT_EQ(note.find("errorlog00002.txt"), std::string::npos) << note;
  EXPECT_NE(note.find("errorlog00003.txt"), std::string::npos) << note;
  EXPECT_EQ(ReadEnvelopes(requests[2].at("body")).at(0).event.at("logentry").at("formatted"), "first, once more");
  EXPECT_EQ(ReadEnvelopes(requests[3].at("body")).at(0).event.at("logentry").at("formatted"), "third");
  EXPECT_EQ(Report(receiver.Dsn("/tracker")).status, 0);
  EXPECT_EQ(receiver.Requests().size(), 4u);
}

// A refusal leaves each log for the next run with one line for it; a rate
// limit does too, and sends nothing more in that run.
TEST_F(ReportSendTest, RefusedAndLimitedLogsAreLeftForTheNextRun) {
  struct Case {
    const char* answer;
    const char* said;
    std::size_t requests;
  };
  const Case cases[] = {
      {"500", "/42: the server answered 500: answered 500 by the test", 2},
      {"429", "/42: the server answered 429 (retry after 60)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    fs::remove(logs_ / ".otrace-report");
    {
      const Receiver refusing(folder_, c.answer);
      const Outcome run = Report(refusing.Dsn());
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      // One line per log, naming it and why, without the keys.
      const auto lines = Lines(run.err);
      ASSERT_EQ(lines.size(), 2u) << run.err;
      EXPECT_NE(lines[0].find("errorlog00001.txt not sent to http://127.0.0.1:"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
      EXPECT_NE(lines[1].find("errorlog00002.txt not sent to http://127.0.0.1:"), std::string::npos) << lines[1];
      ExpectNoKeys(run.err);
      EXPECT_EQ(refusing.Requests().size(), c.requests);
    }
    const Receiver accepting(folder_, "200");
    const Outcome next = Report(accepting.Dsn());
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(accepting.Requests().size(), 2u);
  }
}

TEST_F(ReportSendTest, NoReceiverGivesOneLineAtOnce) {
  fs::remove(logs_ / "errorlog00002.txt");
  // A port that nothing listens on: bound, then closed.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
  close(probe);
  const std::string dsn = std::string("http://") + kPublicKey + ":" + kSecretKey + "@127.0.0.1:" +
                          std::to_string(ntohs(address.sin_port)) + "/42";
  const Outcome run = Report(dsn);
  EXPECT_EQ(run.status, 1);
  const auto lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_NE(lines[0].find("errorlog00001.txt not sent to http://127.0.0.1:"), std::string::npos) << lines[0];
  ExpectNoKeys(run.err);
  // No waiting for the connect timeout, no retries.
  EXPECT_LT(run.seconds, 4.0);
  EXPECT_FALSE(fs::exists(logs_ / ".otrace-report"));
}

TEST_F(ReportSendTest, WhatIsNoLogIsSaidAndTheRestIsSent) {
  WriteText(logs_ / "errorlog00003.txt", "");
  const Receiver receiver(folder_, "200");
  const Outcome run = Report(receiver.Dsn());
  EXPECT_EQ(run.status, 1);
  const auto lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_NE(lines[0].find("errorlog00003.txt is no error log"), std::string::npos) << lines[0];
  EXPECT_EQ(receiver.Requests().size(), 2u);
}

TEST(ReportUsageTest, WrongCommandLines) {
  const fs::path folder = Scratch();
  WriteText(folder / "errorlog00001.txt", "Error:x\n\nFunction trace:\n");
  struct Case {
    std::vector<std::string> arguments;
    std::string environment_dsn;
    const char* said;
  };
  const std::string secret_dsn = std::string("ftp://") + kPublicKey + ":" + kSecretKey + "@host/42";
  const Case cases[] = {
      {{"errorlog00001.txt"}, "", "no DSN to send to"},
      {{"--dsn", "http://host/42", "errorlog00001.txt"}, "", "it names no public key"},
      {{"--dsn", "http://key@host/", "errorlog00001.txt"}, "", "it names no project"},
      {{"--dsn", secret_dsn, "errorlog00001.txt"}, "", "its scheme is not http or https"},
      {{"errorlog00001.txt"}, secret_dsn, "its scheme is not http or https"},
      {{"--dsn", "not a url", "errorlog00001.txt"}, "", "it is no URL"},
      {{"--envelope"}, "", "no PATH"},
      {{"--envelope", "--frobnicate", "errorlog00001.txt"}, "", "unknown option --frobnicate"},
      {{"--envelope", "--release"}, "", "--release needs a value"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const Outcome run = RunProgram(argv, folder, {{"SENTRY_DSN", c.environment_dsn}});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(kSecretKey), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(kPublicKey), std::string::npos) << run.err;
  }
  const Outcome missing = RunProgram({kTool, "--envelope", "no-such-log.txt"}, folder, {{"SENTRY_DSN", ""}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no-such-log.txt"), std::string::npos) << missing.err;
  const Outcome help = RunProgram({kTool, "--help"}, folder);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("SYNOPSIS\n    otrace-report "), std::string::npos);
}

// Standard output a pipe whose reader is gone (`otrace-report --envelope |
// head` after head ended): a line and status 1, not death by SIGPIPE.
TEST(ReportUsageTest, OutputToAClosedPipe) {
  const fs::path folder = Scratch();
  WriteText(folder / "errorlog00001.txt", "Error:x\n\nFunction trace:\n");
  const fs::path err = folder / "err.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    int ends[2];
    if (pipe(ends) != 0) _exit(126);
    close(ends[0]);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err_fd < 0 || dup2(ends[1], 1) < 0 || dup2(err_fd, 2) < 0 || chdir(folder.c_str()) != 0) _exit(126);
    unsetenv("SENTRY_DSN");
    execl(kTool, kTool, "--envelope", "errorlog00001.txt", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadText(err), "otrace-report: cannot write the output\n");
}

TEST(DsnTest, ReadsTheFormsTrackersGiveOut) {
  struct Case {
    const char* text;
    const char* envelope_url;
    const char* shown;
    const char* public_form;
    const char* auth;
  };
  const Case cases[] = {
      {"https://abc@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/",
       "https://o1.ingest.example.com/42", "https://abc@o1.ingest.example.com/42",
       "Sentry sentry_version=7, sentry_key=abc, sentry_client=c/1"},
      {"http://abc:def@127.0.0.1:9000/sub/path/7/", "http://127.0.0.1:9000/sub/path/api/7/envelope/",
       "http://127.0.0.1:9000/sub/path/7", "http://abc@127.0.0.1:9000/sub/path/7",
       "Sentry sentry_version=7, sentry_key=abc, sentry_secret=def, sentry_client=c/1"},
      {"http://abc@[::1]:8000/3", "http://[::1]:8000/api/3/envelope/", "http://[::1]:8000/3", "http://abc@[::1]:8000/3",
       "Sentry sentry_version=7, sentry_key=abc, sentry_client=c/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    const auto dsn = otrace_report::ParseDsn(c.text, why);
    ASSERT_TRUE(dsn) << why;
    EXPECT_EQ(dsn->EnvelopeUrl(), c.envelope_url);
    EXPECT_EQ(dsn->Shown(), c.shown);
    EXPECT_EQ(dsn->Public(), c.public_form);
    EXPECT_EQ(dsn->AuthHeader("c/1"), c.auth);
  }
  for (const char* bad : {"", "abc", "http://abc@host", "http://abc@host/", "https://host/1", "file://abc@host/1",
                          "http://abc@host/1?x=1"}) {
    SCOPED_TRACE(bad);
    std::string why;
    EXPECT_FALSE(otrace_report::ParseDsn(bad, why));
    EXPECT_FALSE(why.empty());
  }
}

TEST(DebugIdTest, AsSymbolServersMakeThem) {
  // The first three fields of the GUID swapped, as for little-endian
  // machines; a short build id padded with zeros.
  EXPECT_EQ(otrace_report::ElfDebugId("136dc7fb05d6fccc8e5984f43efeeb318b52565e"),
            "fbc76d13-d605-ccfc-8e59-84f43efeeb31");
  EXPECT_EQ(otrace_report::ElfDebugId("0102030405060708"), "04030201-0605-0807-0000-000000000000");
  EXPECT_FALSE(otrace_report::ElfDebugId("xyz"));
  EXPECT_EQ(otrace_report::PeDebugId("10b47764241a8505e7787bfef24641381"), "10b47764-241a-8505-e778-7bfef2464138-1");
  EXPECT_EQ(otrace_report::PeDebugId("10B47764241A8505E7787BFEF2464138A0"), "10b47764-241a-8505-e778-7bfef2464138-a0");
  EXPECT_EQ(otrace_report::PeDebugId("10b47764241a8505e7787bfef24641380"), "10b47764-241a-8505-e778-7bfef2464138");
  EXPECT_FALSE(otrace_report::PeDebugId("10b47764241a8505e7787bfef2464138"));
  const auto code = otrace_report::PeImageCodeId("6B39CA7122000");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code_id, "6b39ca7122000");
  EXPECT_EQ(code->image_size, 0x22000u);
  EXPECT_FALSE(otrace_report::PeImageCodeId("6B39CA71"));
}

}  // namespace

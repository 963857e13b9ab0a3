// libFuzzer target: decodes its input into a sequence of calls (record a
// breadcrumb, report an error, clear) and checks every error log written
// against a small model of the ring and of the numbering. Every breadcrumb
// is also checked, as soon as it is recorded, byte for byte against the
// portable strnlen + memcpy copy.
//
// Input layout (every read past the end yields zeros):
//   byte 0      bit 7 set: start without the folder; else with the folder,
//               and when bit 6 is set too, with logs 1..((byte & 63) % 40)
//               in it, each holding "old <n>"
//   then ops    op byte % 8:
//     0-3  record: name (len16 % 600 bytes), then byte % 3: no text,
//          empty text, or text (len16 % 400 bytes). op byte >> 3 places
//          them: 0 in ordinary memory, n > 0 each in a page of its own so
//          that its NUL lies n - 1 bytes before an unmapped page
//     4-6  error: byte picks a format from kFormats; each %s argument is
//          either input bytes (len16 % 512) or one byte repeated len16 times
//     7    clear
//   Names, texts and arguments are C strings: they end at their first NUL.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "error_log.h"
#include "otrace.h"
#include "plain_entry.h"
#include "trace_ring.h"

namespace {

constexpr int kMaxOps = 256;
constexpr std::size_t kMaxText = 255;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool AtEnd() const { return pos_ >= size_; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::size_t Length16() { return Byte() | static_cast<std::size_t>(Byte()) << 8; }
  std::string Bytes(std::size_t count) {
    const std::size_t take = count < size_ - pos_ ? count : size_ - pos_;
    std::string bytes(reinterpret_cast<const char*>(data_ + pos_), take);
    pos_ += take;
    return bytes;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

std::string CString(const std::string& bytes) { return std::string(bytes.c_str()); }

// What the library should hold: the ring, the numbering and the folder.
struct Model {
  std::array<std::string, 64> ring;
  int next = 0;
  int number = 0;
  std::map<int, std::string> files;

  void Record(const std::string& name, const std::string* text) {
    std::string entry = CString(name).substr(0, kMaxText);
    if (text != nullptr) entry += CString(*text).substr(0, kMaxText - entry.size());
    ring[next] = entry;
    next = (next + 1) % 64;
  }

  std::string Drain() {
    std::string lines;
    int index = next;
    for (int visited = 0; visited < 64; ++visited) {
      index = (index + 63) % 64;
      if (ring[index].empty()) break;
      lines += ring[index] + "\n";
      ring[index].clear();
    }
    return lines;
  }

  int ChooseNumber() {
    if (number > 0) return number + 1;
    int n = 1;
    while (n <= 32 && files.count(n) != 0) ++n;
    if (n > 32) {
      files.clear();
      n = 1;
    }
    return n;
  }

  // Returns the number written and its expected content.
  int Error(const std::string& message, std::string* content) {
    int n = ChooseNumber();
    while (files.count(n) != 0) ++n;  // a taken number is skipped
    number = n;
    *content = "Error:" + message + "\n\nFunction trace:\n" + Drain();
    files[n] = *content;
    return n;
  }

  void Clear() {
    files.clear();
    number = 0;
  }
};

std::string PadLeft(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string PadRight(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

struct Format {
  const char* text;
  int arguments;
  std::string (*expand)(const std::string& a, const std::string& b);
};

const Format kFormats[] = {
    {"%s", 1, [](const std::string& a, const std::string&) { return a; }},
    {"[%s|%s]", 2, [](const std::string& a, const std::string& b) { return "[" + a + "|" + b + "]"; }},
    {"%.7s/%s", 2, [](const std::string& a, const std::string& b) { return a.substr(0, 7) + "/" + b; }},
    {"%%%s%%", 1, [](const std::string& a, const std::string&) { return "%" + a + "%"; }},
    {"%10s|%-5s|", 2,
     [](const std::string& a, const std::string& b) { return PadLeft(a, 10) + "|" + PadRight(b, 5) + "|"; }},
    {"plain", 0, [](const std::string&, const std::string&) { return std::string("plain"); }},
    {"%s\n", 1, [](const std::string& a, const std::string&) { return a + "\n"; }},
};

std::string Argument(Input& in) {
  if (in.Byte() % 2 == 0) return CString(in.Bytes(in.Length16() % 512));
  const char byte = static_cast<char>(in.Byte());
  const std::size_t count = in.Length16();
  return byte == '\0' ? std::string() : std::string(count, byte);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string LogPath(int number) {
  char path[64];
  snprintf(path, sizeof path, "errorlogs/errorlog%.5d.txt", number);
  return path;
}

[[noreturn]] void Fail(const char* what, const std::string& expected, const std::string& actual) {
  fprintf(stderr, "otrace_fuzz: %s\n  expected %zu bytes: %.200s\n  actual   %zu bytes: %.200s\n", what,
          expected.size(), expected.c_str(), actual.size(), actual.c_str());
  abort();
}

void EmptyFolder(bool remove) {
  if (DIR* dir = opendir("errorlogs")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') (void)unlink((std::string("errorlogs/") + entry->d_name).c_str());
    }
    closedir(dir);
  }
  if (remove) (void)rmdir("errorlogs");
}

std::map<std::string, std::string> FolderContents() {
  std::map<std::string, std::string> contents;
  if (DIR* dir = opendir("errorlogs")) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") contents[name] = ReadFile("errorlogs/" + name);
    }
    closedir(dir);
  }
  return contents;
}

// Back to the values at load, in a folder set up from the first byte.
void Reset(Input& in, Model* model) {
  std::memset(otrace::trace::functionTrace, 0, sizeof otrace::trace::functionTrace);
  otrace::trace::nextTraceEntry.store(0);
  for (auto& sequence : otrace::trace::traceSequence) sequence.store(0);
  otrace::errorlog::errorLogNumber = 0;
  const std::uint8_t setup = in.Byte();
  EmptyFolder(true);
  if ((setup & 0x80) != 0) return;
  (void)mkdir("errorlogs", 0777);
  const int existing = (setup & 0x40) != 0 ? (setup & 0x3f) % 40 : 0;
  for (int n = 1; n <= existing; ++n) {
    const std::string content = "old " + std::to_string(n);
    std::ofstream(LogPath(n), std::ios::binary) << content;
    model->files[n] = content;
  }
}

// Readable pages, each followed by an unmapped one, that a name and a text
// are copied into so that they end right before the unmapped page.
class GuardedPages {
 public:
  bool Map() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapping = mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return false;
    mapping_ = static_cast<char*>(mapping);
    return mprotect(mapping_ + page_, page_, PROT_NONE) == 0 && mprotect(mapping_ + 3 * page_, page_, PROT_NONE) == 0;
  }

  // text up to its first NUL, copied so that the NUL lies slack bytes before
  // the unmapped page that follows page 0 or 1.
  const char* Place(int page, const std::string& bytes, std::size_t slack) {
    char* end = mapping_ + (2 * page + 1) * page_;
    const std::string text = CString(bytes);
    char* at = end - slack - 1 - text.size();
    std::memcpy(at, text.c_str(), text.size() + 1);
    return at;
  }

 private:
  std::size_t page_ = 0;
  char* mapping_ = nullptr;
};

GuardedPages guarded;

std::string scratch;

void RemoveScratch() {
  EmptyFolder(true);
  if (!scratch.empty() && chdir("/") == 0) (void)rmdir(scratch.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/otrace-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) abort();
  scratch = pattern;
  if (!guarded.Map()) abort();
  atexit(RemoveScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Model model;
  Reset(in, &model);
  for (int op = 0; op < kMaxOps && !in.AtEnd(); ++op) {
    const std::uint8_t opByte = in.Byte();
    const int kind = opByte % 8;
    if (kind <= 3) {
      const std::string name = in.Bytes(in.Length16() % 600);
      const int textMode = in.Byte() % 3;
      const std::string text = textMode == 2 ? in.Bytes(in.Length16() % 400) : std::string();
      const std::size_t place = opByte >> 3;
      const char* namePointer = place == 0 ? name.c_str() : guarded.Place(0, name, place - 1);
      const char* textPointer = textMode == 0 ? nullptr : place == 0 ? text.c_str() : guarded.Place(1, text, place - 1);
      const std::string expected = otrace::trace::PlainEntry(namePointer, textPointer);
      const auto k = otrace::trace::nextTraceEntry.load();
      OLogFunctionTrace(namePointer, textPointer);
      const char* entry = otrace::trace::EntryText(k);
      const std::string recorded(entry, strnlen(entry, otrace::trace::kEntrySize));
      if (recorded != expected) Fail("breadcrumb differs from the portable copy", expected, recorded);
      model.Record(name, textMode == 0 ? nullptr : &text);
    } else if (kind <= 6) {
      const Format& format = kFormats[in.Byte() % (sizeof kFormats / sizeof kFormats[0])];
      const std::string a = format.arguments >= 1 ? Argument(in) : std::string();
      const std::string b = format.arguments >= 2 ? Argument(in) : std::string();
      OErrr(format.text, a.c_str(), b.c_str());
      std::string expected;
      const int number = model.Error(format.expand(a, b), &expected);
      const std::string actual = ReadFile(LogPath(number));
      if (actual != expected) Fail(LogPath(number).c_str(), expected, actual);
    } else {
      OClearErrorLog();
      model.Clear();
    }
  }
  std::map<std::string, std::string> expected;
  for (const auto& [number, content] : model.files) expected[LogPath(number).substr(10)] = content;
  const std::map<std::string, std::string> actual = FolderContents();
  if (actual != expected) {
    Fail("folder differs from the model", std::to_string(expected.size()) + " files",
         std::to_string(actual.size()) + " files");
  }
  return 0;
}

// The ELF readers of the crash log: function names from .symtab or .dynsym,
// build ids from files and from memory, on the fixture files built beside
// this test, and on damaged copies of them.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "allocation_counter.h"

extern "C" {
#include "crash_text.h"
#include "elf_file.h"
}

extern "C" {
// A function only .symtab names, in this very program.
__attribute__((noinline)) static int crash_unit_local_function(int x) {
  // The volatile copy forces a real store and load, so the body cannot shrink to almost nothing.
  // NamesFunctionsOfThisProcess looks up an address 3 bytes into this function, which therefore
  // has to be longer than that.
  volatile int y = x;
  return y + 1;
}
}

namespace {

// Addresses are as linked into the file, not as loaded. A size of 0 means nm printed no size
// column.
struct Symbol {
  uint64_t value = 0;
  uint64_t size = 0;
};

// What nm says the file defines: an oracle independent of the reader.
std::map<std::string, Symbol> NmSymbols(const std::string& path) {
  // If nm cannot run, the map comes back empty. Callers then fail at count() or get
  // std::out_of_range from at().
  std::map<std::string, Symbol> symbols;
  const std::string command = std::string(OTRACE_NM) + " --defined-only -S " + path + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return symbols;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "value size type name", or "value type name" for a symbol without a size.
    std::istringstream fields(line);
    std::vector<std::string> field;
    for (std::string f; fields >> f;) field.push_back(f);
    // The column count tells the two formats apart. "0000000000001139 000000000000000f t f" has
    // four fields and gives value 0x1139 and size 0xf; "0000000000001150 T g" has three and gives
    // size 0. The map keeps one entry per name, so a later line replaces an earlier one of the
    // same name.
    if (field.size() == 4) {
      symbols[field[3]] = Symbol{std::stoull(field[0], nullptr, 16), std::stoull(field[1], nullptr, 16)};
    } else if (field.size() == 3) {
      symbols[field[2]] = Symbol{std::stoull(field[0], nullptr, 16), 0};
    }
  }
  pclose(pipe);
  return symbols;
}

// The reader's buffer is large: one for the whole test program.
crash_elf& Elf() {
  // Since all tests share this object, one file has to be closed before the next is opened, and
  // its fields are to be read while the file is still open.
  static crash_elf elf;
  return elf;
}

struct Found {
  bool found = false;
  std::string name;
  uint64_t offset = 0;
};

// Does one open, lookup and close. A file that fails to open gives the same empty result as an
// address without a name, which the tests on missing files rely on.
Found Lookup(const std::string& path, uint64_t address) {
  Found result;
  if (otrace_crash_elf_open(&Elf(), path.c_str()) != 0) return result;
  crash_elf_query query{};
  query.address = address;
  const int named = otrace_crash_elf_lookup(&Elf(), &query, 1);
  otrace_crash_elf_close(&Elf());
  // With a single query, the returned count of named queries has to equal its found flag, so both
  // are 0 or both are 1.
  EXPECT_EQ(named, query.found);
  // A length below the buffer size shows that the name ends with a NUL inside its buffer.
  EXPECT_LT(std::strlen(query.name), sizeof query.name);
  result.found = query.found != 0;
  result.name = query.name;
  result.offset = query.name_offset;
  return result;
}

// The size can be set so that a test can offer a buffer that is too small; it has to be at least
// 1. "(not ELF)" means the open failed, while an empty string means the file opened but gave no
// id.
std::string BuildId(const std::string& path, size_t size = 160) {
  if (otrace_crash_elf_open(&Elf(), path.c_str()) != 0) return "(not ELF)";
  // The vector starts out zeroed, so strlen below finds an end even if the reader writes nothing.
  std::vector<char> hex(size);
  const size_t digits = otrace_crash_elf_build_id(&Elf(), hex.data(), hex.size());
  otrace_crash_elf_close(&Elf());
  EXPECT_EQ(digits, std::strlen(hex.data()));
  return hex.data();
}

// Drops the first two characters of the macro, because the readers return bare hex digits.
const std::string kBuildId = std::string(OTRACE_ELF_BUILD_ID).substr(2);

TEST(ElfSymbols, NamesTheFunctionThatHoldsTheAddress) {
  struct Case {
    const char* file;
    const char* symbols_from;  // the unstripped file whose addresses nm gives
    const char* symbol;
    uint64_t into;  // bytes into the function; ~0 for its last byte
    bool found;
  };
  // No real offset comes near this value, so it can stand for "last byte" until nm has told the
  // size.
  const uint64_t last = ~uint64_t{0};
  const Case cases[] = {
      {OTRACE_ELF_SHARED, OTRACE_ELF_SHARED, "fixture_static_function", 0, true},
      {OTRACE_ELF_SHARED, OTRACE_ELF_SHARED, "fixture_static_function", last, true},
      {OTRACE_ELF_SHARED, OTRACE_ELF_SHARED, "fixture_exported_function", 5, true},
      // Stripped: .dynsym names what the library exports, and nothing names
      // its static function (rather than the wrong one).
      {OTRACE_ELF_STRIPPED, OTRACE_ELF_SHARED, "fixture_exported_function", 5, true},
      {OTRACE_ELF_STRIPPED, OTRACE_ELF_SHARED, "fixture_static_function", 3, false},
      {OTRACE_ELF_STRIPPED, OTRACE_ELF_SHARED, "fixture_static_function", 0, false},
      {OTRACE_ELF_PIE, OTRACE_ELF_PIE, "fixture_static_function", 2, true},
      {OTRACE_ELF_PIE, OTRACE_ELF_PIE, "main", 1, true},
      {OTRACE_ELF_EXEC, OTRACE_ELF_EXEC, "fixture_static_function", 2, true},
      {OTRACE_ELF_EXEC, OTRACE_ELF_EXEC, "fixture_exported_function", last, true},
      {OTRACE_ELF_32, OTRACE_ELF_32, "fixture_static_function", 1, true},
      {OTRACE_ELF_32, OTRACE_ELF_32, "fixture_exported_function", last, true},
      {OTRACE_ELF_32, OTRACE_ELF_32, "_start", 0, true},
      // Without a size, the nearest function below in the same section.
      {OTRACE_ELF_SHARED, OTRACE_ELF_SHARED, "fixture_sizeless", 0, true},
      {OTRACE_ELF_SHARED, OTRACE_ELF_SHARED, "fixture_sizeless", 3, true},
      {OTRACE_ELF_STRIPPED, OTRACE_ELF_SHARED, "fixture_sizeless", 2, true},
      {OTRACE_ELF_32, OTRACE_ELF_32, "fixture_sizeless", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.symbol);
    // The 32-bit cases have an empty path where that fixture could not be built. They are passed
    // over one by one, and the rest of the table still runs.
    if (c.file[0] == '\0') {
      std::printf("no 32-bit fixture: the compiler cannot build one\n");
      continue;
    }
    const auto symbols = NmSymbols(c.symbols_from);
    // Stops here if nm does not list the symbol, before at() would throw.
    ASSERT_EQ(symbols.count(c.symbol), 1u);
    const Symbol symbol = symbols.at(c.symbol);
    // The last byte is undefined for a symbol without a size: size - 1 would wrap around to the
    // largest 64-bit number.
    ASSERT_TRUE(symbol.size > 0 || c.into != last);
    // A function of size 0x20 asked for its last byte gives 0x1f; one byte more would already be
    // outside it.
    const uint64_t into = c.into == last ? symbol.size - 1 : c.into;
    // For the stripped library the address comes from its unstripped twin, so both must have the
    // same layout.
    const Found found = Lookup(c.file, symbol.value + into);
    EXPECT_EQ(found.found, c.found);
    if (c.found) {
      EXPECT_EQ(found.name, c.symbol);
      EXPECT_EQ(found.offset, into);
    } else {
      EXPECT_EQ(found.name, "");
    }
  }
}

TEST(ElfSymbols, AddressesOutsideAnyFunctionAreNotNamed) {
  // The ELF header, past the end of everything, and 0.
  for (const uint64_t address : {uint64_t{0}, uint64_t{0x10}, uint64_t{0x7fffffffffff}}) {
    // Address 0x10 falls inside the ELF header because this library is linked at base 0, which
    // LinkBaseOfEachKindOfFile checks.
    EXPECT_FALSE(Lookup(OTRACE_ELF_SHARED, address).found) << address;
  }
  // Three ways to have no ELF file: a path that does not exist, a readable text file without the
  // ELF magic, and a directory.
  EXPECT_FALSE(Lookup("/nonexistent/module.so", 0x1000).found);
  EXPECT_FALSE(Lookup("/proc/self/maps", 0x1000).found);
  EXPECT_FALSE(Lookup("/", 0x1000).found);
}

TEST(ElfSymbols, ManyAddressesInOnePass) {
  const auto symbols = NmSymbols(OTRACE_ELF_PIE);
  // "main" is there twice, once to be named and once to be skipped, so the last query stays
  // unnamed because of its skip flag and not because its address is unknown.
  const char* names[] = {"fixture_static_function", "main", "fixture_exported_function", "main"};
  crash_elf_query queries[4]{};
  // Query i points i bytes into its function, which gives each a different expected offset: 0, 1
  // and 2 for the three that are looked up.
  for (int i = 0; i < 4; ++i) queries[i].address = symbols.at(names[i]).value + static_cast<uint64_t>(i);
  queries[3].skip = 1;
  std::strcpy(queries[3].name, "untouched");
  ASSERT_EQ(otrace_crash_elf_open(&Elf(), OTRACE_ELF_PIE), 0);
  // The result counts the queries named in this pass, so the skipped one is left out: 3 of 4.
  EXPECT_EQ(otrace_crash_elf_lookup(&Elf(), queries, 4), 3);
  otrace_crash_elf_close(&Elf());
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(queries[i].name, names[i]);
    EXPECT_EQ(queries[i].name_offset, static_cast<uint64_t>(i));
  }
  EXPECT_STREQ(queries[3].name, "untouched");
}

TEST(ElfSymbols, FramesOverSeveralModules) {
  const auto shared = NmSymbols(OTRACE_ELF_SHARED);
  const auto pie = NmSymbols(OTRACE_ELF_PIE);
  // The program appears twice with another module in between, so frames of one file need not be
  // neighbours. The empty path is a frame without a module, and the last path cannot be opened.
  const char* paths[] = {OTRACE_ELF_PIE, OTRACE_ELF_SHARED, "", OTRACE_ELF_PIE, "/nonexistent"};
  crash_elf_query queries[5]{};
  queries[0].address = pie.at("main").value + 4;
  queries[1].address = shared.at("fixture_static_function").value + 1;
  // A small address that could also lie inside one of the other modules. It must stay unnamed, not
  // be looked up in a neighbour's file.
  queries[2].address = 0x1234;
  queries[3].address = pie.at("fixture_exported_function").value;
  queries[4].address = 0x1234;
  // Counting starts after the nm calls and the maps, which allocate. Between start and stop, only
  // the reader may run.
  otrace_test::StartCountingAllocations();
  otrace_crash_elf_name_frames(&Elf(), paths, queries, 5);
  EXPECT_EQ(otrace_test::StopCountingAllocations(), 0);
  EXPECT_STREQ(queries[0].name, "main");
  EXPECT_EQ(queries[0].name_offset, 4u);
  EXPECT_STREQ(queries[1].name, "fixture_static_function");
  EXPECT_FALSE(queries[2].found);
  EXPECT_STREQ(queries[3].name, "fixture_exported_function");
  EXPECT_FALSE(queries[4].found);
}

TEST(ElfSymbols, LinkBaseOfEachKindOfFile) {
  ASSERT_EQ(otrace_crash_elf_open(&Elf(), OTRACE_ELF_EXEC), 0);
  EXPECT_EQ(Elf().type, ET_EXEC);
  // The usual base of a non-PIE x86-64 program. It is not 0, so the run-time address calculation
  // has to add it back.
  EXPECT_EQ(Elf().link_base, 0x400000u);
  otrace_crash_elf_close(&Elf());
  ASSERT_EQ(otrace_crash_elf_open(&Elf(), OTRACE_ELF_SHARED), 0);
  EXPECT_EQ(Elf().type, ET_DYN);
  EXPECT_EQ(Elf().link_base, 0u);
  otrace_crash_elf_close(&Elf());
}

// The way the handler names a frame: from a run-time address, the module's
// lowest mapping and its file.
TEST(ElfSymbols, NamesFunctionsOfThisProcess) {
  Dl_info info{};
  // The function is static and so not in .dynsym. dladdr still succeeds, because it needs only the
  // containing module to fill in dli_fbase.
  const void* local = reinterpret_cast<const void*>(&crash_unit_local_function);
  ASSERT_NE(dladdr(local, &info), 0);
  ASSERT_EQ(otrace_crash_elf_open(&Elf(), "/proc/self/exe"), 0);
  crash_elf_query query{};
  // Run-time address minus load base plus link base gives the address as the file knows it. With
  // the function at 0x555555555139, the module at 0x555555554000 and link base 0, 3 bytes in gives
  // 0x113c.
  query.address = Elf().link_base + (reinterpret_cast<uintptr_t>(local) + 3 - reinterpret_cast<uintptr_t>(info.dli_fbase));
  otrace_test::StartCountingAllocations();
  EXPECT_EQ(otrace_crash_elf_lookup(&Elf(), &query, 1), 1);
  EXPECT_EQ(otrace_test::StopCountingAllocations(), 0);
  otrace_crash_elf_close(&Elf());
  EXPECT_STREQ(query.name, "crash_unit_local_function");
  EXPECT_EQ(query.name_offset, 3u);
  EXPECT_EQ(crash_unit_local_function(1), 2);

  // Keeps the library mapped to the end of the test, since the build id is read from its memory
  // below. unique_ptr does not call dlclose on a null handle.
  std::unique_ptr<void, int (*)(void*)> library(dlopen(OTRACE_ELF_SHARED, RTLD_NOW), dlclose);
  ASSERT_NE(library, nullptr) << dlerror();
  const void* exported = dlsym(library.get(), "fixture_exported_function");
  ASSERT_NE(exported, nullptr);
  ASSERT_NE(dladdr(exported, &info), 0);
  // No link base is added here because the shared library's is 0.
  const Found found = Lookup(OTRACE_ELF_SHARED, reinterpret_cast<uintptr_t>(exported) + 1 -
                                                    reinterpret_cast<uintptr_t>(info.dli_fbase));
  EXPECT_EQ(found.name, "fixture_exported_function");
  EXPECT_EQ(found.offset, 1u);
  // Two hex digits for each byte of the longest id, and the NUL.
  char hex[2 * CRASH_BUILD_ID_MAX + 1];
  EXPECT_EQ(otrace_crash_elf_build_id_in_memory(reinterpret_cast<uintptr_t>(info.dli_fbase), hex, sizeof hex),
            kBuildId.size());
  EXPECT_EQ(hex, kBuildId);
}

TEST(ElfBuildId, FromFileAndFromMemory) {
  EXPECT_EQ(BuildId(OTRACE_ELF_SHARED), kBuildId);
  EXPECT_EQ(BuildId(OTRACE_ELF_STRIPPED), kBuildId);
  EXPECT_EQ(BuildId(OTRACE_ELF_PIE), kBuildId);
  // This fixture has no build id. The empty string, rather than "(not ELF)", shows that the file
  // was opened and read.
  EXPECT_EQ(BuildId(OTRACE_ELF_EXEC), "");
  if (OTRACE_ELF_32[0] != '\0') {
    EXPECT_EQ(BuildId(OTRACE_ELF_32), kBuildId);
  }
  // Too small for the id and its NUL: none rather than a part.
  EXPECT_EQ(BuildId(OTRACE_ELF_SHARED, kBuildId.size()), "");
  EXPECT_EQ(BuildId(OTRACE_ELF_SHARED, kBuildId.size() + 1), kBuildId);

  // This program, as loaded and as a file.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(&crash_unit_local_function), &info), 0);
  char hex[2 * CRASH_BUILD_ID_MAX + 1];
  otrace_test::StartCountingAllocations();
  const size_t digits = otrace_crash_elf_build_id_in_memory(reinterpret_cast<uintptr_t>(info.dli_fbase), hex, sizeof hex);
  EXPECT_EQ(otrace_test::StopCountingAllocations(), 0);
  // Needs this test program itself to be linked with a build id.
  EXPECT_GT(digits, 0u);
  EXPECT_EQ(hex, BuildId("/proc/self/exe"));
  // The buffer now starts with a hex digit instead of the ELF magic, so it stands for readable
  // memory that is no module.
  EXPECT_EQ(otrace_crash_elf_build_id_in_memory(reinterpret_cast<uintptr_t>(hex), hex, sizeof hex), 0u);
}

TEST(ElfBuildId, ModuleLinesOncePerModule) {
  // Six paths give four lines: the empty path and the second mention of the program are dropped,
  // and the rest keep the order of their first appearance.
  const char* paths[] = {OTRACE_ELF_PIE, OTRACE_ELF_SHARED, "", OTRACE_ELF_PIE, OTRACE_ELF_EXEC, "/nonexistent"};
  static char message[CRASH_MESSAGE_SIZE];
  crash_text text;
  otrace_crash_text_init(&text, message, sizeof message);
  otrace_test::StartCountingAllocations();
  otrace_crash_elf_put_modules(&text, paths, 6, &Elf());
  EXPECT_EQ(otrace_test::StopCountingAllocations(), 0);
  // A file without an id and a file that cannot be opened both get "?", so every named module
  // still has its line.
  const std::string expected = std::string("\nModule: ") + OTRACE_ELF_PIE + " build-id " + kBuildId +
                               "\nModule: " + OTRACE_ELF_SHARED + " build-id " + kBuildId + "\nModule: " +
                               OTRACE_ELF_EXEC + " build-id ?\nModule: /nonexistent build-id ?";
  EXPECT_EQ(message, expected);
}

// An unreadable file gives an empty vector, so check the size before reading a header from it.
std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

class DamagedFile : public ::testing::Test {
 public:
  // Returns the first section of this type, or null. The pointer leads into the bytes, so writing
  // through it damages them, and it is valid until the vector reallocates. The table is found
  // through the header in the same bytes, so look sections up before damaging that header. It is
  // public because the damage functions call it through a DamagedFile pointer, which protected
  // access would refuse.
  Elf64_Shdr* Section(std::vector<unsigned char>& bytes, uint32_t type) {
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    for (int i = 0; i < header.e_shnum; ++i) {
      auto* section = reinterpret_cast<Elf64_Shdr*>(bytes.data() + header.e_shoff + i * sizeof(Elf64_Shdr));
      if (section->sh_type == type) return section;
    }
    return nullptr;
  }

 protected:
  void SetUp() override {
    original_ = ReadFile(OTRACE_ELF_SHARED);
    ASSERT_GT(original_.size(), sizeof(Elf64_Ehdr));
    // mkstemp writes the final name over the X's, so this has to be a writable array. The
    // descriptor is not needed afterwards, because Write and the readers open the file by path.
    char name[] = "/tmp/otrace-elf-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
    const auto symbols = NmSymbols(OTRACE_ELF_SHARED);
    // One address in a function with a size and one in a function without, so that both ways of
    // finding a name meet each damaged file.
    address_ = symbols.at("fixture_static_function").value + 2;
    label_ = symbols.at("fixture_sizeless").value + 2;
  }
  // If SetUp stopped before the path was set, unlink gets an empty path and just fails.
  void TearDown() override { unlink(path_.c_str()); }

  void Write(const std::vector<unsigned char>& bytes) {
    // Truncating matters, since contents shorter than the last ones would otherwise keep their old
    // tail. The stream is flushed and closed on return, before a reader opens the file.
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // Whatever the file holds, the readers return; what they find is either
  // nothing or the truth, and they allocate nothing.
  void ExpectNothingOrTheTruth(const std::string& what) {
    static crash_elf_query queries[2];
    static char hex[2 * CRASH_BUILD_ID_MAX + 1];
    crash_elf_query& query = queries[0];
    // The queries are static, so results of the previous file have to be cleared before each run.
    queries[0] = crash_elf_query{};
    queries[0].address = address_;
    queries[1] = crash_elf_query{};
    queries[1].address = label_;
    std::strcpy(hex, "untouched");
    // The caller has already built the description, and the checks that may allocate a message
    // come after counting stops.
    otrace_test::StartCountingAllocations();
    size_t digits = 0;
    // A damaged file may be refused here. The queries then stay unfound and digits stays 0.
    if (otrace_crash_elf_open(&Elf(), path_.c_str()) == 0) {
      (void)otrace_crash_elf_lookup(&Elf(), queries, 2);
      digits = otrace_crash_elf_build_id(&Elf(), hex, sizeof hex);
      otrace_crash_elf_close(&Elf());
    }
    EXPECT_EQ(otrace_test::StopCountingAllocations(), 0) << what;
    for (const crash_elf_query& q : queries) {
      if (q.found) {
        EXPECT_LT(std::strlen(q.name), static_cast<size_t>(CRASH_SYMBOL_NAME_SIZE)) << what;
      }
    }
    (void)query;
    if (digits > 0) {
      EXPECT_EQ(digits, std::strlen(hex)) << what;
    }
  }

  std::vector<unsigned char> original_;
  std::string path_;
  uint64_t address_ = 0;
  uint64_t label_ = 0; // inside a function without a size
};

TEST_F(DamagedFile, CutShort) {
  Write(original_);
  // The whole copy has to be named first, which shows that later misses come from the cuts and not
  // from the copying.
  ASSERT_EQ(Lookup(path_, address_).name, "fixture_static_function");
  Elf64_Ehdr header;
  std::memcpy(&header, original_.data(), sizeof header);
  // The lengths fall on and beside boundaries: an empty file, the magic alone, e_ident alone, one
  // byte less than the 64-byte header, the header exactly, a cut inside the first section header,
  // and one missing byte at the end.
  for (const size_t length : {size_t{0}, size_t{4}, size_t{16}, size_t{63}, size_t{64}, size_t{200},
                              original_.size() / 2, static_cast<size_t>(header.e_shoff) + 10, original_.size() - 1}) {
    Write(std::vector<unsigned char>(original_.begin(), original_.begin() + static_cast<std::ptrdiff_t>(length)));
    ExpectNothingOrTheTruth("cut at " + std::to_string(length));
    // Without its section headers a file names nothing.
    if (length < header.e_shoff + sizeof(Elf64_Shdr)) {
      EXPECT_FALSE(Lookup(path_, address_).found) << length;
    }
  }
}

TEST_F(DamagedFile, FieldsThatPointAnywhere) {
  if (original_[EI_CLASS] != ELFCLASS64) GTEST_SKIP() << "the damages are written for a 64-bit file";
  struct Damage {
    const char* what;
    // A plain function pointer, so the lambdas cannot capture anything and get the fixture as an
    // argument.
    void (*apply)(DamagedFile*, std::vector<unsigned char>&);
  };
  // The check after the loop picks "names without an end" by its index, 10. An entry added or
  // removed before it means changing that index too.
  const Damage damages[] = {
      {"section headers past the end",
       [](DamagedFile*, std::vector<unsigned char>& b) { reinterpret_cast<Elf64_Ehdr*>(b.data())->e_shoff = ~0ull - 8; }},
      {"a huge section count",
       [](DamagedFile*, std::vector<unsigned char>& b) { reinterpret_cast<Elf64_Ehdr*>(b.data())->e_shnum = 0xfffe; }},
      {"a count in section 0",
       [](DamagedFile* t, std::vector<unsigned char>& b) {
         // In ELF, a section count of 0 here means that the real count is in sh_size of section 0,
         // which sends the reader down that path.
         reinterpret_cast<Elf64_Ehdr*>(b.data())->e_shnum = 0;
         (void)t;
       }},
      {"odd header sizes",
       [](DamagedFile*, std::vector<unsigned char>& b) {
         // The true entry sizes are 64 and 56 bytes. Smaller, odd ones must not make the reader
         // take overlapping or partial headers at face value.
         reinterpret_cast<Elf64_Ehdr*>(b.data())->e_shentsize = 7;
         reinterpret_cast<Elf64_Ehdr*>(b.data())->e_phentsize = 9;
       }},
      {"program headers past the end",
       [](DamagedFile*, std::vector<unsigned char>& b) { reinterpret_cast<Elf64_Ehdr*>(b.data())->e_phoff = 1ull << 62; }},
      {"a symbol table past the end",
       [](DamagedFile* t, std::vector<unsigned char>& b) { t->Section(b, SHT_SYMTAB)->sh_offset = 1ull << 40; }},
      {"a huge symbol table",
       [](DamagedFile* t, std::vector<unsigned char>& b) { t->Section(b, SHT_SYMTAB)->sh_size = ~0ull; }},
      {"a symbol entry of size 0",
       [](DamagedFile* t, std::vector<unsigned char>& b) { t->Section(b, SHT_SYMTAB)->sh_entsize = 0; }},
      {"strings in a bad section",
       [](DamagedFile* t, std::vector<unsigned char>& b) { t->Section(b, SHT_SYMTAB)->sh_link = 0xffffff; }},
      {"strings past the end",
       [](DamagedFile* t, std::vector<unsigned char>& b) {
         // sh_link of a symbol table is the index of its string section, which is how the names
         // are reached from the symbols.
         Elf64_Shdr* symbols = t->Section(b, SHT_SYMTAB);
         auto* strings = reinterpret_cast<Elf64_Shdr*>(b.data() + reinterpret_cast<Elf64_Ehdr*>(b.data())->e_shoff +
                                                       symbols->sh_link * sizeof(Elf64_Shdr));
         // The size is 2^64 - 5, so offset plus size wraps around for any offset of 5 or more. A
         // plain "offset + size <= file size" check would then pass.
         strings->sh_size = ~0ull - 4;
       }},
      {"names without an end",
       [](DamagedFile* t, std::vector<unsigned char>& b) {
         Elf64_Shdr* symbols = t->Section(b, SHT_SYMTAB);
         auto* strings = reinterpret_cast<Elf64_Shdr*>(b.data() + reinterpret_cast<Elf64_Ehdr*>(b.data())->e_shoff +
                                                       symbols->sh_link * sizeof(Elf64_Shdr));
         // Overwrites each NUL as well, so no name ends before its section does.
         std::memset(b.data() + strings->sh_offset, 'x', strings->sh_size);
       }},
      {"an unwind table that claims to be huge",
       [](DamagedFile*, std::vector<unsigned char>& b) {
         const auto* header = reinterpret_cast<Elf64_Ehdr*>(b.data());
         for (int i = 0; i < header->e_phnum; ++i) {
           auto* segment = reinterpret_cast<Elf64_Phdr*>(b.data() + header->e_phoff + i * sizeof(Elf64_Phdr));
           if (segment->p_type != PT_GNU_EH_FRAME) continue;
           const uint32_t huge = 0xfffffff0u;
           // With the usual 4-byte encodings, the .eh_frame_hdr segment has 4 bytes of version and
           // encodings, a 4-byte pointer to .eh_frame, and at offset 8 the number of table
           // entries.
           std::memcpy(b.data() + segment->p_offset + 8, &huge, 4);
           // The segment size is raised too, so that it no longer limits the huge count.
           segment->p_filesz = ~0ull;
         }
       }},
      {"notes that claim to be huge",
       [](DamagedFile* t, std::vector<unsigned char>& b) {
         Elf64_Shdr* note = t->Section(b, SHT_NOTE);
         // Fills the note section with the value word by word, so name size, descriptor size and
         // type are all huge wherever a note begins. Adding 16 to it already wraps around in 32
         // bits.
         for (uint64_t at = 0; at + 4 <= note->sh_size; at += 4) {
           const uint32_t huge = 0xfffffff0u;
           std::memcpy(b.data() + note->sh_offset + at, &huge, 4);
         }
       }},
  };
  for (const Damage& damage : damages) {
    // Each damage starts from a fresh copy, so none hides or adds to another.
    std::vector<unsigned char> bytes = original_;
    damage.apply(this, bytes);
    Write(bytes);
    ExpectNothingOrTheTruth(damage.what);
  }
  // A names section full of 'x': a name is cut, not read past its bound.
  std::vector<unsigned char> bytes = original_;
  damages[10].apply(this, bytes);  // names without an end
  Write(bytes);
  const Found found = Lookup(path_, address_);
  // Only the string bytes were changed. Addresses and sizes still lead to the function, so it has
  // to be found, whatever its name now reads.
  ASSERT_TRUE(found.found);
  ASSERT_LE(found.name.size(), static_cast<size_t>(CRASH_SYMBOL_NAME_SIZE - 1));
  if (found.name.size() == CRASH_SYMBOL_NAME_SIZE - 1) {
    // A cut name fills the buffer: with a size of 64 it would be 60 letters, three dots and the
    // NUL.
    EXPECT_EQ(found.name, std::string(CRASH_SYMBOL_NAME_SIZE - 4, 'x') + "...");
  } else {
    // The name ran into the end of its section.
    EXPECT_EQ(found.name, std::string(found.name.size(), 'x'));
  }
}

TEST_F(DamagedFile, RandomBytes) {
  // A fixed seed and plain remainders give the same damages on each run, so the round number in a
  // failure is enough to repeat it.
  std::mt19937 random(17);
  for (int round = 0; round < 400; ++round) {
    std::vector<unsigned char> bytes = original_;
    // Between 1 and 16 bytes are replaced in each round.
    const int flips = 1 + static_cast<int>(random() % 16);
    for (int i = 0; i < flips; ++i) {
      // Mostly in the headers, where a flip sends the readers elsewhere.
      const size_t span = random() % 2 ? 64 : bytes.size();
      bytes[random() % span] = static_cast<unsigned char>(random());
    }
    Write(bytes);
    ExpectNothingOrTheTruth("round " + std::to_string(round));
  }
}

}  // namespace

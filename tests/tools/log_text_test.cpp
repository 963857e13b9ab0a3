// How the tools read a log's lines: which lines are frames and their marks,
// where a module path ends, module identities, and path maps.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log_text.h"

namespace otrace_tools {
namespace {

// When frame is false, the fields after it are fillers that no check reads, since the loop moves
// on first.
struct FrameCase {
  const char* line;
  bool frame;
  unsigned long index;
  std::uint64_t address;
  const char* module;
  std::uint64_t offset;
};

TEST(FrameLineTest, ReadsFramesAndLeavesOtherLines) {
  const FrameCase cases[] = {
      {"#0 0x55d0c1a2b3c4 /usr/bin/host+0x1234", true, 0, 0x55d0c1a2b3c4, "/usr/bin/host", 0x1234},
      {"#1 0x7f0012 /usr/bin/host+0x1302 crash_here+0x14", true, 1, 0x7f0012, "/usr/bin/host", 0x1302},
      {"#12 0x10 /opt/my app/lib+0x1/libx.so+0x20 (replaced on disk)", true, 12, 0x10, "/opt/my app/lib+0x1/libx.so",
       0x20},
      {"#3 0x10 /opt/a+0xlib/b.so+0xFF", true, 3, 0x10, "/opt/a+0xlib/b.so", 0xff},
      {"#4 0x140001234 Z:\\build\\host.exe+0x1234 main+0x4 (repeated 20 times)", true, 4, 0x140001234,
       "Z:\\build\\host.exe", 0x1234},
      {"#5 0x7fff1 ...ng/path/to/libfoo.so+0x40", true, 5, 0x7fff1, "...ng/path/to/libfoo.so", 0x40},
      // Outside any module: a frame with no module to look in.
      {"#2 0x7fff12345678 ?", true, 2, 0x7fff12345678, "", 0},
      {"#0 0x0 ?", true, 0, 0, "", 0},
      {"#2 0x7fff12345678 ?+0x10 x", false, 0, 0, "", 0},
      {"#2 0x7fff12345678 ? x", false, 0, 0, "", 0},
      {"... 12 frames left out ...", false, 0, 0, "", 0},
      {"Program counter: 0x55d0c1a2b3c4", false, 0, 0, "", 0},
      {"#x 0x10 /bin/host+0x10", false, 0, 0, "", 0},
      {"#1 10 /bin/host+0x10", false, 0, 0, "", 0},
      {"#1 0x10 /bin/host+0x", false, 0, 0, "", 0},
      {"#1 0x10 /bin/host+0x12345678901234567", false, 0, 0, "", 0},
      {"#1 0x10 +0x10", false, 0, 0, "", 0},
      {" #1 0x10 /bin/host+0x10", false, 0, 0, "", 0},
      {"#1.. 0x10 /bin/host+0x10", false, 0, 0, "", 0},
      {"#5..#4 0x10 /bin/host+0x10", false, 0, 0, "", 0},
      {"", false, 0, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto frame = ParseFrameLine(c.line);
    ASSERT_EQ(frame.has_value(), c.frame);
    if (!frame) continue;
    EXPECT_EQ(frame->index, c.index);
    EXPECT_EQ(frame->address, c.address);
    EXPECT_EQ(frame->module, c.module);
    EXPECT_EQ(frame->offset, c.offset);
    EXPECT_EQ(frame->InModule(), c.module[0] != '\0');
  }
}

// The marks after the function, in the order the crash handler writes
// them, and what each means for the lookup.
TEST(FrameLineTest, ReadsRunsFunctionsAndMarks) {
  struct Case {
    const char* line;
    unsigned long index, last, count;
    const char* function;
    std::uint64_t function_offset;
    bool replaced, interrupted, scanned;
    std::uint64_t lookup;
  };
  const Case cases[] = {
      {"#0 0x1000 /bin/host+0x40 main+0x0", 0, 0, 1, "main", 0, false, false, false, 0x40},
      {"#1 0x1000 /bin/host+0x40 main+0x0", 1, 1, 1, "main", 0, false, false, false, 0x3f},
      {"#1..#63 0x55d0 /bin/host+0x52ea recurse+0x2d (63 times)", 1, 63, 63, "recurse", 0x2d, false, false, false,
       0x52e9},
      {"#2 0x1000 /bin/host+0x40 crash_here+0x0 (interrupted)", 2, 2, 1, "crash_here", 0, false, true, false, 0x40},
      {"#3 0x1000 /bin/host+0x41 (found by scanning)", 3, 3, 1, "", 0, false, false, true, 0x40},
      {"#4..#5 0x1000 /lib/x.so+0x41 f+0x1 (replaced on disk) (found by scanning) (2 times)", 4, 5, 2, "f", 1, true,
       false, true, 0x40},
      {"#6 0x1000 /lib/x.so+0x41 f+0x1 (replaced on disk) (interrupted)", 6, 6, 1, "f", 1, true, true, false, 0x41},
      // Marks this reader does not know are passed over, wherever they stand.
      {"#7 0x1000 /lib/x.so+0x41 f+0x1 (from the future) (interrupted) (shiny)", 7, 7, 1, "f", 1, false, true, false,
       0x41},
      {"#8 0x1000 /lib/x.so+0x41 operator new(unsigned long)+0x8", 8, 8, 1, "operator new(unsigned long)", 8, false,
       false, false, 0x40},
      {"#9 0x1000 /lib/x.so+0x41 not a function", 9, 9, 1, "", 0, false, false, false, 0x40},
      {"#1 0x1000 /lib/x.so+0x0", 1, 1, 1, "", 0, false, false, false, 0},
      {"#3 0x7fff12345678 ? (found by scanning)", 3, 3, 1, "", 0, false, false, true, 0},
      {"#3 0x7fff12345678 ? (interrupted)", 3, 3, 1, "", 0, false, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto frame = ParseFrameLine(c.line);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->index, c.index);
    EXPECT_EQ(frame->last, c.last);
    EXPECT_EQ(frame->count, c.count);
    EXPECT_EQ(frame->function, c.function);
    EXPECT_EQ(frame->function_offset, c.function_offset);
    EXPECT_EQ(frame->replaced, c.replaced);
    EXPECT_EQ(frame->interrupted, c.interrupted);
    EXPECT_EQ(frame->scanned, c.scanned);
    EXPECT_EQ(frame->LookupOffset(), c.lookup);
  }
}

TEST(FrameLineTest, ReadsLeftOutLines) {
  EXPECT_EQ(ParseLeftOutLine("... 15328 frames left out ..."), 15328ul);
  EXPECT_EQ(ParseLeftOutLine("... 1 frame left out ..."), 1ul);
  EXPECT_FALSE(ParseLeftOutLine("... 2 frame left out ..."));
  EXPECT_FALSE(ParseLeftOutLine("... frames left out ..."));
  EXPECT_FALSE(ParseLeftOutLine("#1 0x10 /bin/host+0x10"));
}

TEST(ModuleLineTest, ReadsEachKindOfIdentity) {
  struct Case {
    const char* line = nullptr;
    std::optional<ModuleLine> want;
  };
  using Id = ModuleIdentity;
  const Case cases[] = {
      {"Module: /usr/bin/host build-id 9F2a00", ModuleLine{"/usr/bin/host", Id{IdentityKind::kBuildId, "9f2a00"}}},
      {"Module: /opt/a build-id b/host build-id 01",
       ModuleLine{"/opt/a build-id b/host", Id{IdentityKind::kBuildId, "01"}}},
      {"Module: Z:\\x\\host.exe pdb 1234ABCD00001111222233334444555566",
       ModuleLine{"Z:\\x\\host.exe", Id{IdentityKind::kPdb, "1234abcd00001111222233334444555566"}}},
      {"Module: C:\\Program Files\\app\\app.dll image 5F3A1B2C1d000",
       ModuleLine{"C:\\Program Files\\app\\app.dll", Id{IdentityKind::kImage, "5f3a1b2c1d000"}}},
      {"Module: /usr/bin/host build-id abcd (replaced on disk)",
       ModuleLine{"/usr/bin/host", Id{IdentityKind::kBuildId, "abcd"}}},
      // A file without a build id: a module all the same, with nothing to find it by.
      {"Module: /usr/bin/host build-id ?", ModuleLine{"/usr/bin/host", std::nullopt}},
      {"Module: /usr/bin/host build-id ?x", std::nullopt},
      {"Module: /usr/bin/host build-id", std::nullopt},
      {"Module: /usr/bin/host build-id xyz", std::nullopt},
      {"Modules: /usr/bin/host build-id ab", std::nullopt},
      {"#0 0x10 /bin/host+0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto module = ParseModuleLine(c.line);
    ASSERT_EQ(module.has_value(), c.want.has_value());
    if (!module) continue;
    EXPECT_EQ(module->path, c.want->path);
    ASSERT_EQ(module->identity.has_value(), c.want->identity.has_value());
    if (module->identity) {
      EXPECT_TRUE(*module->identity == *c.want->identity) << module->identity->value;
    }
  }
}

TEST(ModuleIdentitiesTest, MatchesWholePathsAndCutOnes) {
  ModuleIdentities identities;
  using Id = ModuleIdentity;
  identities.Add({"/usr/lib/libfoo.so", Id{IdentityKind::kBuildId, "aa"}});
  identities.Add({"/opt/app/very/long/path/host", Id{IdentityKind::kBuildId, "bb"}});
  identities.Add({"/srv/a/libsame.so", Id{IdentityKind::kBuildId, "cc"}});
  identities.Add({"/srv/b/libsame.so", Id{IdentityKind::kBuildId, "dd"}});
  identities.Add({"/srv/c/libnone.so", std::nullopt});

  EXPECT_EQ(identities.Find("/usr/lib/libfoo.so")->value, "aa");
  EXPECT_EQ(identities.Find(".../long/path/host")->value, "bb");
  EXPECT_FALSE(identities.Find("/usr/lib/libbar.so"));
  EXPECT_FALSE(identities.Find("/path/host"));              // not cut: the whole path must match
  EXPECT_FALSE(identities.Find(".../libsame.so"));          // two modules fit
  EXPECT_EQ(identities.Find(".../a/libsame.so")->value, "cc");
  EXPECT_FALSE(identities.Find("/srv/c/libnone.so"));
}

TEST(PathMapTest, MapsWindowsPathsAndLeavesOthers) {
  const std::vector<PathMap> maps = {*ParsePathMap("C:\\build\\=/home/me/build/"), *ParsePathMap("/old=/new")};
  struct Case {
    const char* logged = nullptr;
    std::optional<std::string> want;
  };
  // A drive path matches a map in either case: c:\BUILD\bin\host.exe becomes /home/me/build/ plus
  // bin/host.exe. Without a map, as for C:\windows, the drive stays and only the slashes turn.
  // Drive Z has no map in the list, so its rows rest on the built-in one. A cut path gives no
  // value, since its front is unknown.
  const Case cases[] = {
      {"Z:\\work\\host.exe", std::string("/work/host.exe")},
      {"z:\\work\\sub dir\\host.exe", std::string("/work/sub dir/host.exe")},
      {"c:\\BUILD\\bin\\host.exe", std::string("/home/me/build/bin/host.exe")},
      {"C:\\windows\\system32\\kernel32.dll", std::string("C:/windows/system32/kernel32.dll")},
      {"/old/lib/libx.so", std::string("/new/lib/libx.so")},
      {"/usr/bin/host", std::string("/usr/bin/host")},
      {"...\\deep\\host.exe", std::nullopt},
      {".../deep/host", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(MapPath(c.logged, maps), c.want);
  }
  // A map given for Wine's drive wins over the built-in one.
  EXPECT_EQ(MapPath("Z:\\work\\host.exe", {*ParsePathMap("Z:\\=/mnt/other/")}), std::string("/mnt/other/work/host.exe"));
  // A map needs an equals sign with something before it; what follows may be empty.
  EXPECT_FALSE(ParsePathMap("=/x"));
  EXPECT_FALSE(ParsePathMap("no-equals"));
  EXPECT_EQ(ParsePathMap("a=")->to, "");
}

// Two digits of either case make a byte, so 00ff7A gives three. Empty input is a failure, not a
// list of zero bytes.
TEST(HexBytesTest, TakesEvenHexOnly) {
  EXPECT_EQ(HexBytes("00ff7A"), (std::vector<std::uint8_t>{0x00, 0xff, 0x7a}));
  EXPECT_FALSE(HexBytes(""));
  EXPECT_FALSE(HexBytes("abc"));
  EXPECT_FALSE(HexBytes("zz"));
}

}  // namespace
}  // namespace otrace_tools

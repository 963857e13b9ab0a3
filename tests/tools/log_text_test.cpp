// How otrace-symbolize reads a crash log's lines: which lines are frames,
// where a module path ends, module identities, and path maps.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log_text.h"

namespace otrace_symbolize {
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
  // The module ends at the first +0x whose hex digits run up to a space or the line's end. In
  // lib+0x1/libx.so+0x20 the 1 is followed by a slash, so the path goes on and the offset is 0x20;
  // in host+0x1302 crash_here+0x14 the first one fits, so the symbol's own offset is not taken. An
  // offset of seventeen digits, as in one refused row, overflows 64 bits.
  const FrameCase cases[] = {
      {"#0 0x55d0c1a2b3c4 /usr/bin/host+0x1234", true, 0, 0x55d0c1a2b3c4, "/usr/bin/host", 0x1234},
      {"#1 0x7f0012 /usr/bin/host+0x1302 crash_here+0x14", true, 1, 0x7f0012, "/usr/bin/host", 0x1302},
      {"#12 0x10 /opt/my app/lib+0x1/libx.so+0x20 (replaced on disk)", true, 12, 0x10, "/opt/my app/lib+0x1/libx.so",
       0x20},
      {"#3 0x10 /opt/a+0xlib/b.so+0xFF", true, 3, 0x10, "/opt/a+0xlib/b.so", 0xff},
      {"#4 0x140001234 Z:\\build\\host.exe+0x1234 main+0x4 (repeated 20 times)", true, 4, 0x140001234,
       "Z:\\build\\host.exe", 0x1234},
      {"#5 0x7fff1 ...ng/path/to/libfoo.so+0x40", true, 5, 0x7fff1, "...ng/path/to/libfoo.so", 0x40},
      {"#2 0x7fff12345678 ?", false, 0, 0, "", 0},
      {"#2 0x7fff12345678 ?+0x10 x", false, 0, 0, "", 0},
      {"... 12 frames left out ...", false, 0, 0, "", 0},
      {"Program counter: 0x55d0c1a2b3c4", false, 0, 0, "", 0},
      {"#x 0x10 /bin/host+0x10", false, 0, 0, "", 0},
      {"#1 10 /bin/host+0x10", false, 0, 0, "", 0},
      {"#1 0x10 /bin/host+0x", false, 0, 0, "", 0},
      {"#1 0x10 /bin/host+0x12345678901234567", false, 0, 0, "", 0},
      {"#1 0x10 +0x10", false, 0, 0, "", 0},
      {" #1 0x10 /bin/host+0x10", false, 0, 0, "", 0},
      {"", false, 0, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto frame = ParseFrameLine(c.line);
    // A mismatch ends the whole test, so later rows are not tried. Past this check an empty frame
    // is an expected one.
    ASSERT_EQ(frame.has_value(), c.frame);
    if (!frame) continue;
    EXPECT_EQ(frame->index, c.index);
    EXPECT_EQ(frame->address, c.address);
    EXPECT_EQ(frame->module, c.module);
    EXPECT_EQ(frame->offset, c.offset);
  }
}

TEST(ModuleLineTest, ReadsEachKindOfIdentity) {
  struct Case {
    const char* line = nullptr;
    std::optional<ModuleLine> want;
  };
  // A path may hold the kind word itself: in /opt/a build-id b/host build-id 01 the first build-id
  // is followed by b/host, which is not all hex, so it stays in the path. Hex comes out in lower
  // case, 9F2a00 as 9f2a00, and the note about replacement is dropped.
  const Case cases[] = {
      {"Module: /usr/bin/host build-id 9F2a00", ModuleLine{"/usr/bin/host", {IdentityKind::kBuildId, "9f2a00"}}},
      {"Module: /opt/a build-id b/host build-id 01", ModuleLine{"/opt/a build-id b/host", {IdentityKind::kBuildId, "01"}}},
      {"Module: Z:\\x\\host.exe pdb 1234ABCD00001111222233334444555566",
       ModuleLine{"Z:\\x\\host.exe", {IdentityKind::kPdb, "1234abcd00001111222233334444555566"}}},
      {"Module: C:\\Program Files\\app\\app.dll image 5F3A1B2C1d000",
       ModuleLine{"C:\\Program Files\\app\\app.dll", {IdentityKind::kImage, "5f3a1b2c1d000"}}},
      {"Module: /usr/bin/host build-id abcd (replaced on disk)",
       ModuleLine{"/usr/bin/host", {IdentityKind::kBuildId, "abcd"}}},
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
    EXPECT_TRUE(module->identity == c.want->identity) << module->identity.value;
  }
}

// A path that starts with three dots has lost its front and is matched by its tail. The two
// libsame.so entries differ only in folder and build-id, so a short tail cannot choose between
// them.
TEST(ModuleIdentitiesTest, MatchesWholePathsAndCutOnes) {
  ModuleIdentities identities;
  identities.Add({"/usr/lib/libfoo.so", {IdentityKind::kBuildId, "aa"}});
  identities.Add({"/opt/app/very/long/path/host", {IdentityKind::kBuildId, "bb"}});
  identities.Add({"/srv/a/libsame.so", {IdentityKind::kBuildId, "cc"}});
  identities.Add({"/srv/b/libsame.so", {IdentityKind::kBuildId, "dd"}});

  EXPECT_EQ(identities.Find("/usr/lib/libfoo.so")->value, "aa");
  EXPECT_EQ(identities.Find(".../long/path/host")->value, "bb");
  EXPECT_FALSE(identities.Find("/usr/lib/libbar.so"));
  EXPECT_FALSE(identities.Find("/path/host"));              // not cut: the whole path must match
  EXPECT_FALSE(identities.Find(".../libsame.so"));          // two modules fit
  // One more folder settles it: /a/libsame.so is the tail of one entry only.
  EXPECT_EQ(identities.Find(".../a/libsame.so")->value, "cc");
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
}  // namespace otrace_symbolize

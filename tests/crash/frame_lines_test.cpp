// The frame lines of a crash log: their text, how long they may grow, and
// which frames a deep stack keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "allocation_counter.h"

extern "C" {
#include "crash_text.h"
#include "frame_shape.h"
}

namespace {

// Renders one line into a fresh buffer and returns it, or "(none)" when the writer refuses it. A
// limit of 0 leaves only the fixed bounds on name and path, while a small buffer_size tests the
// room of the text itself. The strlen check holds the rule that used counts the characters written
// and not the terminating zero.
std::string Line(const crash_frame_line& line, size_t limit = 0, size_t buffer_size = 4096) {
  std::vector<char> buffer(buffer_size);
  crash_text text;
  otrace_crash_text_init(&text, buffer.data(), buffer.size());
  if (!otrace_crash_text_put_frame_line(&text, &line, limit)) return "(none)";
  EXPECT_EQ(std::strlen(buffer.data()), text.used);
  return buffer.data();
}

// The braces zero the whole struct first. The defaults describe the simplest frame: no name, and a
// repeat of 1, which prints a single index and no count.
crash_frame_line Frame(unsigned long index, uintptr_t address, const char* module, uintptr_t offset,
                       const char* name = nullptr, uintptr_t name_offset = 0, unsigned long repeat = 1) {
  crash_frame_line line{};
  line.index = index;
  line.repeat = repeat;
  line.address = address;
  line.module = module;
  line.offset = offset;
  line.name = name;
  line.name_offset = name_offset;
  return line;
}

crash_frame_line Marked(crash_frame_line line, int mark, int replaced = 0) {
  line.mark = mark;
  line.replaced = replaced;
  return line;
}

// 218 characters, well past what a line shows of a path, with the file name at the very end where
// a cut from the front must leave it.
const std::string kLongPath = "/opt/" + std::string(200, 'd') + "/libplugin.so";
const std::string kLongName = "_ZN" + std::string(150, 'n') + "E";

TEST(FrameLine, ReadsAsTheLogShowsIt) {
  struct Case {
    const char* what;
    crash_frame_line line;
    size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"named", Frame(0, 0x55d0c1a2b3c4, "/usr/bin/host", 0x1234, "crash_here", 0x14), 0,
       "\n#0 0x55d0c1a2b3c4 /usr/bin/host+0x1234 crash_here+0x14"},
      {"no name", Frame(1, 0x7f00, "/usr/bin/host", 0x10), 0, "\n#1 0x7f00 /usr/bin/host+0x10"},
      {"empty name", Frame(1, 0x7f00, "/usr/bin/host", 0x10, ""), 0, "\n#1 0x7f00 /usr/bin/host+0x10"},
      {"no module, no name", Frame(2, 0x10, nullptr, 0, "ignored", 4), 0, "\n#2 0x10 ?"},
      {"a run", Frame(3, 0x401000, "/usr/bin/host", 0x1000, "recurse", 0x1a, 500), 0,
       "\n#3..#502 0x401000 /usr/bin/host+0x1000 recurse+0x1a (500 times)"},
      {"damaged name", Frame(0, 0x1, "m", 0x1, "a b\nc\x7f", 0), 0, "\n#0 0x1 m+0x1 a?b?c?+0x0"},
      {"long name keeps its start",
       Frame(0, 0x1, "m", 0x1, kLongName.c_str(), 2), 0,
       "\n#0 0x1 m+0x1 " + kLongName.substr(0, CRASH_NAME_SHOWN - 3) + "...+0x2"},
      {"long path keeps its end", Frame(0, 0x1, kLongPath.c_str(), 0x1), 0,
       "\n#0 0x1 ..." + kLongPath.substr(kLongPath.size() - (CRASH_MODULE_SHOWN - 3)) + "+0x1"},
      // "\n#0 0x1 m+0x1" is 13, " 0123456789+0x1" 15: 28 in all.
      {"fits its limit exactly", Frame(0, 0x1, "m", 0x1, "0123456789", 0x1), 28,
       "\n#0 0x1 m+0x1 0123456789+0x1"},
      {"a tight limit leaves out the name", Frame(0, 0x1, "m", 0x1, "0123456789", 0x1), 27, "\n#0 0x1 m+0x1"},
      {"no room at all", Frame(0, 0x1, "m", 0x1), 5, "(none)"},
      // How the frame was found, after the name and what is said of the
      // module, before the run's length.
      {"interrupted", Marked(Frame(5, 0x4010, "/usr/bin/host", 0x10, "crash_here", 0), CRASH_FRAME_INTERRUPTED), 0,
       "\n#5 0x4010 /usr/bin/host+0x10 crash_here+0x0 (interrupted)"},
      {"found by scanning, in no module", Marked(Frame(2, 0x10, nullptr, 0), CRASH_FRAME_SCANNED), 0,
       "\n#2 0x10 ? (found by scanning)"},
      {"found by scanning, no name", Marked(Frame(3, 0x7f00, "/usr/bin/host", 0x10), CRASH_FRAME_SCANNED), 0,
       "\n#3 0x7f00 /usr/bin/host+0x10 (found by scanning)"},
      {"every mark at once",
       Marked(Frame(3, 0x401000, "/lib/x.so", 0x1000, "f", 0x1a, 4), CRASH_FRAME_SCANNED, 1), 0,
       "\n#3..#6 0x401000 /lib/x.so+0x1000 f+0x1a (replaced on disk) (found by scanning) (4 times)"},
      // "\n#0 0x1 m+0x1" is 13, " (interrupted)" 14: the name goes first.
      {"a tight limit keeps the mark", Marked(Frame(0, 0x1, "m", 0x1, "0123456789", 0x1), CRASH_FRAME_INTERRUPTED), 27,
       "\n#0 0x1 m+0x1 (interrupted)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Line(c.line, c.limit), c.expected) << c.what;
}

// Shrinks the limit one character at a time, so each step between the whole line and a refused one
// is checked against the same rules, whatever the exact values of the bounds are.
TEST(FrameLine, AShortLimitCutsTheNameThenThePath) {
  const std::string path = "/usr/lib/x86_64-linux-gnu/" + std::string(60, 'p') + ".so";
  const std::string name = std::string(80, 'f');
  const crash_frame_line line = Frame(7, 0x7f0000001000, path.c_str(), 0x1000, name.c_str(), 0x20);
  const std::string whole = Line(line);
  // The name must start out whole, or the loop would not see it shrink from its full 80
  // characters.
  ASSERT_NE(whole.find(name), std::string::npos);
  for (size_t limit = whole.size(); limit > 20; --limit) {
    const std::string cut = Line(line, limit);
    if (cut == "(none)") {
      // A refusal is right only when even the shortest path does not fit. The sum is the newline
      // and #, one index digit, a space, the 14 characters of the address, a space, the least path
      // and the 7 of "+0x1000": 26 plus CRASH_MODULE_SHOWN_LEAST.
      EXPECT_LT(limit, 2u + 1 + 1 + 14 + 1 + CRASH_MODULE_SHOWN_LEAST + 7) << limit;
      continue;
    }
    EXPECT_LE(cut.size(), limit);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix:
    // index and address are never shortened.
    EXPECT_EQ(cut.rfind("\n#7 0x7f0000001000 ", 0), 0u) << cut;
    // The file's name, at the end of its path, stays as long as a path is shown.
    EXPECT_NE(cut.find("pp.so+0x1000"), std::string::npos) << cut;
    // The path holds no space, so the first space followed by an f is where the name begins. No
    // match means that the name was left out.
    const size_t name_at = cut.find(" f");
    if (name_at != std::string::npos) {
      // A name is never cut below its least, and the path only once the
      // name is at its least.
      const size_t shown = cut.size() - name_at - 1 - std::strlen("+0x20");
      EXPECT_GE(shown, static_cast<size_t>(CRASH_NAME_SHOWN_LEAST)) << cut;
      // Dots before the name belong to the path. Once the path is cut, the name must already be at
      // its least, dots included.
      if (cut.find("...") < name_at) {
        EXPECT_EQ(shown, static_cast<size_t>(CRASH_NAME_SHOWN_LEAST)) << cut;
      }
    }
  }
}

TEST(FrameLine, TheTextsRoomBoundsTheLine) {
  const crash_frame_line line = Frame(0, 0x1234, "/usr/bin/host", 0x34, "main", 0x4);
  const std::string whole = Line(line);
  // The whole line is 38 characters and needs 39 bytes with its terminating zero. With 38 bytes
  // the name goes as a piece, offset included, and 29 characters remain.
  EXPECT_EQ(Line(line, 0, whole.size() + 1), whole);
  EXPECT_EQ(Line(line, 0, whole.size()), "\n#0 0x1234 /usr/bin/host+0x34");
}

TEST(FrameLine, ThePlainFrameKeepsItsFormerLength) {
  char buffer[4096];
  crash_text text;
  otrace_crash_text_init(&text, buffer, sizeof buffer);
  ASSERT_TRUE(otrace_crash_text_put_frame(&text, 4, 0x55d0c1a2b3c4, kLongPath.c_str(), 0x1234, 0));
  // 19 characters up to the path, 94 of path and 7 of "+0x1234" make 120. The 94 include the three
  // dots, so 91 characters of the path's end are shown.
  EXPECT_EQ(text.used, 120u) << buffer;
  EXPECT_EQ(std::string(buffer).rfind("\n#4 0x55d0c1a2b3c4 ...", 0), 0u) << buffer;
  EXPECT_NE(std::string(buffer).find("/libplugin.so+0x1234"), std::string::npos) << buffer;
}

TEST(OtherLines, LeftOutAndModuleLines) {
  char buffer[4096];
  crash_text text;
  otrace_crash_text_init(&text, buffer, sizeof buffer);
  // Two calls, because the word changes with the number: 120 frames, but 1 frame.
  ASSERT_TRUE(otrace_crash_text_put_left_out(&text, 120));
  ASSERT_TRUE(otrace_crash_text_put_left_out(&text, 1));
  ASSERT_TRUE(otrace_crash_text_put_module(&text, "/usr/bin/host", "build-id 0123abcd", 0));
  ASSERT_TRUE(otrace_crash_text_put_module(&text, kLongPath.c_str(), "image 5F3A1B2C1e000", 60));
  // A limit of 60, less 9 for the newline and "Module: ", 1 for the space and 19 for the identity,
  // leaves 31 for the path: three dots and its last 28 characters.
  const std::string expected = "\n... 120 frames left out ...\n... 1 frame left out ...\nModule: /usr/bin/host build-id 0123abcd"
                               "\nModule: ..." +
                               kLongPath.substr(kLongPath.size() - (60 - 9 - 1 - 19 - 3)) + " image 5F3A1B2C1e000";
  EXPECT_EQ(buffer, expected);
  // The identity is never cut: a line without room for it is not written.
  const size_t used = text.used;
  // The label, the space and the identity take 27 of the 30, leaving 3 for a path of 13. The
  // unchanged length below shows that a refused line leaves no partial text behind.
  EXPECT_FALSE(otrace_crash_text_put_module(&text, "/usr/bin/host", "build-id 0123abcd", 30));
  EXPECT_EQ(text.used, used);
}

// Null and empty paths stand for frames without a module and are never first. A repeated path
// counts once, by its text, so /a, /b and /c give 3.
TEST(OtherLines, DistinctModulesInTheOrderTheyAppear) {
  const char* paths[] = {"/a", "", "/b", "/a", nullptr, "/b", "/c"};
  const int count = 7;
  std::vector<int> first;
  // The call takes no length, so an entry is judged against the ones before it and a caller can
  // list the modules in one pass without a table of those seen.
  for (int i = 0; i < count; ++i) first.push_back(otrace_crash_module_is_first(paths, i));
  EXPECT_EQ(first, (std::vector<int>{1, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(otrace_crash_module_count(paths, count), 3);
}

// What a plan shows, one string per line: "#i" for a frame, "#i*n" for a
// run, "-n" for the frames left out.
std::vector<std::string> Shape(const std::vector<uintptr_t>& address, int missing_at = 0, unsigned long missing = 0) {
  crash_frame_plan plan;
  otrace_test::StartCountingAllocations();
  otrace_crash_frames_shape(address.data(), nullptr, static_cast<int>(address.size()), missing_at, missing, &plan);
  EXPECT_EQ(otrace_test::StopCountingAllocations(), 0);
  std::vector<std::string> lines;
  for (int i = 0; i <= plan.spans; ++i) {
    if (i == plan.left_out_before) lines.push_back("-" + std::to_string(plan.left_out));
    if (i == plan.spans) break;
    const crash_frame_span& span = plan.span[i];
    EXPECT_EQ(address[span.at], address[span.at + span.count - 1]);
    lines.push_back("#" + std::to_string(span.index) + (span.count > 1 ? "*" + std::to_string(span.count) : ""));
  }
  EXPECT_LE(lines.size(), static_cast<size_t>(CRASH_FRAME_LINES));
  return lines;
}

// Addresses 0x10 apart, so no two neighbours are equal and nothing collapses into a run.
std::vector<uintptr_t> Distinct(int count, uintptr_t from = 0x1000) {
  std::vector<uintptr_t> address;
  for (int i = 0; i < count; ++i) address.push_back(from + 0x10 * static_cast<uintptr_t>(i));
  return address;
}

// The end is exclusive: Indices(0, 3) gives #0, #1 and #2.
std::vector<std::string> Indices(int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i < to; ++i) lines.push_back("#" + std::to_string(i));
  return lines;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FrameShape, AShallowStackShowsEveryFrame) {
  EXPECT_EQ(Shape({}), std::vector<std::string>{});
  EXPECT_EQ(Shape({0x10}), std::vector<std::string>{"#0"});
  // 40 distinct frames are the most that fit without a left-out line.
  EXPECT_EQ(Shape(Distinct(40)), Indices(0, 40));
}

TEST(FrameShape, DeepRecursionKeepsTheCrashSiteTheRunAndTheWayIn) {
  // The crash site, 1000 returns into the recursing function, 5 frames down
  // to main and below.
  std::vector<uintptr_t> address{0x5000};
  address.insert(address.end(), 1000, 0x5040);
  const std::vector<uintptr_t> outer = Distinct(5, 0x9000);
  address.insert(address.end(), outer.begin(), outer.end());
  // 1006 frames take 7 lines: the run covers #1 to #1000, so the outer frames start at #1001. The
  // indices count frames, not lines.
  EXPECT_EQ(Shape(address), (std::vector<std::string>{"#0", "#1*1000", "#1001", "#1002", "#1003", "#1004", "#1005"}));
}

TEST(FrameShape, RunsAreCollapsedWhereverTheyAre) {
  // Only neighbours join. The last 0x1 equals the first two but gets its own line, as other frames
  // lie between them.
  EXPECT_EQ(Shape({0x1, 0x1, 0x2, 0x3, 0x3, 0x3, 0x1}), (std::vector<std::string>{"#0*2", "#2", "#3*3", "#6"}));
}

TEST(FrameShape, TooManyFramesLeaveOutTheMiddle) {
  // One line is set aside for the left-out count and the outer frames have their fixed share. The
  // inner frames get the rest.
  const int inner = CRASH_FRAME_LINES - 1 - CRASH_OUTER_FRAME_LINES;
  // One frame too many costs two: 39 lines show frames, the 40th says how many are missing, and 41
  // - 39 = 2.
  EXPECT_EQ(Shape(Distinct(41)),
            Join(Join(Indices(0, inner), {"-" + std::to_string(41 - 39)}), Indices(41 - CRASH_OUTER_FRAME_LINES, 41)));
  EXPECT_EQ(Shape(Distinct(256)), Join(Join(Indices(0, inner), {"-" + std::to_string(256 - 39)}),
                                       Indices(256 - CRASH_OUTER_FRAME_LINES, 256)));
  // Mutual recursion: nothing repeats consecutively, both ends stay.
  std::vector<uintptr_t> address{0x5000};
  // The two addresses alternate, so no run forms among the 300. With the first and last frame that
  // makes 302, of which 302 - 39 = 263 are left out.
  for (int i = 0; i < 300; ++i) address.push_back(i % 2 ? 0x6000 : 0x7000);
  address.push_back(0x9000);
  const std::vector<std::string> lines = Shape(address);
  ASSERT_EQ(lines.size(), static_cast<size_t>(CRASH_FRAME_LINES));
  EXPECT_EQ(lines.front(), "#0");
  EXPECT_EQ(lines[inner], "-" + std::to_string(302 - 39));
  EXPECT_EQ(lines.back(), "#301");
}

TEST(FrameShape, FramesTheUnwinderDroppedCountInDepthAndInWhatWasLeftOut) {
  // Kept: the crash site, 127 returns into the recursion; then, past 10000
  // dropped frames, the last 3 of the recursion and 4 outer frames.
  std::vector<uintptr_t> address{0x5000};
  address.insert(address.end(), 127, 0x5040);
  address.insert(address.end(), 3, 0x5040);
  const std::vector<uintptr_t> outer = Distinct(4, 0x9000);
  address.insert(address.end(), outer.begin(), outer.end());
  // The drop sits between positions 128 and 129 frames deep, counting from 1, so position 128
  // becomes #10128 and the last, 134, becomes #10134. The runs on either side share an address but
  // stay apart, as nothing is known of the frames between them.
  EXPECT_EQ(Shape(address, 128, 10000),
            (std::vector<std::string>{"#0", "#1*127", "-10000", "#10128*3", "#10131", "#10132", "#10133", "#10134"}));
  // Dropped at the end: the line closes the list.
  EXPECT_EQ(Shape(Distinct(3), 3, 7), (std::vector<std::string>{"#0", "#1", "#2", "-7"}));
  // With too many lines on both sides, the window left out holds the drop.
  const std::vector<std::string> lines = Shape(Distinct(200), 100, 50);
  ASSERT_EQ(lines.size(), static_cast<size_t>(CRASH_FRAME_LINES));
  EXPECT_EQ(lines[CRASH_FRAME_LINES - 1 - CRASH_OUTER_FRAME_LINES], "-" + std::to_string(200 - 39 + 50));
  EXPECT_EQ(lines.back(), "#249");
  // Few outer frames leave their lines to the inner ones.
  const std::vector<std::string> few = Shape(Distinct(102), 100, 5);
  ASSERT_EQ(few.size(), static_cast<size_t>(CRASH_FRAME_LINES));
  // Only two frames lie past the drop, so 40 - 1 - 2 = 37 lines go to the inner ones. Of the 100
  // before it 63 are cut, and with the 5 dropped that makes 68.
  EXPECT_EQ(few[37], "-" + std::to_string(100 - 37 + 5));
  EXPECT_EQ(few[38], "#105");
  EXPECT_EQ(few[39], "#106");
}

TEST(FrameShape, FramesMarkedOtherwiseAreNoRun) {
  // The same address once as a return address and twice as found by
  // scanning: two lines, as they read differently.
  const std::vector<uintptr_t> address{0x5000, 0x6000, 0x6000, 0x6000, 0x7000};
  const unsigned char mark[] = {CRASH_FRAME_UNWOUND, CRASH_FRAME_UNWOUND, CRASH_FRAME_SCANNED, CRASH_FRAME_SCANNED,
                                CRASH_FRAME_INTERRUPTED};
  crash_frame_plan plan;
  otrace_crash_frames_shape(address.data(), mark, 5, 0, 0, &plan);
  ASSERT_EQ(plan.spans, 4);
  EXPECT_EQ(plan.span[1].count, 1u);
  EXPECT_EQ(plan.span[2].at, 2);
  EXPECT_EQ(plan.span[2].count, 2u);
  EXPECT_EQ(plan.span[3].index, 4u);
  // No marks at all: the run is whole.
  otrace_crash_frames_shape(address.data(), nullptr, 5, 0, 0, &plan);
  EXPECT_EQ(plan.spans, 3);
}

TEST(FrameShape, BadArgumentsGiveAnEmptyOrWholePlan) {
  crash_frame_plan plan;
  otrace_crash_frames_shape(nullptr, nullptr, 5, 0, 0, &plan);
  EXPECT_EQ(plan.spans, 0);
  EXPECT_EQ(plan.left_out_before, -1);
  const std::vector<uintptr_t> address = Distinct(3);
  EXPECT_EQ(Shape(address, -4, 2), (std::vector<std::string>{"#0", "#1", "#2", "-2"}));
  EXPECT_EQ(Shape(address, 99, 0), Indices(0, 3));
}

// A whole frame list within one message: 40 long lines and their modules.
TEST(FrameLine, FortyLinesAndTheirModulesFitInOneMessage) {
  char buffer[CRASH_MESSAGE_SIZE];
  crash_text text;
  otrace_crash_text_init(&text, buffer, sizeof buffer);
  otrace_crash_text_put(&text, "Crash: SIGSEGV (stack overflow)\nFault address: 0x7ffd5e3a1ff8\n"
                               "Program counter: 0x55d0c1a2b3c4\nThread: 4242424");
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back("/usr/lib/x86_64-linux-gnu/some/long/folder/libmodule" + std::to_string(i) + ".so.1.2.3");
  // The least a module line can take: 9 for the newline and label, 1 for the space, 9 for
  // "build-id ", 40 digits and the shortest path.
  const size_t module_line = 9 + 1 + 9 + 40 + CRASH_MODULE_SHOWN_LEAST;
  otrace_test::StartCountingAllocations();
  for (int i = 0; i < CRASH_FRAME_LINES; ++i) {
    const crash_frame_line line =
        Frame(static_cast<unsigned long>(i), 0x7f1234567890, paths[i % 8].c_str(), 0x123456, kLongName.c_str(), 0x1a4);
    // The room for eight module lines is named in each request, and the divisor falls from 40 to 1
    // as lines are written. Without that reserve, long frames could use up the message before the
    // modules come.
    const size_t share = otrace_crash_text_share(&text, 8 * module_line, static_cast<unsigned>(CRASH_FRAME_LINES - i));
    EXPECT_TRUE(otrace_crash_text_put_frame_line(&text, &line, share)) << i;
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(otrace_crash_text_put_module(&text, paths[i].c_str(), "build-id 0123456789abcdef0123456789abcdef01234567",
                                             otrace_crash_text_share(&text, 0, static_cast<unsigned>(8 - i))))
        << i;
  }
  EXPECT_EQ(otrace_test::StopCountingAllocations(), 0);
  EXPECT_LT(text.used, sizeof buffer);
  const std::string message = buffer;
  EXPECT_NE(message.find("\n#39 0x7f1234567890 "), std::string::npos) << message;
  // Every module has its line, its identity whole, however short its path.
  size_t modules = 0;
  // Each search resumes one character past the last match, so the same line is not counted twice.
  for (size_t at = message.find("\nModule: "); at != std::string::npos; at = message.find("\nModule: ", at + 1)) {
    ++modules;
  }
  EXPECT_EQ(modules, 8u) << message;
  EXPECT_NE(message.find(".so.1.2.3 build-id 0123456789abcdef0123456789abcdef01234567"), std::string::npos) << message;
}

}  // namespace

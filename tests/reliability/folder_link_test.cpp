// Symbolic links and special files in and at the log folder. A link at
// "errorlogs" is followed only when the process's own user or root owns it;
// a link or a special file at a log's name is never followed or opened, and
// counts as a free number. Names swapped behind the library's back while it
// works never redirect a create or a deletion.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "interpose.h"

namespace otrace_test {
namespace {

constexpr uid_t kNobody = 65534;

// Every case runs with openat2, and as on kernels or sandboxes without it.
class FolderLink : public OtraceTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override { fault_set_openat2_error(GetParam()); }
  void TearDown() override { fault_set_openat2_error(0); }
};

std::string OpenatName(const ::testing::TestParamInfo<int>& info) {
  return info.param == 0 ? std::string("Openat2") : std::string("Openat2") + strerrorname_np(info.param);
}

void PlantLinkedFolder(const std::string& target) {
  MakeFolder("elsewhere");
  WriteFile("elsewhere/errorlog00001.txt", "old 1");
  WriteFile("elsewhere/keep.dat", "keep");
  ASSERT_EQ(symlink(target.c_str(), "errorlogs"), 0);
}

TEST_P(FolderLink, OwnedLinkIsFollowedForWritingAndClearing) {
  for (const std::string& target : {std::string("elsewhere"), scratch_.path() + "/elsewhere"}) {
    SCOPED_TRACE(target);
    PlantLinkedFolder(target);
    lib_.LogFunctionTrace("crumb", nullptr);
    lib_.Errr("via %s", "link");
    lib_.Errr("next");
    EXPECT_EQ(ReadFile("elsewhere/errorlog00002.txt"), ExpectedLog("via link", {"crumb"}));
    EXPECT_EQ(ReadFile("elsewhere/errorlog00003.txt"), ExpectedLog("next", {}));

    lib_.ClearErrorLog();
    EXPECT_EQ(ListFolder("elsewhere"), std::vector<std::string>{"keep.dat"});
    lib_.Errr("fresh");
    EXPECT_EQ(ReadFile("elsewhere/errorlog00001.txt"), ExpectedLog("fresh", {}));

    lib_.ClearErrorLog();
    RemoveFile("errorlogs");
    RemoveFile("elsewhere/keep.dat");
    RemoveFile("elsewhere");
  }
}

// A link that another user owns may point anywhere: nothing is written or
// deleted through it, and the log fails like an uncreatable folder.
TEST_P(FolderLink, LinkOwnedByAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  PlantLinkedFolder("elsewhere");
  ASSERT_EQ(lchown("errorlogs", kNobody, kNobody), 0);
  lib_.LogFunctionTrace("pending", nullptr);
  lib_.Errr("through the link");
  lib_.ClearErrorLog();
  EXPECT_EQ(ListFolder("elsewhere"), (std::vector<std::string>{"errorlog00001.txt", "keep.dat"}));
  EXPECT_EQ(ReadFile("elsewhere/errorlog00001.txt"), "old 1");

  RemoveFile("errorlogs");
  lib_.Errr("after");
  EXPECT_EQ(ListFolder("errorlogs"), std::vector<std::string>{"errorlog00001.txt"});
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("after", {"pending"}));
}

// Root's links are trusted by every user, as in a sticky folder.
TEST_P(FolderLink, LinkOwnedByRootIsFollowedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make a link that root owns";
  PlantLinkedFolder("elsewhere");
  ASSERT_EQ(chown(scratch_.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown("elsewhere", kNobody, kNobody), 0);
  ASSERT_EQ(chown("elsewhere/errorlog00001.txt", kNobody, kNobody), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    lib_.Errr("as nobody");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile("elsewhere/errorlog00002.txt"), ExpectedLog("as nobody", {}));
}

INSTANTIATE_TEST_SUITE_P(Create, FolderLink, ::testing::Values(0, ENOSYS, EPERM), OpenatName);

// Swapped in behind the library's back: the hooks run in the middle of a
// call, between two of the library's own system calls.
void SwapFolderForLinkToElsewhere() {
  if (rename("errorlogs", "errorlogs.old") != 0 || symlink("elsewhere", "errorlogs") != 0) {
    ADD_FAILURE() << "could not swap the folder";
  }
}

void SwapLinkForLinkToElsewhere() {
  if (unlink("errorlogs") != 0 || symlink("elsewhere", "errorlogs") != 0) {
    ADD_FAILURE() << "could not swap the link";
  }
}

using SwappedFolder = OtraceTest;

TEST_F(SwappedFolder, LinkSwappedInDuringClearingNeverRedirectsADeletion) {
  MakeLogs({1, 2, 3});
  MakeFolder("elsewhere");
  WriteFile("elsewhere/precious.txt", "keep");
  fault_arm_hook(FAULT_GETDENTS, 1, SwapFolderForLinkToElsewhere);
  lib_.ClearErrorLog();
  fault_disarm();
  EXPECT_EQ(ListFolder("errorlogs.old"), std::vector<std::string>{});
  EXPECT_EQ(ListFolder("elsewhere"), std::vector<std::string>{"precious.txt"});
}

TEST_F(SwappedFolder, LinkSwappedInDuringRotationNeverRedirectsADeletion) {
  MakeLogs({});
  for (int n = 1; n <= 32; ++n) WriteFile(LogName(n), "old");
  MakeFolder("elsewhere");
  WriteFile("elsewhere/precious.txt", "keep");
  fault_arm_hook(FAULT_GETDENTS, 1, SwapFolderForLinkToElsewhere);
  lib_.Errr("rotated");
  fault_disarm();
  EXPECT_EQ(ListFolder("errorlogs.old"), std::vector<std::string>{"errorlog00001.txt"});
  EXPECT_EQ(ReadFile("errorlogs.old/errorlog00001.txt"), ExpectedLog("rotated", {}));
  EXPECT_EQ(ListFolder("elsewhere"), std::vector<std::string>{"precious.txt"});
}

// The link's target is read from the very link whose owner was checked.
TEST_F(SwappedFolder, LinkSwappedWhileItsOwnerIsCheckedIsNotFollowed) {
  MakeFolder("mine");
  WriteFile("mine/old.txt", "old");
  MakeFolder("elsewhere");
  WriteFile("elsewhere/precious.txt", "keep");
  ASSERT_EQ(symlink("mine", "errorlogs"), 0);
  fault_arm_hook(FAULT_STAT, 1, SwapLinkForLinkToElsewhere);
  lib_.ClearErrorLog();
  fault_disarm();
  EXPECT_EQ(ListFolder("mine"), std::vector<std::string>{});
  EXPECT_EQ(ListFolder("elsewhere"), std::vector<std::string>{"precious.txt"});
}

// Links and special files at log names count as free numbers, so 32 of them
// never make the first log clear the folder, and what a link points to
// cannot change the outcome.
class PlantedNames : public OtraceTest, public ::testing::WithParamInterface<const char*> {};

void PlantAt(const std::string& kind, const std::string& path) {
  if (kind == "LinkToExisting") {
    ASSERT_EQ(symlink("../private.txt", path.c_str()), 0);
  } else if (kind == "LinkToMissing") {
    ASSERT_EQ(symlink("../missing.txt", path.c_str()), 0);
  } else if (kind == "Fifo") {
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
  } else if (kind == "Folder") {
    MakeFolder(path);
  }
}

TEST_P(PlantedNames, CountAsFreeAndAreNeverOpened) {
  const std::string kind = GetParam();
  WriteFile("private.txt", "secret");
  MakeFolder("errorlogs");
  WriteFile("errorlogs/notes.txt", "keep");
  for (int n = 1; n <= 32; ++n) PlantAt(kind, LogName(n));
  fault_arm_counting();
  lib_.Errr("x");
  const int opens = fault_count(FAULT_OPEN);
  fault_disarm();
  EXPECT_EQ(ReadFile(LogName(33)), ExpectedLog("x", {}));
  EXPECT_EQ(ReadFile("errorlogs/notes.txt"), "keep");
  EXPECT_EQ(ReadFile("private.txt"), "secret");
  EXPECT_FALSE(Exists("missing.txt"));
  // The folder, and one create for each number from 1 to 33.
  EXPECT_EQ(opens, 1 + 33);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedNames, ::testing::Values("LinkToExisting", "LinkToMissing", "Fifo", "Folder"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The scan looks at names without opening them.
TEST(Scan, OpensNothingButTheFolder) {
  ScratchFolder scratch;
  Library lib;
  MakeLogs({1, 2, 3, 4, 5});
  fault_arm_counting();
  lib.Errr("x");
  const int opens = fault_count(FAULT_OPEN);
  fault_disarm();
  EXPECT_EQ(ReadFile(LogName(6)), ExpectedLog("x", {}));
  EXPECT_EQ(opens, 2);  // the folder, and the new log
}

// A sandbox that refuses the permission check (EPERM for faccessat2) leaves
// the scan with regular files it cannot judge: they count as taken, so 32 of
// them still make the first log clear the folder.
TEST(Scan, RegularFilesCountAsTakenWhereThePermissionCheckIsRefused) {
  ScratchFolder scratch;
  Library lib;
  MakeLogs({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
            29, 30, 31, 32});
  fault_set_faccessat_error(EPERM);
  lib.Errr("x");
  fault_set_faccessat_error(0);
  EXPECT_EQ(ListFolder("errorlogs"), std::vector<std::string>{"errorlog00001.txt"});
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("x", {}));
}

}  // namespace
}  // namespace otrace_test

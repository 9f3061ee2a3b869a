// The folder services inside a temporary folder: the folder chain check (levels, a long chain
// on a small stack, the report of a folder that cannot be made), the modes by place, and mode
// changes that never reach through a link, also while another process swaps names.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <qkcore/platform/Folders.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "cf_helpers/qk_folder_chain.h"
#include "common/scoped_temp_dir.h"

namespace {

int removeEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

bool isReportLine(const std::string &line, const std::string &head, const std::string &tail) {
  if (line.compare(0, head.size(), head) != 0) return false;
  size_t i = head.size(), digits = 0;
  while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i, ++digits;
  return digits > 0 && line.substr(i) == tail;
}

// A temporary root with HOME pointed at <root>/home (restored afterwards), umask 022.
class FolderChain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    oldMask_ = umask(022);
    const char *home = getenv("HOME");
    hadHome_ = home != nullptr;
    if (hadHome_) oldHome_ = home;
    ASSERT_EQ(mkdir(path("home").c_str(), 0755), 0);
    setenv("HOME", path("home").c_str(), 1);
  }
  void TearDown() override {
    if (hadHome_)
      setenv("HOME", oldHome_.c_str(), 1);
    else
      unsetenv("HOME");
    umask(oldMask_);
  }
  std::string path(const std::string &rel) const { return root_ + "/" + rel; }
  CFURLRef url(const std::string &rel, bool dir) {
    std::string p = path(rel);
    return CFURLCreateFromFileSystemRepresentation(nullptr, (const UInt8 *)p.data(),
                                                   (CFIndex)p.size(), dir);
  }
  mode_t modeOf(const std::string &rel) {
    struct stat st;
    EXPECT_EQ(lstat(path(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  void makeFile(const std::string &rel, mode_t mode) {
    int fd = open(path(rel).c_str(), O_CREAT | O_WRONLY | O_EXCL, mode);
    ASSERT_GE(fd, 0) << rel;
    close(fd);
    ASSERT_EQ(chmod(path(rel).c_str(), mode), 0);
  }

  qktest::ScopedTempDir tmp_{"folder_chain_test"};
  std::string root_, oldHome_;
  bool hadHome_ = false;
  mode_t oldMask_ = 022;
};

TEST_F(FolderChain, CreatesMissingLevelsTopDownAndNeverChangesAnExistingFolder) {
  ASSERT_EQ(mkdir(path("base").c_str(), 0750), 0);
  CFURLRef leaf = url("base/one/two/three", true);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(qkValidatePathWithMode(leaf, kQKDefaultFolderMode));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(modeOf("base"), 0750u);  // an existing ancestor keeps its mode
  for (const char *p : {"base/one", "base/one/two", "base/one/two/three"})
    EXPECT_EQ(modeOf(p), 0755u) << p;  // new folders: the default mode (umask 022)

  // A second call finds the folder: nothing changes, neither the folder nor its ancestors.
  ASSERT_EQ(chmod(path("base/one/two/three").c_str(), 0711), 0);
  EXPECT_TRUE(qkValidatePathWithMode(leaf, 0777));
  EXPECT_TRUE(validatePath(leaf));
  EXPECT_EQ(modeOf("base/one/two/three"), 0711u);
  EXPECT_EQ(modeOf("base/one/two"), 0755u);
  EXPECT_EQ(modeOf("base"), 0750u);
  CFRelease(leaf);
}

// A mode asked for is the mode the new folders get, whatever the umask.
TEST_F(FolderChain, NewFoldersGetTheAskedModeWhateverTheUmask) {
  umask(077);
  CFURLRef shared = url("shared/a/b", true);
  EXPECT_TRUE(qkValidatePathWithMode(shared, 0777));
  for (const char *p : {"shared", "shared/a", "shared/a/b"}) EXPECT_EQ(modeOf(p), 0777u) << p;
  CFRelease(shared);
  umask(0);
  CFURLRef priv = url("home/p/q", true);
  EXPECT_TRUE(qkValidatePathWithMode(priv, 0700));
  for (const char *p : {"home/p", "home/p/q"}) EXPECT_EQ(modeOf(p), 0700u) << p;
  EXPECT_EQ(modeOf("home"), 0755u);
  CFRelease(priv);
}

// Regression: the climb to the deepest existing ancestor used one stack frame holding two
// file references (8 KB) per missing level, so a long chain of missing folders overflowed the
// stack. The check runs on a thread with a 256 KB stack, which 100 such frames overflow.
TEST_F(FolderChain, ClimbsManyMissingLevelsOnASmallStack) {
  std::string rel = "deep";
  for (int i = 0; i < 100; ++i) rel += "/d";
  struct Job {
    CFURLRef leaf;
    Boolean ok;
  } job = {url(rel, true), FALSE};
  ASSERT_NE(job.leaf, nullptr);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void *arg) -> void * {
                  Job *j = static_cast<Job *>(arg);
                  j->ok = validatePath(j->leaf);
                  return nullptr;
                },
                &job),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.ok);
  struct stat st;
  EXPECT_EQ(stat(path(rel).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  CFRelease(job.leaf);
}

TEST_F(FolderChain, ReportsTheFolderItCannotCreate) {
  makeFile("file", 0644);
  CFURLRef under = url("file/sub/deeper", true);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(validatePath(under));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(isReportLine(err, "ERROR: In cf_helpers/qk_folder_chain, line ",
                           ". Error create sub folder: Error code=-120\n"))
      << err;  // one line: the deeper level is never tried
  EXPECT_EQ(modeOf("file"), 0644u);
  CFRelease(under);
}

// Which places are the user's: the home folder (as written, and through links) and the user
// domain's standard folders; everything else is shared.
TEST_F(FolderChain, PlacesByDomain) {
  ASSERT_EQ(mkdir(path("xdg").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink(path("home").c_str(), path("into-home").c_str()), 0);
  ASSERT_EQ(symlink(path("elsewhere").c_str(), path("home/out").c_str()), 0);
  ASSERT_EQ(QKPlatformSetFolder(kUserDomain, kPreferencesFolderType, path("xdg").c_str()), noErr);
  struct Case {
    std::string path;
    bool user;
  } cases[] = {
      {path("home"), true},
      {path("home/settings.plist"), true},
      {path("home/missing/a/b.plist"), true},
      {path("home/../home/x.plist"), true},
      {path("home/./x.plist"), true},
      {path("into-home/x.plist"), true},       // a link into the home folder
      {path("xdg/app/registry.plist"), true},  // a user standard folder outside home
      {path("homer/x.plist"), false},          // a name that merely starts like home
      {path("home/../elsewhere/x.plist"), false},
      {path("home/out/x.plist"), true},  // written below home: still the user's
      {path("elsewhere/x.plist"), false},
      {"/etc/qkcore/registry.plist", false},
      {"/var/lib/qkcore/x.plist", false},
      {"relative/x.plist", false},
  };
  for (const Case &c : cases) EXPECT_EQ(qkPathIsInUserDomain(c.path.c_str()), c.user) << c.path;
  EXPECT_FALSE(qkPathIsInUserDomain(nullptr));
  QKPlatformResetFolders();

  // A home folder of "/" (daemons) does not make every place the user's.
  setenv("HOME", "/", 1);
  EXPECT_FALSE(qkPathIsInUserDomain(path("elsewhere/x.plist").c_str()));
}

// A link on the way to a folder is followed only when nobody but this user and root can have
// put it there or swapped it; any other stops the walk, and nothing is made behind it.
TEST_F(FolderChain, FollowsOnlyLinksNobodyElseCouldHaveMade) {
  struct Case {
    const char *what;
    mode_t folderMode;             // of the folder that holds the link
    uid_t folderOwner, linkOwner;  // (uid_t)-1: this user
    bool followed;
  } cases[] = {
      {"own link in an own folder", 0755, (uid_t)-1, (uid_t)-1, true},
      {"own link in a folder others can write", 0777, (uid_t)-1, (uid_t)-1, false},
      {"own link in a sticky folder", 01777, (uid_t)-1, (uid_t)-1, true},
      {"another user's link in a sticky folder", 01777, (uid_t)-1, 65534, false},
      {"own link in another user's folder", 0755, 65534, (uid_t)-1, false},
  };
  ASSERT_EQ(mkdir(path("target").c_str(), 0755), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const bool otherUser = c.folderOwner != (uid_t)-1 || c.linkOwner != (uid_t)-1;
    if (otherUser && geteuid() != 0) continue;  // giving a link to another user needs root
    ASSERT_EQ(mkdir(path("holder").c_str(), 0700), 0);
    ASSERT_EQ(chmod(path("holder").c_str(), c.folderMode), 0);
    ASSERT_EQ(symlink(path("target").c_str(), path("holder/link").c_str()), 0);
    if (c.linkOwner != (uid_t)-1) {
      ASSERT_EQ(lchown(path("holder/link").c_str(), c.linkOwner, -1), 0);
    }
    if (c.folderOwner != (uid_t)-1) {
      ASSERT_EQ(chown(path("holder").c_str(), c.folderOwner, -1), 0);
    }
    CFURLRef u = url("holder/link/new", true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(validatePath(u), c.followed ? TRUE : FALSE);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.empty(), c.followed) << err;
    struct stat st;
    EXPECT_EQ(stat(path("target/new").c_str(), &st) == 0, c.followed);
    CFRelease(u);
    rmdir(path("target/new").c_str());
    unlink(path("holder/link").c_str());
    rmdir(path("holder").c_str());
  }
}

TEST_F(FolderChain, RepairPermissionsNarrowsTheFileModeOfThePlaceOnlyOnItsOwnRegularFile) {
  struct Case {
    const char *what;
    const char *rel;  // the item repairPermissions is given
    int result;
    const char *checked;  // the item whose mode is then checked
    mode_t mode;
  } cases[] = {
      {"a file in the home folder", "home/reg.plist", 0, "home/reg.plist", 0600},
      {"a file in a shared place is never widened", "reg.plist", 0, "reg.plist", 0600},
      {"a world-writable file in a shared place", "open.plist", 0, "open.plist", 0644},
      {"a link to a private file", "planted", -1, "secret", 0600},
      {"a second hard link", "hard", -1, "secret", 0600},
      {"a folder", "folder", -1, "folder", 01755},
      {"a missing file", "missing", -1, "folder", 01755},
  };
  makeFile("home/reg.plist", 0644);
  makeFile("reg.plist", 0600);
  makeFile("open.plist", 0777);
  makeFile("secret", 0600);
  ASSERT_EQ(symlink(path("secret").c_str(), path("planted").c_str()), 0);
  ASSERT_EQ(link(path("secret").c_str(), path("hard").c_str()), 0);
  ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
  ASSERT_EQ(chmod(path("folder").c_str(), 01755), 0);
  for (const Case &c : cases) {
    CFURLRef u = url(c.rel, false);
    EXPECT_EQ(repairPermissions(u), c.result) << c.what;
    EXPECT_EQ(modeOf(c.checked), c.mode) << c.what;
    CFRelease(u);
  }
}

TEST_F(FolderChain, RepairPermissionsLeavesAnotherUsersFileAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  makeFile("reg.plist", 0644);
  ASSERT_EQ(chown(path("reg.plist").c_str(), 65534, 65534), 0);
  CFURLRef u = url("reg.plist", false);
  EXPECT_EQ(repairPermissions(u), -1);
  EXPECT_EQ(modeOf("reg.plist"), 0644u);
  CFRelease(u);
}

// The swap race: a child exchanges the checked name with a link to a private object, as fast
// as it can, while this process calls the function many times. The link's target must keep
// its mode throughout (a mode change by name after a check would follow the link).
TEST_F(FolderChain, ModeChangesNeverFollowALinkSwappedInBetweenCheckAndChange) {
  struct Case {
    const char *what;
    bool folder;
    int (*call)(CFURLRef);
  } cases[] = {
      {"the registry file", false, [](CFURLRef u) { return repairPermissions(u); }},
      {"the registry folder", true, [](CFURLRef u) { return validatePath(u) ? 0 : -1; }},
  };
  const int kCalls = 20000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(mkdir(path("race").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("private").c_str(), 0700), 0);
    if (c.folder) {
      ASSERT_EQ(mkdir(path("race/item").c_str(), 0755), 0);
      ASSERT_EQ(mkdir(path("private/target").c_str(), 0700), 0);
    } else {
      makeFile("race/item", 0644);
      makeFile("private/target", 0600);
    }
    const mode_t targetMode = modeOf("private/target");
    ASSERT_EQ(symlink(path("private/target").c_str(), path("race/swap").c_str()), 0);
    const std::string a = path("race/item"), b = path("race/swap");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
    CFURLRef u = url("race/item", c.folder);
    int changed = 0;
    for (int i = 0; i < kCalls && modeOf("private/target") == targetMode; ++i)
      changed += c.call(u) == 0;
    CFRelease(u);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(modeOf("private/target"), targetMode);
    if (c.folder) {
      // The existing folder is never the registry's to change.
      struct stat st;
      ASSERT_EQ(stat(path("private/target").c_str(), &st), 0);
      std::string real =
          lstat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? "race/item" : "race/swap";
      EXPECT_EQ(modeOf(real), 0755u);
    } else {
      EXPECT_GT(changed, 0);  // the registry's own file was reached, and only it
    }
    chmod(path("private/target").c_str(), 0700);
    nftw(path("race").c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    nftw(path("private").c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

}  // namespace

// keychain_placement_test.cpp: where a keychain's file lives: links and relative paths reach
// one file, a rewrite keeps the file's owner and group, folders and lock files that another
// user controls are refused, and a held lock file ends the wait with a clear status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qkcore/platform/Security.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/file_bytes.h"
#include "keychain_fixture.h"
#include "platform/keychain/SecKeychainStore.h"

namespace {

using qktest::readFile;

const uid_t kOtherUser = 65534;  // nobody
const gid_t kOtherGroup = 65534;

class KeychainPlacementTest : public qktest::KeychainFixture {
 protected:
  KeychainPlacementTest() : KeychainFixture("placement") {}
  void TearDown() override {
    qksec::setLockWaitForTesting(10000);
    KeychainFixture::TearDown();
  }
  // A new folder in the test's folder holding a keychain with one item; its path.
  std::string keychainInNewFolder(const std::string &name, SecKeychainRef *kc) {
    const std::string folder = dir_ + "/" + name;
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    *kc = create(folder + "/k.keychain");
    EXPECT_NE(*kc, nullptr);
    EXPECT_EQ(add(*kc, "s", "a", "v"), errSecSuccess);
    return folder + "/k.keychain";
  }
  static struct stat statOf(const std::string &path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
  }
};

// Through a link the keychain is the link's target for reads and writes alike: the link stays a
// link, the target holds every item, and there is one lock file, beside the target.
TEST_F(KeychainPlacementTest, ALinkIsResolvedOnceAndWritesGoBesideTheTarget) {
  SecKeychainRef real = create(path_);
  ASSERT_NE(real, nullptr);
  ASSERT_EQ(add(real, "s", "first", "1"), errSecSuccess);
  const std::string link = dir_ + "/link.keychain";
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  SecKeychainRef viaLink = nullptr;
  ASSERT_EQ(openUnlocked(link, &viaLink), errSecSuccess);
  ASSERT_EQ(add(viaLink, "s", "second", "2"), errSecSuccess);
  EXPECT_TRUE(S_ISLNK(statOf(link).st_mode)) << "the write replaced the link";
  EXPECT_NE(access((link + ".lock").c_str(), F_OK), 0) << "a second lock file";
  EXPECT_EQ(find(real, "s", "second"), "2");  // the target has it
  char buf[4096];
  UInt32 n = sizeof buf;
  ASSERT_EQ(SecKeychainGetPath(viaLink, &n, buf), errSecSuccess);
  EXPECT_EQ(std::string(buf, n), path_);

  // A keychain made in folders not there yet below a link: the link is resolved as well.
  ASSERT_EQ(symlink(dir_.c_str(), (dir_ + "/to-dir").c_str()), 0);
  SecKeychainRef below = create(dir_ + "/to-dir/new/folders/k.keychain");
  ASSERT_NE(below, nullptr);
  EXPECT_EQ(add(below, "s", "a", "v"), errSecSuccess);
  n = sizeof buf;
  ASSERT_EQ(SecKeychainGetPath(below, &n, buf), errSecSuccess);
  EXPECT_EQ(std::string(buf, n), dir_ + "/new/folders/k.keychain");
  CFRelease(below);

  // A link put in place of the file after the open is followed neither by reads nor writes.
  const std::string moved = dir_ + "/moved.keychain";
  ASSERT_EQ(rename(path_.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(moved.c_str(), path_.c_str()), 0);
  EXPECT_EQ(add(viaLink, "s", "third", "3"), errSecWrPerm);
  EXPECT_TRUE(S_ISLNK(statOf(path_).st_mode));
  CFRelease(viaLink);
  CFRelease(real);
}

// A folder on the keychain's path swapped for a link after the open (by whoever owns the folder
// above it, racing a write by root) does not move the write: the link's target holds a copy of
// the genuine file, which reads as the keychain, and a write through the link would replace
// that folder's file of the keychain's name. The write is refused and both files stay.
TEST_F(KeychainPlacementTest, AFolderSwappedForALinkAfterTheOpenIsNotWrittenThrough) {
  SecKeychainRef kc = nullptr;
  const std::string folder = dir_ + "/kc", target = dir_ + "/elsewhere";
  const std::string genuine = readFile(keychainInNewFolder("kc", &kc));
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  qktest::writeFile(target + "/k.keychain", genuine);
  ASSERT_EQ(rename(folder.c_str(), (folder + ".old").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), folder.c_str()), 0);
  EXPECT_EQ(add(kc, "s", "second", "2"), errSecWrPerm);
  EXPECT_TRUE(readFile(target + "/k.keychain") == genuine) << "written through the link";
  EXPECT_TRUE(readFile(folder + ".old/k.keychain") == genuine);
  // Put back, the folder takes writes again.
  ASSERT_EQ(unlink(folder.c_str()), 0);
  ASSERT_EQ(rename((folder + ".old").c_str(), folder.c_str()), 0);
  EXPECT_EQ(add(kc, "s", "second", "2"), errSecSuccess);
  EXPECT_EQ(find(kc, "s", "second"), "2");
  CFRelease(kc);
}

// A relative path names the file in the working folder of the call that opens or creates the
// keychain; a later chdir does not move the keychain to another folder's file of that name.
TEST_F(KeychainPlacementTest, ARelativePathIsFixedWhenTheKeychainIsOpened) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  const std::string a = dir_ + "/a", b = dir_ + "/b";
  ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
  SecKeychainRef inB = create(b + "/k.keychain");
  ASSERT_NE(inB, nullptr);
  ASSERT_EQ(chdir(a.c_str()), 0);
  SecKeychainRef made = create("k.keychain");
  ASSERT_NE(made, nullptr);
  SecKeychainRef opened = nullptr;
  const OSStatus st = openUnlocked("k.keychain", &opened);
  ASSERT_EQ(chdir(b.c_str()), 0);
  EXPECT_EQ(st, errSecSuccess);
  EXPECT_EQ(add(made, "s", "made", "1"), errSecSuccess);
  EXPECT_EQ(add(opened, "s", "opened", "2"), errSecSuccess);
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(itemCount(inB), 0) << "an add went into the other folder's file";
  EXPECT_EQ(find(made, "s", "opened"), "2");
  CFRelease(opened);
  CFRelease(made);
  CFRelease(inB);
}

// A folder others may write (even with the sticky bit) lets them plant the lock file or the
// keychain itself: create, unlock and add are refused there, and nothing is written.
TEST_F(KeychainPlacementTest, AFolderOthersCanWriteIsRefused) {
  const std::string open = dir_ + "/open";
  SecKeychainRef kc = nullptr;
  const std::string path = keychainInNewFolder("open", &kc);
  ASSERT_NE(kc, nullptr);
  const std::string before = readFile(path);
  for (mode_t mode : {(mode_t)0777, (mode_t)01777, (mode_t)0703}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(open.c_str(), mode), 0);
    EXPECT_EQ(add(kc, "s", "b", "w"), errSecWrPerm);
    SecKeychainRef other = nullptr;
    EXPECT_EQ(openUnlocked(path, &other), errSecWrPerm);
    CFRelease(other);
    SecKeychainRef fresh = nullptr;
    EXPECT_EQ(SecKeychainCreate((open + "/new.keychain").c_str(), 1, "x", FALSE, nullptr, &fresh),
              errSecWrPerm);
    EXPECT_NE(access((open + "/new.keychain").c_str(), F_OK), 0);
    EXPECT_EQ(readFile(path), before);
  }
  ASSERT_EQ(chmod(open.c_str(), 0750), 0);  // the group may write: a deployment's choice
  SecKeychainRef again = nullptr;
  ASSERT_EQ(openUnlocked(path, &again), errSecSuccess);
  EXPECT_EQ(add(again, "s", "b", "w"), errSecSuccess);
  CFRelease(again);
  CFRelease(kc);
}

// The lock file: a link or a FIFO planted at its name is refused at once, and one held by
// another process ends the wait after the bound with errSecLockBusy, the file unchanged.
TEST_F(KeychainPlacementTest, PlantedOrHeldLockFilesGiveClearStatuses) {
  SecKeychainRef kc = create(path_);
  ASSERT_NE(kc, nullptr);
  const std::string lock = path_ + ".lock", before = readFile(path_);
  ASSERT_EQ(unlink(lock.c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), lock.c_str()), 0);
  EXPECT_EQ(add(kc, "s", "a", "v"), errSecWrPerm);
  EXPECT_NE(access((dir_ + "/elsewhere").c_str(), F_OK), 0) << "the link was followed";
  ASSERT_EQ(unlink(lock.c_str()), 0);
  ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
  EXPECT_EQ(add(kc, "s", "a", "v"), errSecWrPerm);
  ASSERT_EQ(unlink(lock.c_str()), 0);

  int held = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  pid_t holder = fork();
  if (holder == 0) {  // holds the lock until killed
    flock(held, LOCK_EX);
    pause();
    _exit(0);
  }
  close(held);
  while (true) {  // until the child holds it
    int probe = open(lock.c_str(), O_RDWR);
    const bool free = flock(probe, LOCK_EX | LOCK_NB) == 0;
    close(probe);
    if (!free) break;
    usleep(1000);
  }
  qksec::setLockWaitForTesting(200);
  pid_t waiter = fork();
  if (waiter == 0) {  // an alarm ends a wait without bound as a failure, not a hung suite
    alarm(10);
    _exit(add(kc, "s", "a", "v") == errSecLockBusy ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(readFile(path_), before);
  EXPECT_EQ(add(kc, "s", "a", "v"), errSecSuccess);  // free again
  CFRelease(kc);
}

// A header may not ask for more scrypt work than the bound (N * r * p), even within the
// memory bound: such a file is not one this layer reads, and it is refused before deriving.
TEST_F(KeychainPlacementTest, KdfWorkIsBoundedOnBothSides) {
  EXPECT_EQ(QKPlatformSecKeychainSetCreationKDF(18, 8, 2), errSecSuccess);  // 2^22: the bound
  EXPECT_EQ(QKPlatformSecKeychainSetCreationKDF(18, 8, 3), errSecParam);
  EXPECT_EQ(QKPlatformSecKeychainSetCreationKDF(20, 1, 16), errSecParam);  // 128 MiB only
  ASSERT_EQ(QKPlatformSecKeychainSetCreationKDF(10, 8, 1), errSecSuccess);
  SecKeychainRef kc = create(path_);
  ASSERT_NE(kc, nullptr);
  CFRelease(kc);
  std::string bytes = readFile(path_);
  bytes[11] = 20;  // N = 2^20, r = 1, p = 16: within the memory bound, 4 times the work bound
  bytes[12] = 0;
  bytes[13] = 1;
  bytes[14] = 0;
  bytes[15] = 16;
  qktest::writeFile(path_, bytes);
  SecKeychainRef heavy = nullptr;
  EXPECT_EQ(openUnlocked(path_, &heavy), errSecInvalidKeychain);
  CFRelease(heavy);
}

// "<path> (deleted)" is what /proc/self/exe reads once a running program's file was replaced;
// the program's name is the path without it, unless a file of that very name is the program.
// Every name the folder takes with the lock file's ".lock" after it (up to 250 bytes) makes a
// keychain that is written and read again: the temporary file of a write is named within the
// bound too.
TEST_F(KeychainPlacementTest, LongNamesAreWrittenAndReadAgain) {
  for (size_t length : {200u, 226u, 240u, 250u}) {
    const std::string name(length - 9, 'k'), path = dir_ + "/" + name + ".keychain";
    SecKeychainRef kc = create(path);
    ASSERT_NE(kc, nullptr) << length;
    EXPECT_EQ(add(kc, "s", "a", "v"), errSecSuccess) << length;
    SecKeychainRef again = nullptr;
    EXPECT_EQ(openUnlocked(path, &again), errSecSuccess) << length;
    EXPECT_EQ(find(again, "s", "a"), "v") << length;
    CFRelease(again);
    CFRelease(kc);
  }
}

TEST(KeychainExecutable, DeletedSuffixIsDropped) {
  const std::string self = qksec::currentExecutable();
  ASSERT_FALSE(self.empty());
  const struct {
    std::string link, name;
  } cases[] = {
      {"/usr/bin/tool (deleted)", "/usr/bin/tool"},
      {"/usr/bin/tool", "/usr/bin/tool"},
      {" (deleted)", " (deleted)"},
      {"/opt/a (deleted) (deleted)", "/opt/a (deleted)"},
  };
  for (const auto &c : cases) EXPECT_EQ(qksec::executableOf(c.link), c.name) << c.link;
  EXPECT_EQ(qksec::executableOf(self), self);
}

// Run as root, as with sudo on another user's keychain: the rewritten file, and a lock file
// made on the way, stay that user's, who can still open and change the keychain.
TEST_F(KeychainPlacementTest, AWriteByRootKeepsTheOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act on another user's keychain";
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  const std::string home = dir_ + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  const std::string path = home + "/k.keychain";
  SecKeychainRef kc = create(path);
  ASSERT_NE(kc, nullptr);
  ASSERT_EQ(unlink((path + ".lock").c_str()), 0);
  for (const std::string &p : {home, path}) ASSERT_EQ(chown(p.c_str(), kOtherUser, kOtherGroup), 0);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(add(kc, "s", "by root", "1"), errSecSuccess);
  for (const std::string &p : {path, path + ".lock"}) {
    const struct stat st = statOf(p);
    EXPECT_EQ(st.st_uid, kOtherUser) << p;
    EXPECT_EQ(st.st_gid, kOtherGroup) << p;
  }
  EXPECT_EQ(statOf(path).st_mode & 0777, 0640u);  // the group's read bit stays too
  CFRelease(kc);

  pid_t pid = fork();
  if (pid == 0) {  // the owner, after root's write
    if (setgid(kOtherGroup) != 0 || setuid(kOtherUser) != 0) _exit(10);
    SecKeychainRef mine = nullptr;
    if (openUnlocked(path, &mine) != errSecSuccess) _exit(11);
    if (find(mine, "s", "by root") != "1") _exit(12);
    _exit(add(mine, "s", "by owner", "2") == errSecSuccess ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Run as root: a folder another user owns (who could plant the lock file or replace the
// keychain) is refused; so is a lock file another user made; and that user cannot rewrite a
// keychain it does not own even where it may write the folder.
TEST_F(KeychainPlacementTest, AnotherUsersFolderOrLockFileIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  SecKeychainRef kc = create(path_);
  ASSERT_NE(kc, nullptr);
  const std::string theirs = dir_ + "/theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  SecKeychainRef mine = create(theirs + "/k.keychain");
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherGroup), 0);  // the folder only
  EXPECT_EQ(add(mine, "s", "a", "v"), errSecWrPerm);
  SecKeychainRef fresh = nullptr;
  EXPECT_EQ(SecKeychainCreate((theirs + "/new").c_str(), 1, "x", FALSE, nullptr, &fresh),
            errSecWrPerm);

  ASSERT_EQ(chown((path_ + ".lock").c_str(), kOtherUser, kOtherGroup), 0);
  EXPECT_EQ(add(kc, "s", "a", "v"), errSecWrPerm);
  ASSERT_EQ(chown((path_ + ".lock").c_str(), 0, 0), 0);
  EXPECT_EQ(add(kc, "s", "a", "v"), errSecSuccess);

  // The other user in a folder it may write, on root's keychain there.
  ASSERT_EQ(chmod(theirs.c_str(), 0770), 0);
  ASSERT_EQ(chown(theirs.c_str(), 0, kOtherGroup), 0);
  ASSERT_EQ(chmod((theirs + "/k.keychain").c_str(), 0640), 0);
  ASSERT_EQ(chown((theirs + "/k.keychain").c_str(), 0, kOtherGroup), 0);
  ASSERT_EQ(chown((theirs + "/k.keychain.lock").c_str(), kOtherUser, kOtherGroup), 0);
  const std::string before = readFile(theirs + "/k.keychain");
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(kOtherGroup) != 0 || setuid(kOtherUser) != 0) _exit(10);
    SecKeychainRef k = nullptr;
    if (openUnlocked(theirs + "/k.keychain", &k) != errSecSuccess) _exit(11);  // reading is fine
    _exit(add(k, "s", "b", "w") == errSecWrPerm ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(readFile(theirs + "/k.keychain"), before);
  EXPECT_EQ(statOf(theirs + "/k.keychain").st_uid, 0u);
  CFRelease(mine);
  CFRelease(kc);
}

}  // namespace

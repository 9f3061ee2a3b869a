// security_test.cpp: the keychain store: its file format, passwords, damaged files, items,
// access entries, several processes on one file, and writers killed in the middle.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/Security.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_bytes.h"
#include "common/scoped_temp_dir.h"
#include "common/wait_until.h"
#include "keychain_fixture.h"
#include "platform/plist/CFPropertyListInternal.h"

namespace {

using qktest::readFile;
using qktest::writeFile;

// The names in folder that start with prefix.
std::vector<std::string> namesStartingWith(const std::string &folder, const std::string &prefix) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(folder.c_str())) {
    while (struct dirent *e = readdir(dir))
      if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(e->d_name);
    closedir(dir);
  }
  return names;
}

// A pid whose process has ended (a child that exited and was reaped).
pid_t gonePid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

const char *const kPassword = qktest::kKeychainPassword;
const UInt32 kPasswordLength = qktest::kKeychainPasswordLength;

class SecurityTest : public qktest::KeychainFixture {
 protected:
  SecurityTest() : KeychainFixture("security") {}
};

TEST_F(SecurityTest, FileHeaderModesAndNoSecretInTheClear) {
  ASSERT_EQ(QKPlatformSecKeychainSetCreationKDF(15, 8, 1), errSecSuccess);  // the shipped cost
  const std::string path = dir_ + "/made/by/store/k.keychain";
  SecKeychainRef kc = create(path);
  ASSERT_NE(kc, nullptr);
  const std::string secret = "a-secret-that-must-not-show";
  ASSERT_EQ(add(kc, "svc", "acct", secret), errSecSuccess);
  const std::string bytes = readFile(path);
  ASSERT_GE(bytes.size(), 60u);
  EXPECT_EQ(bytes.substr(0, 8), "QKKCHAIN");
  EXPECT_EQ(bytes.substr(8, 8), std::string("\x00\x01\x01\x0f\x00\x08\x00\x01", 8));
  EXPECT_EQ(bytes.find(secret), std::string::npos);
  EXPECT_EQ(bytes.find("svc"), std::string::npos);  // attributes are encrypted as well

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const std::string &folder : {dir_ + "/made", dir_ + "/made/by", dir_ + "/made/by/store"}) {
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  ASSERT_EQ(stat((path + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Every write has a fresh nonce; the salt stays.
  ASSERT_EQ(add(kc, "svc", "acct2", secret), errSecSuccess);
  const std::string again = readFile(path);
  EXPECT_EQ(again.substr(0, 32), bytes.substr(0, 32));
  EXPECT_NE(again.substr(32, 12), bytes.substr(32, 12));

  SecKeychainRef other = nullptr;
  ASSERT_EQ(openUnlocked(path, &other), errSecSuccess);
  EXPECT_EQ(find(other, "svc", "acct"), secret);
  CFRelease(other);
  CFRelease(kc);
}

TEST_F(SecurityTest, CreateOpenUnlockLockAndStatus) {
  SecKeychainRef missing = nullptr;
  ASSERT_EQ(SecKeychainOpen(path_.c_str(), &missing), errSecSuccess);  // Open does not read
  SecKeychainStatus status = 0;
  EXPECT_EQ(SecKeychainGetStatus(missing, &status), errSecNoSuchKeychain);
  EXPECT_EQ(SecKeychainUnlock(missing, kPasswordLength, kPassword, TRUE), errSecNoSuchKeychain);

  SecKeychainRef kc = create(path_);
  ASSERT_NE(kc, nullptr);
  ASSERT_EQ(SecKeychainGetStatus(kc, &status), errSecSuccess);
  EXPECT_EQ(status,
            (SecKeychainStatus)(kSecUnlockStateStatus | kSecReadPermStatus | kSecWritePermStatus));
  writeFile(dir_ + "/before", readFile(path_));
  SecKeychainRef dup = nullptr;
  EXPECT_EQ(SecKeychainCreate(path_.c_str(), 3, "xyz", FALSE, nullptr, &dup),
            errSecDuplicateKeychain);
  EXPECT_EQ(dup, nullptr);
  EXPECT_EQ(readFile(path_), readFile(dir_ + "/before"));  // left alone
  EXPECT_EQ(SecKeychainCreate((dir_ + "/p").c_str(), 1, "x", TRUE, nullptr, &dup),
            errSecInteractionNotAllowed);

  ASSERT_EQ(add(kc, "s", "a", "v"), errSecSuccess);
  ASSERT_EQ(SecKeychainLock(kc), errSecSuccess);
  ASSERT_EQ(SecKeychainLock(kc), errSecSuccess);
  ASSERT_EQ(SecKeychainGetStatus(kc, &status), errSecSuccess);
  EXPECT_EQ(status & kSecUnlockStateStatus, 0u);
  EXPECT_EQ(find(kc, "s", "a"), "status -25308");
  EXPECT_EQ(add(kc, "s", "b", "v"), errSecInteractionNotAllowed);
  EXPECT_EQ(SecKeychainUnlock(kc, 5, "wrong", TRUE), errSecAuthFailed);
  EXPECT_EQ(SecKeychainUnlock(kc, 0, nullptr, FALSE), errSecInteractionNotAllowed);
  ASSERT_EQ(SecKeychainGetStatus(kc, &status), errSecSuccess);
  EXPECT_EQ(status & kSecUnlockStateStatus, 0u);
  ASSERT_EQ(SecKeychainUnlock(kc, kPasswordLength, kPassword, TRUE), errSecSuccess);
  EXPECT_EQ(find(kc, "s", "a"), "v");

  // The empty password is a password like any other.
  SecKeychainRef empty = nullptr;
  ASSERT_EQ(SecKeychainCreate((dir_ + "/e").c_str(), 0, nullptr, FALSE, nullptr, &empty), 0);
  ASSERT_EQ(SecKeychainLock(empty), errSecSuccess);
  EXPECT_EQ(SecKeychainUnlock(empty, 1, "x", TRUE), errSecAuthFailed);
  EXPECT_EQ(SecKeychainUnlock(empty, 0, nullptr, TRUE), errSecSuccess);

  char buf[4096];
  UInt32 n = sizeof buf;
  ASSERT_EQ(SecKeychainGetPath(kc, &n, buf), errSecSuccess);
  EXPECT_EQ(std::string(buf, n), path_);
  n = 3;
  EXPECT_EQ(SecKeychainGetPath(kc, &n, buf), errSecParam);
  CFRelease(empty);
  CFRelease(kc);
  CFRelease(missing);
}

TEST_F(SecurityTest, ItemsSecretsAndDescriptions) {
  SecKeychainRef kc = create(path_);
  ASSERT_NE(kc, nullptr);
  const std::string zeros("a\0b\0\0", 5);
  ASSERT_EQ(add(kc, "svc", "zeros", zeros), errSecSuccess);
  ASSERT_EQ(add(kc, "svc", "empty", ""), errSecSuccess);
  EXPECT_EQ(add(kc, "svc", "zeros", "other"), errSecDuplicateItem);
  EXPECT_EQ(find(kc, "svc", "zeros"), zeros);
  EXPECT_EQ(find(kc, "svc", "empty"), "");
  EXPECT_EQ(itemCount(kc), 2);

  // A missing item leaves every output as it was.
  UInt32 n = 77;
  void *data = (void *)0x1;
  SecKeychainItemRef item = (SecKeychainItemRef)0x2;
  EXPECT_EQ(SecKeychainFindGenericPassword(kc, 3, "svc", 4, "none", &n, &data, &item),
            errSecItemNotFound);
  EXPECT_EQ(n, 77u);
  EXPECT_EQ(data, (void *)0x1);
  EXPECT_EQ(item, (SecKeychainItemRef)0x2);
  EXPECT_EQ(SecKeychainFindGenericPassword(nullptr, 3, "svc", 5, "zeros", &n, &data, nullptr),
            errSecNoSuchKeychain);
  EXPECT_EQ(SecKeychainFindGenericPassword(kc, 3, "svc", 5, "zeros", nullptr, &data, nullptr),
            errSecParam);

  // Attributes only: no secret asked, none handed out; the description holds none.
  item = nullptr;
  ASSERT_EQ(SecKeychainFindGenericPassword(kc, 3, "svc", 5, "zeros", nullptr, nullptr, &item),
            errSecSuccess);
  ASSERT_NE(item, nullptr);
  CFStringRef d = CFCopyDescription(item);
  char text[512];
  ASSERT_TRUE(CFStringGetCString(d, text, sizeof text, kCFStringEncodingUTF8));
  EXPECT_NE(strstr(text, "svce = svc, acct = zeros"), nullptr) << text;
  EXPECT_EQ(strstr(text, "a\\x00b"), nullptr) << text;
  CFRelease(d);
  EXPECT_EQ(SecKeychainItemFreeContent(nullptr, nullptr), errSecSuccess);
  SecKeychainAttributeList list = {0, nullptr};
  EXPECT_EQ(SecKeychainItemFreeContent(&list, nullptr), errSecParam);

  ASSERT_EQ(SecKeychainItemDelete(item), errSecSuccess);
  EXPECT_EQ(find(kc, "svc", "zeros"), "status -25300");
  EXPECT_EQ(SecKeychainItemDelete(item), errSecItemNotFound);
  CFRelease(item);

  // Items from content: the three attributes; unknown tags and classes are refused.
  char svce[] = "web", acct[] = "me", labl[] = "Web login";
  SecKeychainAttribute attrs[] = {
      {kSecLabelItemAttr, 9, labl}, {kSecAccountItemAttr, 2, acct}, {kSecServiceItemAttr, 3, svce}};
  SecKeychainAttributeList attrList = {3, attrs};
  ASSERT_EQ(SecKeychainItemCreateFromContent(kSecGenericPasswordItemClass, &attrList, 2, "pw", kc,
                                             nullptr, nullptr),
            errSecSuccess);
  EXPECT_EQ(find(kc, "web", "me"), "pw");
  EXPECT_EQ(SecKeychainItemCreateFromContent(kSecGenericPasswordItemClass, &attrList, 2, "pw", kc,
                                             nullptr, nullptr),
            errSecDuplicateItem);
  EXPECT_EQ(SecKeychainItemCreateFromContent(0x696E6574u /* 'inet' */, &attrList, 2, "pw", kc,
                                             nullptr, nullptr),
            errSecParam);
  SecKeychainAttribute bad = {0x64657363u /* 'desc' */, 1, acct};
  SecKeychainAttributeList badList = {1, &bad};
  EXPECT_EQ(SecKeychainItemCreateFromContent(kSecGenericPasswordItemClass, &badList, 2, "pw", kc,
                                             nullptr, nullptr),
            errSecParam);
  CFArrayRef attributes = nullptr;
  ASSERT_EQ(QKPlatformSecKeychainCopyItemAttributes(kc, &attributes), errSecSuccess);
  ASSERT_EQ(CFArrayGetCount(attributes), 2);  // (svc, empty) and (web, me), in that order
  CFDictionaryRef web = (CFDictionaryRef)CFArrayGetValueAtIndex(attributes, 1);
  CFDataRef label = (CFDataRef)CFDictionaryGetValue(web, CFSTR("labl"));
  EXPECT_EQ(std::string((const char *)CFDataGetBytePtr(label), CFDataGetLength(label)),
            "Web login");
  CFRelease(attributes);
  CFRelease(kc);
}

// Every byte of a small keychain flipped in turn, truncations, a newer version and a wrong
// password: a clear status each time, the keychain stays locked, and the file is not touched.
TEST_F(SecurityTest, DamagedFilesGiveClearStatusesAndStayAsTheyWere) {
  SecKeychainRef kc = create(path_);
  ASSERT_NE(kc, nullptr);
  ASSERT_EQ(add(kc, "s", "a", "v"), errSecSuccess);
  CFRelease(kc);
  const std::string good = readFile(path_);
  ASSERT_LT(good.size(), 2000u);

  auto tryOpen = [&](const std::string &bytes, UInt32 length, const char *password) {
    writeFile(path_, bytes);
    SecKeychainRef k = nullptr;
    EXPECT_EQ(SecKeychainOpen(path_.c_str(), &k), errSecSuccess);
    OSStatus st = SecKeychainUnlock(k, length, password, TRUE);
    SecKeychainStatus status = 0;
    if (SecKeychainGetStatus(k, &status) == errSecSuccess && st != errSecSuccess) {
      EXPECT_EQ(status & kSecUnlockStateStatus, 0u);
    }
    CFRelease(k);
    EXPECT_EQ(readFile(path_), bytes);
    return st;
  };

  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = (char)(bad[i] ^ 0xFF);
    // Magic, version, identifier and parameters: not a keychain this store reads; the salt and
    // everything after it: authentication fails.
    const OSStatus want = i < 16 ? errSecInvalidKeychain : errSecAuthFailed;
    EXPECT_EQ(tryOpen(bad, kPasswordLength, kPassword), want) << "byte " << i;
  }
  for (size_t n : {(size_t)0, (size_t)10, (size_t)59}) {
    EXPECT_EQ(tryOpen(good.substr(0, n), kPasswordLength, kPassword), errSecInvalidKeychain) << n;
  }
  for (size_t n : {(size_t)60, good.size() - 1}) {
    EXPECT_EQ(tryOpen(good.substr(0, n), kPasswordLength, kPassword), errSecAuthFailed) << n;
  }
  std::string newer = good;
  newer[9] = 2;
  EXPECT_EQ(tryOpen(newer, kPasswordLength, kPassword), errSecInvalidKeychain);
  EXPECT_EQ(tryOpen(good + "x", kPasswordLength, kPassword), errSecAuthFailed);
  EXPECT_EQ(tryOpen(good, 5, "wrong"), errSecAuthFailed);
  EXPECT_EQ(tryOpen(good, kPasswordLength - 1, kPassword), errSecAuthFailed);
  EXPECT_EQ(tryOpen(good, kPasswordLength, kPassword), errSecSuccess);
}

// A keychain open in this process while someone damages the file: finds and changes refuse,
// the keychain locks itself, and the damaged file is not overwritten.
TEST_F(SecurityTest, FileDamagedWhileUnlockedIsNeitherReadNorOverwritten) {
  SecKeychainRef kc = create(path_);
  ASSERT_NE(kc, nullptr);
  ASSERT_EQ(add(kc, "s", "a", "v"), errSecSuccess);
  std::string bad = readFile(path_);
  bad[bad.size() - 20] ^= 1;
  writeFile(dir_ + "/bad", bad);
  ASSERT_EQ(rename((dir_ + "/bad").c_str(), path_.c_str()), 0);
  EXPECT_EQ(add(kc, "s", "b", "w"), errSecAuthFailed);
  EXPECT_EQ(readFile(path_), bad);
  EXPECT_EQ(find(kc, "s", "a"), "status -25308");  // locked now
  CFRelease(kc);
}

// A FIFO at the keychain's name, there before the unlock or put in place of the file while the
// keychain is unlocked (as anyone who can write the folder may do), is refused at once: the
// calls never wait for a writer that does not come. They run in a child with an alarm, so that
// a wait shows as a failure instead of a hung suite.
TEST_F(SecurityTest, FifoAtTheKeychainsNameIsRefusedWithoutWaiting) {
  SecKeychainRef kc = create(path_);
  ASSERT_NE(kc, nullptr);
  ASSERT_EQ(add(kc, "s", "a", "v"), errSecSuccess);
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);
    int failures = 0;
    // Unlocked already: the next find notices the file is no keychain and locks.
    failures += find(kc, "s", "a") != "status " + std::to_string(errSecInvalidKeychain);
    failures += add(kc, "s", "b", "w") != errSecInteractionNotAllowed;
    SecKeychainRef other = nullptr;
    failures += SecKeychainOpen(path_.c_str(), &other) != errSecSuccess;
    failures += SecKeychainUnlock(other, kPasswordLength, kPassword, TRUE) != errSecInvalidKeychain;
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status) << " (a call waited)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "calls with an unexpected status";
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));  // nothing was written over it
  CFRelease(kc);
}

TEST_F(SecurityTest, ChangesOfAnotherProcessAreSeen) {
  SecKeychainRef kc = create(path_);
  ASSERT_NE(kc, nullptr);
  ASSERT_EQ(add(kc, "s", "mine", "1"), errSecSuccess);
  pid_t pid = fork();
  if (pid == 0) {
    SecKeychainRef k = nullptr;
    OSStatus st = openUnlocked(path_, &k);
    if (st == errSecSuccess) st = add(k, "s", "theirs", "2");
    _exit(st == errSecSuccess ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(find(kc, "s", "theirs"), "2");
  ASSERT_EQ(add(kc, "s", "third", "3"), errSecSuccess);  // on top of theirs, not instead
  EXPECT_EQ(itemCount(kc), 3);
  CFRelease(kc);
}

TEST_F(SecurityTest, TwoProcessesAddingAtOnceKeepEveryItem) {
  SecKeychainRef kc = create(path_);
  ASSERT_NE(kc, nullptr);
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    pid_t pid = fork();
    if (pid == 0) {
      SecKeychainRef k = nullptr;
      if (openUnlocked(path_, &k) != errSecSuccess) _exit(2);
      for (int i = 0; i < 200; ++i) {
        std::string account = "p" + std::to_string(c) + "-" + std::to_string(i);
        if (add(k, "shared", account, "s" + account) != errSecSuccess) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(itemCount(kc), 400);
  EXPECT_EQ(find(kc, "shared", "p1-199"), "sp1-199");
  CFRelease(kc);
}

// A child adds items in a loop and records, atomically, how many adds returned 0; it is killed
// at random moments. After every kill the keychain opens and holds every acknowledged item.
TEST_F(SecurityTest, WriterKilledAtRandomMomentsLosesNoAcknowledgedItem) {
  SecKeychainRef kc = create(path_);
  ASSERT_NE(kc, nullptr);
  CFRelease(kc);
  const std::string ack = dir_ + "/ack";
  std::mt19937 random(12345);
  int total = 0;
  const int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    // Everything there now counts as acknowledged: the item in flight at the last kill may
    // have landed without its acknowledgement.
    writeFile(ack, std::to_string(total));
    pid_t pid = fork();
    if (pid == 0) {
      SecKeychainRef k = nullptr;
      if (openUnlocked(path_, &k) != errSecSuccess) _exit(2);
      for (int i = total;; ++i) {
        if (add(k, "loop", std::to_string(i), "v" + std::to_string(i)) != errSecSuccess) _exit(1);
        writeFile(ack + ".tmp", std::to_string(i + 1));
        rename((ack + ".tmp").c_str(), ack.c_str());
      }
    }
    usleep(2000 + random() % 40000);
    // The last kill comes only after an acknowledged add, so the run shows that the writer
    // progresses in this setup (on a slow machine every random kill may land before an add).
    if (round == kRounds - 1) {
      EXPECT_TRUE(qktest::waitUntil([&] { return atoi(readFile(ack).c_str()) > total; }))
          << "no add was acknowledged";
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own, status " << status;
    const int acknowledged = atoi(readFile(ack).c_str());
    SecKeychainRef check = nullptr;
    ASSERT_EQ(openUnlocked(path_, &check), errSecSuccess) << "round " << round;
    const CFIndex count = itemCount(check);
    EXPECT_GE(count, acknowledged);  // the add in flight may have landed as well
    EXPECT_LE(count, acknowledged + 1);
    for (int i = 0; i < acknowledged; ++i) {
      ASSERT_EQ(find(check, "loop", std::to_string(i)), "v" + std::to_string(i))
          << "round " << round << " item " << i;
    }
    total = (int)count;
    CFRelease(check);
  }
  EXPECT_GT(total, 0);
  // Whatever temporaries the killed writers left go at the next write.
  SecKeychainRef last = nullptr;
  ASSERT_EQ(openUnlocked(path_, &last), errSecSuccess);
  ASSERT_EQ(add(last, "loop", "after", "x"), errSecSuccess);
  CFRelease(last);
  EXPECT_EQ(namesStartingWith(dir_, ".test.keychain."), std::vector<std::string>());
}

// Temporaries of gone writers are removed under the lock at the next write; a live process's
// (pid 1, or this one's), names of other forms and other files' temporaries stay.
TEST_F(SecurityTest, StaleTemporariesOfGoneWritersAreRemovedAtTheNextWrite) {
  SecKeychainRef kc = create(path_);
  ASSERT_NE(kc, nullptr);
  const std::string gone = std::to_string(gonePid());
  const struct {
    std::string name;
    bool stays;
  } planted[] = {
      {".test.keychain.tmp-" + gone + "-0123456789abcdef", false},
      {".test.keychain.tmp-" + gone + "-x", false},
      {".test.keychain.tmp-1-0123456789abcdef", true},
      {".test.keychain.tmp-" + std::to_string(getpid()) + "-0123456789abcdef", true},
      {".test.keychain.tmp-" + gone + "-", true},
      {".test.keychain.tmp-" + gone, true},
      {".test.keychain.tmp--" + gone + "-ab", true},
      {".test.keychain.tmp-x" + gone + "-ab", true},
      {".other.keychain.tmp-" + gone + "-0123456789abcdef", true},
      {".test.keychain.AbC123", true},
  };
  for (const auto &p : planted) writeFile(dir_ + "/" + p.name, "partial");
  ASSERT_EQ(add(kc, "s", "a", "v"), errSecSuccess);
  for (const auto &p : planted) {
    EXPECT_EQ(access((dir_ + "/" + p.name).c_str(), F_OK) == 0, p.stays) << p.name;
  }
  // The write's own temporary is gone too: renamed over the keychain.
  EXPECT_EQ(namesStartingWith(dir_, ".test.keychain.tmp-").size(), 6u);
  CFRelease(kc);
}

// Items changed by this handle and by another process are written as they are now, not as
// they were at an earlier write of this handle.
TEST_F(SecurityTest, LaterWritesCarryEveryItemAsItIsNow) {
  SecKeychainRef kc = create(path_);
  ASSERT_NE(kc, nullptr);
  for (const char *account : {"kept", "deleted", "replaced"})
    ASSERT_EQ(add(kc, "s", account, std::string("old ") + account), errSecSuccess);
  SecKeychainItemRef item = nullptr;
  ASSERT_EQ(SecKeychainFindGenericPassword(kc, 1, "s", 7, "deleted", nullptr, nullptr, &item),
            errSecSuccess);
  ASSERT_EQ(SecKeychainItemDelete(item), errSecSuccess);
  CFRelease(item);
  pid_t pid = fork();
  if (pid == 0) {  // another process replaces one item's secret
    SecKeychainRef k = nullptr;
    if (openUnlocked(path_, &k) != errSecSuccess) _exit(1);
    SecKeychainItemRef it = nullptr;
    if (SecKeychainFindGenericPassword(k, 1, "s", 8, "replaced", nullptr, nullptr, &it) != 0 ||
        SecKeychainItemDelete(it) != 0 || add(k, "s", "replaced", "new replaced") != 0)
      _exit(2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(add(kc, "s", "added", "new added"), errSecSuccess);
  CFRelease(kc);

  SecKeychainRef fresh = nullptr;
  ASSERT_EQ(openUnlocked(path_, &fresh), errSecSuccess);
  EXPECT_EQ(itemCount(fresh), 3);
  EXPECT_EQ(find(fresh, "s", "kept"), "old kept");
  EXPECT_EQ(find(fresh, "s", "deleted"), "status -25300");
  EXPECT_EQ(find(fresh, "s", "replaced"), "new replaced");
  EXPECT_EQ(find(fresh, "s", "added"), "new added");
  CFRelease(fresh);
}

// The reader's text and memory bounds, lowered so a few items reach them: every add that
// returns 0 leaves a file that opens under the bound; the first that does not fit returns
// errSecKeychainTooLarge and leaves the file as it was, and that body, written without the
// bound, is indeed one the reader refuses under it, with the same size status (not as a file
// it cannot read).
TEST_F(SecurityTest, AddsStayWithinTheReadersBounds) {
  const qk_plist::Limits saved = qk_plist::limits();
  const struct {
    const char *name;
    size_t qk_plist::Limits::*field;
    size_t bound;
  } bounds[] = {{"text", &qk_plist::Limits::maxInputLength, 12000},
                {"memory", &qk_plist::Limits::maxObjectBytes, 40000}};
  for (const auto &b : bounds) {
    SCOPED_TRACE(b.name);
    const std::string path = dir_ + "/" + b.name + ".keychain";
    SecKeychainRef kc = create(path);
    ASSERT_NE(kc, nullptr);
    qk_plist::limits().*b.field = b.bound;
    int accepted = 0;
    OSStatus st = errSecSuccess;
    std::string before;
    for (; accepted < 100; ++accepted) {
      before = readFile(path);
      st = add(kc, "service", "account " + std::to_string(accepted), "secret");
      if (st != errSecSuccess) break;
    }
    EXPECT_EQ(st, errSecKeychainTooLarge);
    EXPECT_GT(accepted, 1);
    EXPECT_TRUE(readFile(path) == before) << "the refused add changed the file";
    SecKeychainRef under = nullptr;
    EXPECT_EQ(openUnlocked(path, &under), errSecSuccess);
    EXPECT_EQ(itemCount(under), accepted);
    CFRelease(under);

    qk_plist::limits() = saved;
    ASSERT_EQ(add(kc, "service", "account " + std::to_string(accepted), "secret"), errSecSuccess);
    qk_plist::limits().*b.field = b.bound;
    SecKeychainRef over = nullptr;
    EXPECT_EQ(openUnlocked(path, &over), errSecKeychainTooLarge);
    CFRelease(over);
    qk_plist::limits() = saved;
    CFRelease(kc);
  }
}

// A write that fails (the file size limit stops it) changes nothing: not the file, not the
// items in memory; the next add after the limit is lifted works.
TEST_F(SecurityTest, FailedWriteIsUndoneInMemory) {
  SecKeychainRef kc = create(path_);
  ASSERT_NE(kc, nullptr);
  ASSERT_EQ(add(kc, "s", "a", "v"), errSecSuccess);
  CFRelease(kc);
  const std::string before = readFile(path_);
  pid_t pid = fork();
  if (pid == 0) {
    SecKeychainRef k = nullptr;
    if (openUnlocked(path_, &k) != errSecSuccess) _exit(10);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {(rlim_t)before.size(), (rlim_t)before.size()};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(11);
    if (add(k, "s", "big", std::string(4096, 'x')) != errSecIO) _exit(12);
    if (find(k, "s", "big") != "status -25300") _exit(13);
    if (find(k, "s", "a") != "v") _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(path_), before);
}

// Access lists inside one program: this test program against /bin/true.
TEST_F(SecurityTest, TrustedApplicationsDecideWhoGetsTheSecret) {
  SecKeychainRef kc = create(path_);
  ASSERT_NE(kc, nullptr);
  SecTrustedApplicationRef other = nullptr, self = nullptr;
  ASSERT_EQ(SecTrustedApplicationCreateFromPath("/bin/true", &other), errSecSuccess);
  ASSERT_EQ(SecTrustedApplicationCreateFromPath(nullptr, &self), errSecSuccess);
  SecTrustedApplicationRef none = nullptr;
  for (const char *bad : {"", "/no/such/program", "/tmp"})
    EXPECT_EQ(SecTrustedApplicationCreateFromPath(bad, &none), errSecParam) << bad;

  struct Case {
    const char *account;
    std::vector<SecTrustedApplicationRef> apps;
    bool nullList;
    bool readable;
  } cases[] = {{"other-only", {other}, false, false},
               {"both", {other, self}, false, true},
               {"nobody", {}, false, false},
               {"default", {}, true, true}};
  for (const Case &c : cases) {
    CFArrayRef list = CFArrayCreate(nullptr, (const void **)c.apps.data(), (CFIndex)c.apps.size(),
                                    &kCFTypeArrayCallBacks);
    SecAccessRef access = nullptr;
    ASSERT_EQ(SecAccessCreate(CFSTR("svc"), c.nullList ? nullptr : list, &access), 0);
    char svce[] = "svc";
    SecKeychainAttribute attrs[] = {
        {kSecServiceItemAttr, 3, svce},
        {kSecAccountItemAttr, (UInt32)strlen(c.account), (void *)c.account}};
    SecKeychainAttributeList attrList = {2, attrs};
    ASSERT_EQ(SecKeychainItemCreateFromContent(kSecGenericPasswordItemClass, &attrList, 6, "secret",
                                               kc, access, nullptr),
              errSecSuccess);
    EXPECT_EQ(find(kc, "svc", c.account), c.readable ? "secret" : "status -25308") << c.account;
    CFRelease(access);
    CFRelease(list);
  }

  // The owner adds itself to the decrypt entry of "other-only" and then reads it.
  SecKeychainItemRef item = nullptr;
  ASSERT_EQ(SecKeychainFindGenericPassword(kc, 3, "svc", 10, "other-only", nullptr, nullptr, &item),
            errSecSuccess);
  SecAccessRef access = nullptr;
  ASSERT_EQ(SecKeychainItemCopyAccess(item, &access), errSecSuccess);
  CFArrayRef entries = nullptr;
  ASSERT_EQ(SecAccessCopySelectedACLList(access, CSSM_ACL_AUTHORIZATION_DECRYPT, &entries), 0);
  ASSERT_EQ(CFArrayGetCount(entries), 1);
  SecACLRef decrypt = (SecACLRef)CFArrayGetValueAtIndex(entries, 0);
  CFArrayRef apps = nullptr;
  CFStringRef description = nullptr;
  CSSM_ACL_KEYCHAIN_PROMPT_SELECTOR prompt = {};
  ASSERT_EQ(SecACLCopySimpleContents(decrypt, &apps, &description, &prompt), errSecSuccess);
  ASSERT_NE(apps, nullptr);
  EXPECT_EQ(CFArrayGetCount(apps), 1);
  EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(apps, 0), other));
  EXPECT_TRUE(CFEqual(description, CFSTR("svc")));
  EXPECT_EQ(prompt.version, CSSM_ACL_KEYCHAIN_PROMPT_CURRENT_VERSION);
  CFMutableArrayRef more = CFArrayCreateMutableCopy(nullptr, 0, apps);
  CFArrayAppendValue(more, self);
  ASSERT_EQ(SecACLSetSimpleContents(decrypt, more, description, &prompt), errSecSuccess);
  EXPECT_EQ(find(kc, "svc", "other-only"), "status -25308");  // not yet set on the item
  ASSERT_EQ(SecKeychainItemSetAccess(item, access), errSecSuccess);
  EXPECT_EQ(find(kc, "svc", "other-only"), "secret");
  CFRelease(more);
  CFRelease(apps);
  CFRelease(description);
  CFRelease(entries);

  // Handing the owner entry to another program: this one can change and delete no more.
  ASSERT_EQ(SecAccessCopySelectedACLList(access, CSSM_ACL_AUTHORIZATION_CHANGE_ACL, &entries), 0);
  ASSERT_EQ(CFArrayGetCount(entries), 1);
  CFArrayRef onlyOther = CFArrayCreate(nullptr, (const void **)&other, 1, &kCFTypeArrayCallBacks);
  ASSERT_EQ(SecACLSetSimpleContents((SecACLRef)CFArrayGetValueAtIndex(entries, 0), onlyOther,
                                    CFSTR("svc"), &prompt),
            errSecSuccess);
  ASSERT_EQ(SecKeychainItemSetAccess(item, access), errSecSuccess);
  EXPECT_EQ(SecKeychainItemSetAccess(item, access), errSecInteractionNotAllowed);
  EXPECT_EQ(SecKeychainItemDelete(item), errSecInteractionNotAllowed);
  EXPECT_EQ(find(kc, "svc", "other-only"), "secret");  // the decrypt entry still trusts us
  CFRelease(onlyOther);
  CFRelease(entries);
  CFRelease(access);
  CFRelease(item);
  CFRelease(self);
  CFRelease(other);
  CFRelease(kc);
}

TEST_F(SecurityTest, CreationKdfBounds) {
  struct {
    UInt32 log2N, r, p;
    OSStatus want;
  } cases[] = {{10, 8, 1, errSecSuccess}, {20, 1, 1, errSecSuccess}, {9, 8, 1, errSecParam},
               {21, 8, 1, errSecParam},   {15, 0, 1, errSecParam},   {15, 8, 0, errSecParam},
               {20, 32, 1, errSecParam} /* 4 GiB of memory */};
  for (const auto &c : cases) {
    EXPECT_EQ(QKPlatformSecKeychainSetCreationKDF(c.log2N, c.r, c.p), c.want)
        << c.log2N << " " << c.r << " " << c.p;
  }
}

}  // namespace

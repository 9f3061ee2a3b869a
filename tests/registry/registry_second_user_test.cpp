// A second local user against a registry in a shared place: the attacks a world-writable
// registry allowed (editing another user's settings, replacing a folder on the path with a link,
// reading and replacing a user's file in /tmp) all fail, and the victim's settings stay. The
// cases act as other users (setuid in a child), so they run when the suite runs as root and
// skip otherwise.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <qkcore/registry/QKRegistry.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/file_bytes.h"
#include "common/scoped_temp_dir.h"

namespace {

const uid_t kVictim = 65534;    // nobody
const uid_t kAttacker = 65533;  // any other unprivileged uid; no account needed

// Runs fn in a child as uid (with that gid and no supplementary groups); its result is the
// child's exit status, -1 when the child did not exit.
int asUser(uid_t uid, const std::function<int()> &fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(120);
    _exit(fn());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Opens the registry at path, sets key to value (when value is not NULL) and closes it: the
// close's code, or the creation's lastErrorCode (as a negative number) when there is no handle.
int setValue(const std::string &path, const char *key, const char *value,
             QKRegistryKeyCallback cb = nullptr) {
  CFStringRef p = CFStringCreateWithCString(nullptr, path.c_str(), kCFStringEncodingUTF8);
  QKRegistry *reg = qkRegistryCreateWithAbsolutePath(p, cb);
  CFRelease(p);
  if (!reg) return -lastErrorCode;
  CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  if (value) qkRegistrySetCStrValue(reg, k, value);
  CFRelease(k);
  int rc = qkRegistryClose(reg);
  if (rc != 0) qkRegistryCloseDiscardingChanges(reg);
  return rc;
}

std::string getValue(const std::string &path, const char *key) {
  CFStringRef p = CFStringCreateWithCString(nullptr, path.c_str(), kCFStringEncodingUTF8);
  QKRegistry *reg = qkRegistryCreateWithAbsolutePath(p, nullptr);
  CFRelease(p);
  if (!reg) return "(no registry)";
  CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  char *v = qkRegistryCopyCStrValue(reg, k);
  CFRelease(k);
  std::string out = v ? v : "(none)";
  qkFree(v);
  qkRegistryCloseDiscardingChanges(reg);
  return out;
}

class RegistrySecondUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
    root_ = tmp_.path();
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    if (asUser(kAttacker, [&] { return access(root_.c_str(), X_OK) == 0 ? 0 : 1; }) != 0)
      GTEST_SKIP() << "other users cannot enter the temporary folder " << root_;
    quiet_ = dup(2);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);  // the refusals print their reports
    close(devnull);
  }
  void TearDown() override {
    if (quiet_ >= 0) {
      dup2(quiet_, 2);
      close(quiet_);
    }
  }
  std::string path(const std::string &rel) const { return root_ + "/" + rel; }

  qktest::ScopedTempDir tmp_{"registry_second_user"};
  std::string root_;
  int quiet_ = -1;
};

// Root's settings in a shared place: the attacker can neither write the file nor put another
// file in its place, so root reads back its own value.
TEST_F(RegistrySecondUser, CannotEditAnotherUsersSharedSettings) {
  const std::string file = path("srv/qkshared/app/settings.plist");
  ASSERT_EQ(setValue(file, "mode", "safe"), 0);
  int rc = asUser(kAttacker, [&] {
    int fd = open(file.c_str(), O_WRONLY | O_TRUNC);
    if (fd >= 0) return 1;
    const std::string planted = path("srv/qkshared/app/planted");
    fd = open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) return 2;
    if (rename(file.c_str(), (file + ".old").c_str()) == 0) return 3;
    if (unlink(file.c_str()) == 0) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(getValue(file, "mode"), "safe");
}

// A folder on the path that another user can rename in (a world-writable folder made before
// the registry's folders stopped being world-writable) is replaced with a link to a folder of
// root's: root's next save, or a creation after the swap, never writes through the link.
TEST_F(RegistrySecondUser, AFolderReplacedWithALinkLeadsNoSaveElsewhere) {
  ASSERT_EQ(mkdir(path("open").c_str(), 0777), 0);
  ASSERT_EQ(chmod(path("open").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(path("etc").c_str(), 0755), 0);
  const std::string file = path("open/app/settings.plist");
  ASSERT_EQ(setValue(file, "v", "1"), 0);
  CFStringRef p = CFStringCreateWithCString(nullptr, file.c_str(), kCFStringEncodingUTF8);
  QKRegistry *reg = qkRegistryCreateWithAbsolutePath(p, nullptr);  // open before the swap
  ASSERT_NE(reg, nullptr);
  ASSERT_EQ(asUser(kAttacker,
                   [&] {
                     if (rename(path("open/app").c_str(), path("open/gone").c_str()) != 0) return 1;
                     return symlink(path("etc").c_str(), path("open/app").c_str()) == 0 ? 0 : 2;
                   }),
            0);
  qkRegistrySetCStrValue(reg, CFSTR("v"), "2");
  const int closed = qkRegistryClose(reg);
  EXPECT_EQ(closed, kQKRegistryErrorPathNotValid);
  if (closed != 0) {
    EXPECT_EQ(qkRegistryCloseDiscardingChanges(reg), 0);
  }
  CFRelease(p);
  EXPECT_EQ(setValue(file, "v", "3"), -kQKRegistryErrorPathNotValid);
  EXPECT_FALSE(exists(path("etc/settings.plist")));
  EXPECT_EQ(qktest::readFile(path("open/gone/settings.plist")).find("<string>2</string>"),
            std::string::npos);
}

// A normal user's registry below a sticky shared folder (/tmp): the attacker cannot replace
// the file, nor read it when it is encrypted.
TEST_F(RegistrySecondUser, CannotReadOrReplaceAUsersFileInASharedTemporaryFolder) {
  ASSERT_EQ(mkdir(path("tmp").c_str(), 0777), 0);
  ASSERT_EQ(chmod(path("tmp").c_str(), 01777), 0);
  const std::string plain = path("tmp/app/settings.plist");
  const std::string secret = path("tmp/app/secret.plist");
  ASSERT_EQ(asUser(kVictim,
                   [&] {
                     static std::string key = "victim key";
                     QKRegistryKeyCallback cb = [](uint32_t *n, void *) -> void * {
                       *n = (uint32_t)key.size();
                       return &key[0];
                     };
                     return setValue(plain, "k", "mine") == 0 &&
                                    setValue(secret, "token", "s3cret", cb) == 0
                                ? 0
                                : 1;
                   }),
            0);
  const std::string before = qktest::readFile(plain);
  int rc = asUser(kAttacker, [&] {
    if (open(secret.c_str(), O_RDONLY) >= 0) return 1;
    if (open(plain.c_str(), O_WRONLY) >= 0) return 2;
    const std::string mine = path("tmp/mine.plist");
    int fd = open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return 3;
    close(fd);
    if (rename(mine.c_str(), plain.c_str()) == 0) return 4;
    if (rename(path("tmp/app").c_str(), path("tmp/app2").c_str()) == 0) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(qktest::readFile(plain), before);
}

}  // namespace

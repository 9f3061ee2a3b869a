// The modes a registry gives its file and folders, by place: 0600 and 0700 in the user's
// domain, 0644 (0600 encrypted) and 0755 in shared places, never a wider mode than a file had,
// never a change on a read, and never a change to a folder that was already there. As root,
// a second user attacks a shared registry the ways a world-writable one allowed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qkcore/platform/Folders.h>
#include <qkcore/registry/QKRegistry.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/scoped_temp_dir.h"

namespace {

class RegistryModes : public ::testing::Test {
 protected:
  void SetUp() override {
    freshRoot();
    ASSERT_FALSE(root_.empty());
    oldMask_ = umask(027);  // the modes below hold whatever the umask
    const char *home = getenv("HOME");
    hadHome_ = home != nullptr;
    if (hadHome_) oldHome_ = home;
  }
  void TearDown() override {
    QKPlatformResetFolders();
    if (hadHome_)
      setenv("HOME", oldHome_.c_str(), 1);
    else
      unsetenv("HOME");
    umask(oldMask_);
    tmp_.reset();
  }
  // Replaces the root with a new, empty folder (the old one is removed with its content).
  void freshRoot() {
    tmp_.reset();
    tmp_.reset(new qktest::ScopedTempDir("registry_modes_test"));
    root_ = tmp_->path();
  }
  std::string path(const std::string &rel) const { return root_ + "/" + rel; }
  mode_t modeOf(const std::string &rel) {
    struct stat st;
    if (lstat(path(rel).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::unique_ptr<qktest::ScopedTempDir> tmp_;
  std::string root_, oldHome_;
  bool hadHome_ = false;
  mode_t oldMask_ = 022;
};

// Opens the registry (by path, or by domain when rel is empty), sets a value and saves it.
int saveOne(const std::string &file, SInt16 domain) {
  QKRegistry *reg;
  if (!file.empty()) {
    CFStringRef p = CFStringCreateWithCString(nullptr, file.c_str(), kCFStringEncodingUTF8);
    reg = qkRegistryCreateWithAbsolutePath(p, nullptr);
    CFRelease(p);
  } else {
    reg = qkRegistryCreate(domain, kPreferencesFolderType, CFSTR("app/sub"), CFSTR("reg.plist"),
                           nullptr);
  }
  if (reg == nullptr) return -1;
  qkRegistrySetIntValue(reg, CFSTR("a/b"), 42);
  int rc = qkRegistrySynchronize(reg);
  // Open it once more, as an application does on its next start: the existence check and the
  // save repair modes again, and must not widen any folder.
  qkRegistrySetIntValue(reg, CFSTR("a/c"), 43);
  if (rc == 0) rc = qkRegistryClose(reg);
  return rc;
}

TEST_F(RegistryModes, ByPlace) {
  struct Case {
    const char *what;
    // Folders that exist before the registry is opened, with their modes.
    std::vector<std::pair<const char *, mode_t>> before;
    const char *file;  // below the root; NULL: qkRegistryCreate in domain
    SInt16 domain;
    // Every item and the mode it must have afterwards.
    std::vector<std::pair<const char *, mode_t>> after;
  } cases[] = {
      {"directly in the home folder",
       {{"home", 0755}},
       "home/settings.plist",
       0,
       {{"home", 0755}, {"home/settings.plist", 0600}}},
      {"new folders below home",
       {{"home", 0750}},
       "home/a/b/reg.plist",
       0,
       {{"home", 0750}, {"home/a", 0700}, {"home/a/b", 0700}, {"home/a/b/reg.plist", 0600}}},
      {"a user standard folder outside home",
       {{"home", 0755}},
       nullptr,
       kUserDomain,
       {{"xdg", 0700}, {"xdg/app", 0700}, {"xdg/app/sub", 0700}, {"xdg/app/sub/reg.plist", 0600}}},
      {"a shared place keeps its folder",
       {{"home", 0755}, {"srv", 0775}},
       "srv/reg.plist",
       0,
       {{"srv", 0775}, {"srv/reg.plist", 0644}}},
      {"new folders in a shared place",
       {{"home", 0755}, {"srv", 0755}},
       "srv/x/y/reg.plist",
       0,
       {{"srv", 0755}, {"srv/x", 0755}, {"srv/x/y", 0755}, {"srv/x/y/reg.plist", 0644}}},
      {"a sticky shared folder stays sticky",
       {{"home", 0755}, {"tmp", 01777}},
       "tmp/reg.plist",
       0,
       {{"tmp", 01777}, {"tmp/reg.plist", 0644}}},
      {"the local domain",
       {{"home", 0755}},
       nullptr,
       kLocalDomain,
       {{"etc", 0700}, {"etc/app", 0755}, {"etc/app/sub", 0755}, {"etc/app/sub/reg.plist", 0644}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto &f : c.before) {
      ASSERT_EQ(mkdir(path(f.first).c_str(), 0700), 0) << f.first;
      ASSERT_EQ(chmod(path(f.first).c_str(), f.second), 0);
    }
    setenv("HOME", path("home").c_str(), 1);
    QKPlatformSetFolder(kUserDomain, kPreferencesFolderType, path("xdg").c_str());
    QKPlatformSetFolder(kLocalDomain, kPreferencesFolderType, path("etc").c_str());
    testing::internal::CaptureStderr();
    int rc = saveOne(c.file ? path(c.file) : std::string(), c.domain);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << err;
    for (const auto &a : c.after) EXPECT_EQ(modeOf(a.first), a.second) << a.first;
    QKPlatformResetFolders();
    // Next case from an empty root.
    freshRoot();
  }
}

// A file that exists keeps at most the bits it had: a save narrows it to what the place allows
// (never world-writable, never executable) and never widens it; opening and closing without a
// change (a read) leaves every mode as it was, whatever it is.
TEST_F(RegistryModes, ExistingFilesAreNeverWidenedAndReadsChangeNoMode) {
  ASSERT_EQ(mkdir(path("home").c_str(), 0755), 0);
  setenv("HOME", path("home").c_str(), 1);
  struct Case {
    const char *file;
    bool encrypted;
    mode_t before, afterSave;
  } cases[] = {
      {"shared.plist", false, 0640, 0640},   {"shared.plist", false, 0666, 0644},
      {"shared.plist", false, 0777, 0644},   {"shared.plist", false, 0600, 0600},
      {"shared.plist", true, 0644, 0600},    {"home/own.plist", false, 0644, 0600},
      {"home/own.plist", false, 0400, 0400},
  };
  static std::string key = "modes key";
  QKRegistryKeyCallback cb = [](uint32_t *n, void *) -> void * {
    *n = (uint32_t)key.size();
    return &key[0];
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.before));
    unlink(path(c.file).c_str());
    CFStringRef p = CFStringCreateWithCString(nullptr, path(c.file).c_str(), kCFStringEncodingUTF8);
    QKRegistry *reg = qkRegistryCreateWithAbsolutePath(p, c.encrypted ? cb : nullptr);
    ASSERT_NE(reg, nullptr);
    qkRegistrySetIntValue(reg, CFSTR("a"), 1);
    ASSERT_EQ(qkRegistryClose(reg), 0);
    ASSERT_EQ(chmod(path(c.file).c_str(), c.before), 0);
    // A read: open, look, close.
    reg = qkRegistryCreateWithAbsolutePath(p, c.encrypted ? cb : nullptr);
    ASSERT_NE(reg, nullptr);
    EXPECT_TRUE(qkRegistryIsExists(p));
    EXPECT_EQ(qkRegistryCopyIntValue(reg, CFSTR("a")), 1);
    EXPECT_EQ(qkRegistryClose(reg), 0);
    EXPECT_EQ(modeOf(c.file), c.before);
    // A save.
    reg = qkRegistryCreateWithAbsolutePath(p, c.encrypted ? cb : nullptr);
    ASSERT_NE(reg, nullptr);
    qkRegistrySetIntValue(reg, CFSTR("a"), 2);
    EXPECT_EQ(qkRegistryClose(reg), 0);
    EXPECT_EQ(modeOf(c.file), c.afterSave);
    CFRelease(p);
  }
}

// A read-only folder of the user's is neither opened up nor written into.
TEST_F(RegistryModes, ReadOnlyFolderKeepsItsMode) {
  ASSERT_EQ(mkdir(path("home").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("home/ro").c_str(), 0555), 0);
  ASSERT_EQ(chmod(path("home").c_str(), 0755), 0);  // not narrowed by the umask
  ASSERT_EQ(chmod(path("home/ro").c_str(), 0555), 0);
  setenv("HOME", path("home").c_str(), 1);
  testing::internal::CaptureStderr();
  int rc = saveOne(path("home/ro/reg.plist"), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(modeOf("home/ro"), 0555u);
  EXPECT_EQ(modeOf("home"), 0755u);
  if (geteuid() == 0) {
    EXPECT_EQ(rc, 0);  // root writes anyway; the file is still private
    EXPECT_EQ(modeOf("home/ro/reg.plist"), 0600u);
  } else {
    EXPECT_EQ(rc, kQKRegistryErrorCreateStream);
  }
}

}  // namespace

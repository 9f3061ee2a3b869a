// The standard-folder table: XDG defaults of the user domain, the private temporary-items
// folder and its checks, and the per-process setter. Every folder lives in the test's own
// temporary root (HOME and the XDG variables point there).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qkcore/platform/Folders.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/scoped_temp_dir.h"

namespace {

// Started as a set-uid copy of this program (SetUidProcessIgnoresTheCallersEnvironment), the
// program prints where the user's preferences folder is and ends before any test runs.
struct SetUidProbe {
  SetUidProbe() {
    if (getenv("QK_FOLDERS_PROBE") == nullptr) return;
    FSRef ref;
    UInt8 buf[4096] = "";
    OSErr err = FSFindFolder(kUserDomain, kPreferencesFolderType, kDontCreateFolder, &ref);
    if (err == noErr) FSRefMakePath(&ref, buf, sizeof buf);
    printf("secure=%d err=%d folder=%s\n", getauxval(AT_SECURE) != 0, (int)err, (char *)buf);
    fflush(stdout);
    _exit(0);
  }
} gSetUidProbe;

const char *const kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                  "XDG_RUNTIME_DIR"};

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    for (const char *v : kVariables) {
      const char *old = getenv(v);
      saved_.push_back(old ? std::make_pair(true, std::string(old)) : std::make_pair(false, ""));
      unsetenv(v);
    }
    ASSERT_EQ(mkdir(path("home").c_str(), 0755), 0);
    setenv("HOME", path("home").c_str(), 1);
    QKPlatformResetFolders();
  }
  void TearDown() override {
    QKPlatformResetFolders();
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i].first)
        setenv(kVariables[i], saved_[i].second.c_str(), 1);
      else
        unsetenv(kVariables[i]);
    }
  }

  std::string path(const std::string &rel) const { return root_ + "/" + rel; }

  // The folder FSFindFolder gives, or "error <code>".
  std::string find(SInt16 domain, OSType type, Boolean create) {
    FSRef ref;
    OSErr err = FSFindFolder(domain, type, create, &ref);
    if (err != noErr) return "error " + std::to_string(err);
    UInt8 buf[4096];
    EXPECT_EQ(FSRefMakePath(&ref, buf, sizeof buf), noErr);
    return reinterpret_cast<char *>(buf);
  }
  mode_t modeOf(const std::string &p) {
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  qktest::ScopedTempDir tmp_{"folders_test"};
  std::string root_;
  std::vector<std::pair<bool, std::string>> saved_;
};

TEST_F(FoldersTest, UserDomainFollowsTheXdgBaseFolders) {
  setenv("XDG_DATA_HOME", path("data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", "relative/config", 1);  // relative values are ignored
  struct Case {
    SInt16 domain;
    OSType type;
    std::string folder;
  } cases[] = {
      {kUserDomain, kPreferencesFolderType, path("home/.config")},
      {kUserDomain, kApplicationSupportFolderType, path("data")},
      {kUserDomain, kDomainLibraryFolderType, path("data")},
      {kUserDomain, kCachedDataFolderType, path("home/.cache")},
      {kUserDomain, kKeychainFolderType, path("data/qkcore/keychains")},
      {kUserDomain, kExtensionFolderType, path("data/qkcore/extensions")},
      {kOnAppropriateDisk, kPreferencesFolderType, path("home/.config")},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(find(c.domain, c.type, kDontCreateFolder), "error " + std::to_string(fnfErr))
        << c.folder;
  }
  for (const Case &c : cases) {
    EXPECT_EQ(find(c.domain, c.type, kCreateFolder), c.folder);
    EXPECT_EQ(modeOf(c.folder), 0700u) << c.folder;  // created private, parents too
  }
  EXPECT_EQ(modeOf(path("data/qkcore")), 0700u);
  EXPECT_EQ(modeOf(path("home")), 0755u);  // an existing parent is left as it is
}

TEST_F(FoldersTest, UnknownDomainsAndTypes) {
  EXPECT_EQ(find(-32764, kPreferencesFolderType, kCreateFolder), "error " + std::to_string(nsvErr));
  EXPECT_EQ(find(kUserDomain, 0x78787878u, kCreateFolder), "error " + std::to_string(fnfErr));
  EXPECT_EQ(FSFindFolder(kUserDomain, kPreferencesFolderType, kCreateFolder, nullptr), paramErr);
  EXPECT_EQ(QKPlatformSetFolder(-32764, kPreferencesFolderType, "/x"), nsvErr);
  EXPECT_EQ(QKPlatformSetFolder(kUserDomain, 0x78787878u, "/x"), fnfErr);
  EXPECT_EQ(QKPlatformSetFolder(kUserDomain, kPreferencesFolderType, "relative"), paramErr);
}

TEST_F(FoldersTest, SetterPointsOnePairElsewhereUntilRestored) {
  ASSERT_EQ(
      QKPlatformSetFolder(kLocalDomain, kApplicationSupportFolderType, path("lib/qk/").c_str()),
      noErr);
  EXPECT_EQ(find(kLocalDomain, kApplicationSupportFolderType, kCreateFolder), path("lib/qk"));
  // Only that pair moved.
  EXPECT_NE(find(kLocalDomain, kPreferencesFolderType, kDontCreateFolder), path("lib/qk"));
  ASSERT_EQ(QKPlatformSetFolder(kLocalDomain, kApplicationSupportFolderType, nullptr), noErr);
  EXPECT_NE(find(kLocalDomain, kApplicationSupportFolderType, kDontCreateFolder), path("lib/qk"));

  // A plain file in the way is not a folder.
  int fd = open(path("file").c_str(), O_CREAT | O_WRONLY, 0600);
  close(fd);
  ASSERT_EQ(QKPlatformSetFolder(kUserDomain, kCachedDataFolderType, path("file").c_str()), noErr);
  EXPECT_EQ(find(kUserDomain, kCachedDataFolderType, kCreateFolder),
            "error " + std::to_string(dirNFErr));
}

TEST_F(FoldersTest, TemporaryItemsUseThePrivateRuntimeFolder) {
  ASSERT_EQ(mkdir(path("run").c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", path("run").c_str(), 1);
  // The stream socket factory's lookup: local domain, 'utmp' (1970564464).
  EXPECT_EQ(find(kLocalDomain, 1970564464u, kDontCreateFolder), "error " + std::to_string(fnfErr));
  EXPECT_EQ(find(kLocalDomain, 1970564464u, kCreateFolder), path("run/qkcore"));
  EXPECT_EQ(modeOf(path("run/qkcore")), 0700u);
  for (SInt16 d : {kUserDomain, kSystemDomain, kOnAppropriateDisk})
    EXPECT_EQ(find(d, kTemporaryFolderType, kDontCreateFolder), path("run/qkcore"));

  // A runtime folder others may enter is not used.
  ASSERT_EQ(chmod(path("run").c_str(), 0755), 0);
  std::string fallback = find(kLocalDomain, kTemporaryFolderType, kDontCreateFolder);
  EXPECT_TRUE(fallback == "/tmp/qkcore-" + std::to_string(geteuid()) ||
              fallback == "error " + std::to_string(fnfErr))
      << fallback;
}

TEST_F(FoldersTest, TemporaryItemsFolderMustBeARealPrivateFolder) {
  ASSERT_EQ(mkdir(path("private").c_str(), 0700), 0);
  ASSERT_EQ(QKPlatformSetFolder(kLocalDomain, 1970564464u, path("private").c_str()), noErr);
  EXPECT_EQ(find(kLocalDomain, 1970564464u, kCreateFolder), path("private"));
}

// Every standard folder, and each folder on the way to it, belongs to this user or root; others
// may not write the folder, nor a folder on the way unless its sticky bit keeps ours in place.
// Another user's keychains folder (as root sees one a local user made) is refused.
TEST_F(FoldersTest, StandardFoldersOthersCanChangeAreRefused) {
  const std::string denied = "error " + std::to_string(afpAccessDenied);
  const struct {
    const char *what;
    mode_t parent, folder;
    bool refused;
  } cases[] = {
      {"private", 0700, 0700, false},         {"group may write", 0770, 0770, false},
      {"others may write", 0755, 0777, true}, {"others may write, sticky", 0755, 01777, true},
      {"open parent", 0777, 0700, true},      {"sticky parent, as /tmp", 01777, 0700, false},
  };
  int n = 0;
  for (const auto &c : cases) {
    const std::string parent = path("p" + std::to_string(n++)), folder = parent + "/keychains";
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder), 0);
    ASSERT_EQ(chmod(parent.c_str(), c.parent), 0);
    ASSERT_EQ(QKPlatformSetFolder(kLocalDomain, kKeychainFolderType, folder.c_str()), noErr);
    EXPECT_EQ(find(kLocalDomain, kKeychainFolderType, kDontCreateFolder),
              c.refused ? denied : folder)
        << c.what;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  ASSERT_EQ(mkdir(path("theirs").c_str(), 0700), 0);
  ASSERT_EQ(chown(path("theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(QKPlatformSetFolder(kLocalDomain, kKeychainFolderType, path("theirs").c_str()), noErr);
  EXPECT_EQ(find(kLocalDomain, kKeychainFolderType, kDontCreateFolder), denied);
  ASSERT_EQ(mkdir(path("theirs/mine").c_str(), 0700), 0);  // ours, below theirs
  ASSERT_EQ(QKPlatformSetFolder(kLocalDomain, kKeychainFolderType, path("theirs/mine").c_str()),
            noErr);
  EXPECT_EQ(find(kLocalDomain, kKeychainFolderType, kDontCreateFolder), denied);
}

// Whatever holds the temporary-items name when it is not a private folder of ours (another
// user could have made it first in /tmp) is left alone: with createFolder the process gets a
// fresh private folder beside it, the same one on every later call; without, a refusal.
TEST_F(FoldersTest, TakenTemporaryItemsNameGivesAPrivateFolderBesideIt) {
  const std::string denied = "error " + std::to_string(afpAccessDenied);
  struct Planted {
    const char *name;
    std::function<int(const std::string &)> make;
    bool needsRoot;
  } cases[] = {
      {"open folder", [](const std::string &p) { return mkdir(p.c_str(), 0755); }, false},
      {"link to a private folder",
       [this](const std::string &p) {
         return mkdir(path("target").c_str(), 0700) | symlink(path("target").c_str(), p.c_str());
       },
       false},
      {"dangling link", [](const std::string &p) { return symlink("/nonexistent/x", p.c_str()); },
       false},
      {"file",
       [](const std::string &p) {
         int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
         return fd < 0 ? -1 : close(fd);
       },
       false},
      {"another user's private folder",
       [](const std::string &p) { return mkdir(p.c_str(), 0700) | chown(p.c_str(), 65534, 65534); },
       true},
  };
  int n = 0;
  for (const Planted &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) {
      printf("skipped '%s': chown to another user needs root\n", c.name);
      continue;
    }
    const std::string planted = path("taken" + std::to_string(n++));
    ASSERT_EQ(c.make(planted), 0);
    struct stat before;
    ASSERT_EQ(lstat(planted.c_str(), &before), 0);
    ASSERT_EQ(QKPlatformSetFolder(kLocalDomain, 1970564464u, planted.c_str()), noErr);

    EXPECT_EQ(find(kLocalDomain, 1970564464u, kDontCreateFolder), denied);
    const std::string got = find(kLocalDomain, 1970564464u, kCreateFolder);
    ASSERT_EQ(got.rfind(planted + ".", 0), 0u) << got;
    EXPECT_EQ(got.size(), planted.size() + 7);
    struct stat st;
    ASSERT_EQ(lstat(got.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(find(kLocalDomain, 1970564464u, kCreateFolder), got);
    EXPECT_EQ(find(kLocalDomain, 1970564464u, kDontCreateFolder), got);
    struct stat after;
    ASSERT_EQ(lstat(planted.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);

    // A forked child that exits leaves the stand-in to its maker.
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) exit(0);  // runs the exit handlers, as a normal end of a program does
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(lstat(got.c_str(), &st), 0) << "the child removed its parent's stand-in";

    // A stand-in that stops being private is replaced by a new one.
    ASSERT_EQ(chmod(got.c_str(), 0755), 0);
    const std::string again = find(kLocalDomain, 1970564464u, kCreateFolder);
    EXPECT_NE(again, got);
    EXPECT_EQ(again.rfind(planted + ".", 0), 0u) << again;
  }
}

// A set-uid program trusts nothing of its caller's environment: with XDG_CONFIG_HOME and HOME
// pointing at a folder the caller chose, the copy of this program that is set-uid to another
// user finds its preferences folder elsewhere (the password database's home of that user), while
// the same copy without the set-uid bit takes the caller's folder.
TEST_F(FoldersTest, SetUidProcessIgnoresTheCallersEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "making a copy set-uid to another user needs root";
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("evil").c_str(), 0755), 0);
  const std::string probe = path("probe");
  {
    FILE *in = fopen("/proc/self/exe", "rb"), *out = fopen(probe.c_str(), "wb");
    ASSERT_TRUE(in && out);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) ASSERT_EQ(fwrite(buf, 1, n, out), n);
    fclose(in);
    fclose(out);
  }
  ASSERT_EQ(chown(probe.c_str(), 65534, 65534), 0);
  auto run = [&](mode_t mode) {
    EXPECT_EQ(chmod(probe.c_str(), mode), 0);
    const std::string evil = "'" + path("evil") + "'";
    FILE *p =
        popen(("QK_FOLDERS_PROBE=1 XDG_CONFIG_HOME=" + evil + " HOME=" + evil + " '" + probe + "'")
                  .c_str(),
              "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
  };
  const std::string plain = run(0755);
  EXPECT_EQ(plain, "secure=0 err=0 folder=" + path("evil") + "\n");
  const std::string setUid = run(04755);
  if (setUid.rfind("secure=0", 0) == 0) GTEST_SKIP() << "set-uid bits are ignored here (nosuid)";
  EXPECT_EQ(setUid.rfind("secure=1 ", 0), 0u) << setUid;
  EXPECT_EQ(setUid.find(path("evil")), std::string::npos) << setUid;
}

// The name becoming free again (its holder removes it) does not move the process to another
// folder: it keeps its stand-in.
TEST_F(FoldersTest, StandInStaysWhenTheNameIsFreedAgain) {
  const std::string planted = path("taken");
  ASSERT_EQ(symlink("/nonexistent/x", planted.c_str()), 0);
  ASSERT_EQ(QKPlatformSetFolder(kLocalDomain, 1970564464u, planted.c_str()), noErr);
  const std::string got = find(kLocalDomain, 1970564464u, kCreateFolder);
  ASSERT_EQ(got.rfind(planted + ".", 0), 0u) << got;
  ASSERT_EQ(unlink(planted.c_str()), 0);
  EXPECT_EQ(find(kLocalDomain, 1970564464u, kCreateFolder), got);
  EXPECT_EQ(find(kLocalDomain, 1970564464u, kDontCreateFolder), got);
  struct stat st;
  EXPECT_NE(lstat(planted.c_str(), &st), 0) << "the freed name is not taken by the process";
}

}  // namespace

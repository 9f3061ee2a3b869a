// The registry's lifecycle and persistence (creation, loading, atomic saves, the corrupted-file
// path, reference counts, closing) and its value interface with every error code and text,
// checked inside a temporary folder, against Python's plistlib and the openssl command, and
// under SIGKILL.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFDate.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/CFPropertyList.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/platform/Folders.h>
#include <qkcore/registry/QKRegistry.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cf_helpers/qk_folder_chain.h"
#include "common/scoped_temp_dir.h"
#include "common/wait_until.h"
#include "platform/plist/CFPropertyListInternal.h"
#include "registry/qk_registry_file.h"
#include "registry/qk_registry_handle.h"

namespace {

CFStringRef cf(const std::string &s) {
  return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}

// One reference, released at the end of the scope.
struct Ref {
  CFTypeRef p;
  explicit Ref(CFTypeRef q = nullptr) : p(q) {}
  ~Ref() {
    if (p) CFRelease(p);
  }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  CFStringRef str() const { return (CFStringRef)p; }
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> listFolder(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string textOf(CFStringRef s) {
  char *b = getUTF8Str(s);
  std::string out = b ? b : "";
  qkFree(b);
  return out;
}

// The key the callbacks hand out; tests set it.
std::string gKey = "first key";
void *keyCallback(uint32_t *len, void *) {
  *len = (uint32_t)gKey.size();
  return &gKey[0];
}
void *noKeyCallback(uint32_t *len, void *) {
  *len = 0;
  return nullptr;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    path_ = dir_ + "/settings/app.plist";
    lastErrorCode = 0;
    gKey = "first key";
    qkRegistryFileSyscalls = kQKRegistryFileSyscallsDefault;
  }
  void TearDown() override {
    qkRegistryFileSyscalls = kQKRegistryFileSyscallsDefault;
    QKPlatformResetFolders();
  }

  QKRegistry *open(QKRegistryKeyCallback cb = nullptr, const std::string &path = "") {
    Ref p(cf(path.empty() ? path_ : path));
    return qkRegistryCreateWithAbsolutePath(p.str(), cb);
  }

  static bool setInt(QKRegistry *r, const char *path, int v) {
    Ref p(cf(path));
    return qkRegistrySetIntValue(r, p.str(), v);
  }
  static int getInt(QKRegistry *r, const char *path) {
    Ref p(cf(path));
    return qkRegistryCopyIntValue(r, p.str());
  }

  qktest::ScopedTempDir tmp_{"registry_test"};
  std::string dir_, path_;
};

// ---- Lifecycle ----

TEST_F(Registry, NewRegistryWritesNothingUntilChangedAndSavesAsXML) {
  QKRegistry *reg = open();
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(lastErrorCode, 0);
  EXPECT_TRUE(exists(dir_ + "/settings"));  // the folder is made at creation
  EXPECT_FALSE(exists(path_));
  EXPECT_EQ(qkRegistrySynchronize(reg), 0);  // clean: nothing is written
  EXPECT_FALSE(exists(path_));
  // ... and no code changes: a failed add leaves the handle clean and its code in place.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qkRegistryAddValue(reg, CFSTR("k"), nullptr));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(qkRegistrySynchronize(reg), 0);
  EXPECT_EQ(qkRegistryError(reg), 10);
  EXPECT_EQ(lastErrorCode, 10);
  EXPECT_FALSE(exists(path_));

  EXPECT_TRUE(setInt(reg, "window/size/width", 640));
  EXPECT_EQ(qkRegistrySynchronize(reg), 0);
  std::string first = slurp(path_);
  EXPECT_NE(first.find("<key>width</key>\n\t\t\t<integer>640</integer>"), std::string::npos)
      << first;
  EXPECT_EQ(modeOf(path_), 0644u);  // a shared place: readable, writable by its owner only
  // The file is exactly the XML of the tree.
  Ref root(qkRegistryCopyValue(reg, CFSTR("/")));
  Ref xml(CFPropertyListCreateXMLData(nullptr, root.p));
  EXPECT_EQ(first, std::string((const char *)CFDataGetBytePtr((CFDataRef)xml.p),
                               (size_t)CFDataGetLength((CFDataRef)xml.p)));

  // Clean again: a save writes nothing, even when the file went away meanwhile.
  unlink(path_.c_str());
  EXPECT_EQ(qkRegistrySynchronize(reg), 0);
  EXPECT_FALSE(exists(path_));
  EXPECT_EQ(qkRegistryClose(reg), 0);
  EXPECT_FALSE(exists(path_));
}

TEST_F(Registry, ReopenGivesBackTheTreeWithTheGettersOfEachType) {
  QKRegistry *reg = open();
  ASSERT_NE(reg, nullptr);
  Ref a(cf("text")), b(cf("flags/on")), c(cf("n/int")), d(cf("n/double")), e(cf("list"));
  EXPECT_TRUE(qkRegistrySetCStrValue(reg, a.str(),
                                     "Gr\xC3\xBC\xC3\x9F"
                                     "e <&> \"x\""));
  EXPECT_TRUE(qkRegistrySetBoolValue(reg, b.str(), 1));
  EXPECT_TRUE(qkRegistrySetIntValue(reg, c.str(), -2147483647 - 1));
  EXPECT_TRUE(qkRegistrySetDoubleValue(reg, d.str(), 0.1));
  const void *items[] = {CFSTR("x"), CFSTR("y")};
  Ref arr(CFArrayCreate(nullptr, items, 2, &kCFTypeArrayCallBacks));
  EXPECT_TRUE(qkRegistrySetArrayValue(reg, e.str(), (CFArrayRef)arr.p));
  EXPECT_EQ(qkRegistryClose(reg), 0);

  reg = open();
  ASSERT_NE(reg, nullptr);
  Ref s(qkRegistryCopyValue(reg, a.str()));
  EXPECT_EQ(textOf(s.str()),
            "Gr\xC3\xBC\xC3\x9F"
            "e <&> \"x\"");  // non-ASCII kept exactly
  char *ascii = qkRegistryCopyCStrValue(reg, a.str());
  EXPECT_STREQ(ascii, "Gr??e <&> \"x\"");  // the ASCII form of the string getter
  qkFree(ascii);
  EXPECT_EQ(qkRegistryCopyBoolValue(reg, b.str()), 1);
  EXPECT_EQ(qkRegistryCopyIntValue(reg, c.str()), -2147483647 - 1);
  EXPECT_EQ(qkRegistryCopyDoubleValue(reg, d.str()), 0.1);
  Ref back(qkRegistryArrayValue(reg, e.str()));
  ASSERT_NE(back.p, nullptr);
  EXPECT_TRUE(CFEqual(back.p, arr.p));
  EXPECT_EQ(qkRegistryClose(reg), 0);
}

TEST_F(Registry, RetainTwiceThenCloseThreeTimesSavingEachTime) {
  QKRegistry *reg = open();
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(qkRegistryRetain(reg), reg);
  EXPECT_EQ(qkRegistryRetain(reg), reg);
  EXPECT_EQ(qkRegistryRetain(nullptr), nullptr);
  for (int i = 1; i <= 3; i++) {
    ASSERT_TRUE(setInt(reg, "count", i));
    int rc = qkRegistryClose(reg);
    EXPECT_EQ(rc, i < 3 ? 8 : 0);
    EXPECT_EQ(lastErrorCode, i < 3 ? 8 : 0);
    if (i < 3) {
      EXPECT_EQ(qkRegistryError(reg), 8);
      Ref t(qkRegistryErrorStr(reg));
      EXPECT_EQ(textOf(t.str()), "Registry released");
    }
    // Every close saved first.
    EXPECT_NE(slurp(path_).find("<integer>" + std::to_string(i) + "</integer>"), std::string::npos);
  }
}

TEST_F(Registry, CloseOfNullAndTheStandardFolderTable) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(qkRegistryClose(nullptr), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Core error: Invalid registry. In "
                                                        "registry/QKRegistry, line "),
            std::string::npos);
  EXPECT_EQ(lastErrorCode, 1);
  EXPECT_EQ(qkRegistryError(nullptr), 1);
  Ref t(qkRegistryErrorStr(nullptr));
  EXPECT_EQ(textOf(t.str()), "Invalid registry");
  qkRegistryDump(nullptr);  // nothing for NULL

  // A registry in a standard folder: the folder table points at the test's own root.
  ASSERT_EQ(QKPlatformSetFolder(kUserDomain, kPreferencesFolderType, (dir_ + "/prefs").c_str()),
            noErr);
  EXPECT_FALSE(qkRegistryIsExistsEx(kUserDomain, kPreferencesFolderType, CFSTR("vendor"),
                                    CFSTR("std.plist")));
  EXPECT_TRUE(exists(dir_ + "/prefs/vendor"));  // the existence test made the folder
  QKRegistry *reg = qkRegistryCreate(kUserDomain, kPreferencesFolderType, CFSTR("vendor"),
                                     CFSTR("std.plist"), nullptr);
  ASSERT_NE(reg, nullptr);
  EXPECT_TRUE(setInt(reg, "k", 1));
  EXPECT_EQ(qkRegistryClose(reg), 0);
  EXPECT_TRUE(exists(dir_ + "/prefs/vendor/std.plist"));
  EXPECT_TRUE(qkRegistryIsExistsEx(kUserDomain, kPreferencesFolderType, CFSTR("vendor"),
                                   CFSTR("std.plist")));

  // Missing arguments: code 2 and the reports.
  testing::internal::CaptureStderr();
  EXPECT_EQ(qkRegistryCreate(kUserDomain, kPreferencesFolderType, nullptr, CFSTR("x"), nullptr),
            nullptr);
  EXPECT_EQ(lastErrorCode, 2);
  EXPECT_EQ(qkRegistryCreateWithAbsolutePath(nullptr, nullptr), nullptr);
  EXPECT_EQ(qkRegistryCreateWithURL(nullptr, nullptr), nullptr);
  EXPECT_FALSE(qkRegistryIsExists(nullptr));
  EXPECT_FALSE(qkRegistryURLIsExists(nullptr));
  EXPECT_EQ(lastErrorCode, 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Invalid parameters for subFolder or registryName"), std::string::npos);
  EXPECT_NE(err.find("Core error: Invalid registry path."), std::string::npos);
  // An unknown domain: the folder lookup's own line, ending in two line feeds.
  testing::internal::CaptureStderr();
  EXPECT_EQ(qkRegistryCreate(1234, kPreferencesFolderType, CFSTR("a"), CFSTR("b"), nullptr),
            nullptr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(". FSFindFolder error: -35\n\n"), std::string::npos) << err;
  EXPECT_EQ(lastErrorCode, 2);
}

TEST_F(Registry, ExistenceTestMakesMissingFolders) {
  std::string deep = dir_ + "/a/b/c/reg.plist";
  Ref p(cf(deep));
  EXPECT_FALSE(qkRegistryIsExists(p.str()));
  EXPECT_TRUE(exists(dir_ + "/a/b/c"));
  // An existence test is a read: it changes no mode, neither widening nor narrowing.
  for (mode_t mode : {0600u, 0640u, 0666u}) {
    spit(deep, "x");
    chmod(deep.c_str(), mode);
    EXPECT_TRUE(qkRegistryIsExists(p.str()));
    EXPECT_EQ(modeOf(deep), mode);
  }
}

TEST_F(Registry, FolderThatCannotBeMadeKeepsTheHandleOpenAndModified) {
  const std::string path = dir_ + "/outer/settings/app.plist";
  QKRegistry *reg = open(nullptr, path);
  ASSERT_NE(reg, nullptr);
  ASSERT_TRUE(setInt(reg, "k", 5));
  // The folders go, and a plain file takes the outer one's name, so the registry's folder
  // cannot be made inside it.
  ASSERT_EQ(rmdir((dir_ + "/outer/settings").c_str()), 0);
  ASSERT_EQ(rmdir((dir_ + "/outer").c_str()), 0);
  spit(dir_ + "/outer", "in the way");
  testing::internal::CaptureStderr();
  EXPECT_EQ(qkRegistryClose(reg), 5);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error create sub folder: Error code="), std::string::npos) << err;
  EXPECT_NE(err.find("Core error: Registry path not valid. In registry/QKRegistry"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Error synchronize registry. Error code = 5\n"), std::string::npos) << err;
  EXPECT_EQ(lastErrorCode, 5);
  EXPECT_EQ(qkRegistryError(reg), 0);  // the handle's own code is not changed by code 5
  EXPECT_EQ(reg->modified, 1);
  EXPECT_EQ(reg->refCount, 1);
  // Creation in the same place fails the same way.
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(nullptr, path), nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(lastErrorCode, 5);
  // Once the way is clear, the same handle saves and closes.
  unlink((dir_ + "/outer").c_str());
  EXPECT_EQ(qkRegistryClose(reg), 0);
  QKRegistry *again = open(nullptr, path);
  EXPECT_EQ(getInt(again, "k"), 5);
  qkRegistryClose(again);
}

// ---- Damaged files ----

TEST_F(Registry, UnparseableFileIsMovedAsideAndTheRegistryStartsEmpty) {
  mkdir((dir_ + "/settings").c_str(), 0700);
  const std::string junk = "\x01\x02 not a property list \xff";
  struct Case {
    std::string content;
    const char *formatLine;  // the parser's description, when there is one
  } cases[] = {
      {junk, "Registry format error. XML error on line 1"},
      {"<plist version=\"1.0\"><string>not a dictionary</string></plist>", nullptr},
      {"<plist version=\"1.0\"><dict><key>a</key></dict></plist>", "<key> without a value"},
  };
  int n = 0;
  for (const Case &c : cases) {
    spit(path_, c.content);
    testing::internal::CaptureStderr();
    QKRegistry *reg = open();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(reg, nullptr) << err;
    EXPECT_EQ(lastErrorCode, 0);
    EXPECT_NE(err.find("Core error: Delete corrupted registry. In registry/QKRegistry, line "),
              std::string::npos)
        << err;
    if (c.formatLine) {
      EXPECT_NE(err.find(c.formatLine), std::string::npos) << err;
      EXPECT_NE(err.find("file://" + dir_), std::string::npos) << err;  // the file's URL
    }
    Ref root(qkRegistryCopyValue(reg, CFSTR("/")));
    EXPECT_EQ(CFDictionaryGetCount((CFDictionaryRef)root.p), 0);
    EXPECT_FALSE(exists(path_));
    // Nothing of the old file is lost: the first goes to .corrupt, later ones get a stamp.
    std::vector<std::string> names = listFolder(dir_ + "/settings");
    ASSERT_EQ(names.size(), (size_t)++n);
    std::string aside = dir_ + "/settings/" + (n == 1 ? "app.plist.corrupt" : names[(size_t)n - 1]);
    EXPECT_EQ(names[0], "app.plist.corrupt");
    EXPECT_EQ(aside.rfind(path_ + ".corrupt", 0), 0u) << aside;
    EXPECT_EQ(slurp(aside), c.content);
    EXPECT_NE(err.find("Corrupted registry kept as " + aside), std::string::npos) << err;
    EXPECT_EQ(qkRegistryClose(reg), 0);
    EXPECT_FALSE(exists(path_));  // still nothing to save
  }
}

TEST_F(Registry, FileThatCannotBeReadIsNeitherMovedNorReplaced) {
  // A folder where the file should be: reading fails, which says nothing about content.
  ASSERT_EQ(mkdir((dir_ + "/settings").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lastErrorCode, 3);
  EXPECT_NE(err.find("Registry format error. "), std::string::npos) << err;
  EXPECT_EQ(err.find("Delete corrupted registry"), std::string::npos) << err;
  EXPECT_EQ(listFolder(dir_ + "/settings"), std::vector<std::string>{"app.plist"});
}

TEST_F(Registry, LoadingDirectlyReportsFormatError) {
  mkdir((dir_ + "/settings").c_str(), 0700);
  spit(path_, "<dict><key>x</key>");
  Ref p(cf(path_));
  Ref url(CFURLCreateWithFileSystemPath(nullptr, p.str(), kCFURLPOSIXPathStyle, false));
  testing::internal::CaptureStderr();
  EXPECT_EQ(qkRegistryCreateWithAlreadyExistingURL((CFURLRef)url.p, nullptr), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lastErrorCode, 3);
  EXPECT_NE(err.find("Core error: In registry/QKRegistry, line "), std::string::npos) << err;
  EXPECT_NE(err.find(". Registry format error. XML error on line 1: "), std::string::npos) << err;
  Ref t(qkRegistryErrorStr(nullptr));
  EXPECT_EQ(textOf(t.str()), "Format error");
  EXPECT_TRUE(exists(path_));  // loading alone never moves the file
}

// ---- Atomic saves ----

// Fails the chosen call of the file writer; counts calls so the Nth can fail.
struct Fault {
  static std::string which;
  static int failOn, calls, err;
  static bool hit(const char *name) {
    if (which != name) return false;
    return ++calls == failOn;
  }
  static int open(const char *p, int f, mode_t m) {
    if ((f & O_CREAT) && hit("open")) return errno = err, -1;
    return kQKRegistryFileSyscallsDefault.open(p, f, m);
  }
  static ssize_t write(int fd, const void *b, size_t n) {
    if (hit("write")) return errno = err, -1;
    // Short writes: at most 1,000 bytes a call, so a save takes many.
    return kQKRegistryFileSyscallsDefault.write(fd, b, n > 1000 ? 1000 : n);
  }
  static int fsync(int fd) {
    if (hit("fsync")) return errno = err, -1;
    return kQKRegistryFileSyscallsDefault.fsync(fd);
  }
  static int fchmod(int fd, mode_t m) {
    if (hit("fchmod")) return errno = err, -1;
    return kQKRegistryFileSyscallsDefault.fchmod(fd, m);
  }
  static int rename(const char *a, const char *b) {
    if (hit("rename")) return errno = err, -1;
    return kQKRegistryFileSyscallsDefault.rename(a, b);
  }
};
std::string Fault::which;
int Fault::failOn, Fault::calls, Fault::err;

// Plain and encrypted alike: the report line of the failure and its reason (an encrypted save
// on a full disk used to print no reason).
TEST_F(Registry, FailedSaveLeavesThePreviousFileAndTheHandleModified) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    unlink(path_.c_str());
    QKRegistry *reg = open(encrypted ? keyCallback : nullptr);
    ASSERT_NE(reg, nullptr);
    Ref big(cf(std::string(5000, 'x')));
    ASSERT_TRUE(qkRegistrySetValue(reg, CFSTR("blob"), big.p));
    ASSERT_TRUE(setInt(reg, "version", 1));
    ASSERT_EQ(qkRegistrySynchronize(reg), 0);
    const std::string previous = slurp(path_);

    struct Case {
      const char *call;
      int nth, err, code;
      const char *reason;
    } cases[] = {
        {"open", 1, EACCES, 7, "cannot be created: Permission denied"},
        {"write", 1, ENOSPC, 6, "Error write registry to stream. No space left on device"},
        {"write", 4, ENOSPC, 6, "Error write registry to stream. No space left on device"},
        {"write", 1, EIO, 6, "Error write registry to stream. Input/output error"},
        {"fsync", 1, EIO, 6, "Error write registry to stream. Input/output error"},
        {"fchmod", 1, EPERM, 6, "Error write registry to stream. Operation not permitted"},
        {"rename", 1, EXDEV, 6, "Error write registry to stream. Invalid cross-device link"},
    };
    QKRegistryFileSyscalls faulty = kQKRegistryFileSyscallsDefault;
    faulty.open = Fault::open;
    faulty.write = Fault::write;
    faulty.fsync = Fault::fsync;
    faulty.fchmod = Fault::fchmod;
    faulty.rename = Fault::rename;
    int version = 1;
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.nth));
      Fault::which = c.call;
      Fault::failOn = c.nth;
      Fault::calls = 0;
      Fault::err = c.err;
      ASSERT_TRUE(setInt(reg, "version", ++version));
      qkRegistryFileSyscalls = faulty;
      testing::internal::CaptureStderr();
      int rc = qkRegistrySynchronize(reg);
      std::string err = testing::internal::GetCapturedStderr();
      qkRegistryFileSyscalls = kQKRegistryFileSyscallsDefault;
      EXPECT_EQ(rc, c.code);
      EXPECT_EQ(qkRegistryError(reg), c.code);
      EXPECT_EQ(lastErrorCode, c.code);
      const char *line = c.code == 7 ? (encrypted ? "Core error: Error create secure write stream "
                                                    "with file."
                                                  : "Core error: Error create write stream with "
                                                    "file.")
                                     : (encrypted ? "Core error: Error create advanced write "
                                                    "stream with file."
                                                  : "Core error: In ");
      EXPECT_NE(err.find(line), std::string::npos) << err;
      EXPECT_NE(err.find(c.reason), std::string::npos) << err;
      EXPECT_EQ(reg->modified, 1);
      EXPECT_EQ(slurp(path_), previous);  // old file intact
      EXPECT_EQ(listFolder(dir_ + "/settings"), std::vector<std::string>{"app.plist"});  // no temp
    }
    // The same handle saves once the disk behaves, with the latest tree.
    EXPECT_EQ(qkRegistrySynchronize(reg), 0);
    EXPECT_EQ(reg->modified, 0);
    EXPECT_EQ(qkRegistryClose(reg), 0);
    QKRegistry *again = open(encrypted ? keyCallback : nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(getInt(again, "version"), version);
    qkRegistryClose(again);
  }
}

TEST_F(Registry, TreeThatXMLCannotCarryIsNotWritten) {
  QKRegistry *reg = open();
  ASSERT_TRUE(setInt(reg, "good", 1));
  ASSERT_EQ(qkRegistrySynchronize(reg), 0);
  const std::string previous = slurp(path_);
  Ref bad(cf("bell\x07"));
  ASSERT_TRUE(qkRegistrySetValue(reg, CFSTR("bad"), bad.p));
  testing::internal::CaptureStderr();
  EXPECT_EQ(qkRegistrySynchronize(reg), 6);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error write registry to stream. string holds a character XML cannot carry"),
            std::string::npos)
      << err;
  EXPECT_EQ(slurp(path_), previous);
  ASSERT_TRUE(qkRegistryRemoveKey(reg, CFSTR("bad")));
  EXPECT_EQ(qkRegistryClose(reg), 0);
}

// A child saves in a loop and reports each save that returned 0; it is killed at random
// moments. After every kill the file reads, and holds the last reported tree or the next one.
TEST_F(Registry, SigkillDuringSavesLeavesTheLastOrTheNextTree) {
  std::mt19937 rng(12345);
  Ref payload(cf(std::string(20000, 'p')));  // a file of some size, so kills land mid-write
  int known = 0;  // the counter the file held after the previous round (0: no file yet)
  const int kRounds = 30;
  for (int round = 0; round < kRounds; round++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      QKRegistry *reg = open();
      if (!reg) _exit(3);
      int start = getInt(reg, "counter");
      qkRegistrySetValue(reg, CFSTR("payload"), payload.p);
      for (int i = start + 1;; i++) {
        setInt(reg, "counter", i);
        setInt(reg, "copy/counter", i);
        if (qkRegistrySynchronize(reg) != 0) _exit(4);
        if (::write(fds[1], &i, sizeof i) != (ssize_t)sizeof i) _exit(5);
      }
    }
    close(fds[1]);
    usleep(2000 + rng() % 20000);
    // The last kill comes only after a reported save, so the run shows that the saver
    // progresses in this setup (on a slow machine every random kill may land before a save).
    if (round == kRounds - 1) {
      EXPECT_TRUE(qktest::waitReadable(fds[0])) << "no save reported";
    }
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st)) << "child ended by itself: " << st;
    // The last save that returned 0: the last one reported, or the file of the round before.
    int last = known, v;
    while (read(fds[0], &v, sizeof v) == (ssize_t)sizeof v) last = v;
    close(fds[0]);
    if (!exists(path_)) {
      ASSERT_EQ(known, 0) << "the file went away";
      continue;  // killed before its first save
    }
    Ref p(cf(path_));
    Ref url(CFURLCreateWithFileSystemPath(nullptr, p.str(), kCFURLPOSIXPathStyle, false));
    CFMutableDictionaryRef root = qkRegistryCreateWithAlreadyExistingURL((CFURLRef)url.p, nullptr);
    ASSERT_NE(root, nullptr) << "round " << round << ": the file does not load";
    CFRelease(root);
    QKRegistry *reg = open();
    int counter = getInt(reg, "counter");
    EXPECT_EQ(getInt(reg, "copy/counter"), counter);
    EXPECT_TRUE(counter == last || counter == last + 1)
        << "round " << round << ": file holds " << counter << ", last save " << last;
    qkRegistryClose(reg);
    known = counter;
    // Only the temporary file of the killed save may be left, never under the registry's name.
    for (const std::string &n : listFolder(dir_ + "/settings"))
      EXPECT_TRUE(n == "app.plist" || n.rfind(".app.plist.tmp-", 0) == 0) << n;
  }
  EXPECT_GT(known, 0);
}

// ---- Values and errors ----

TEST_F(Registry, AddSetCopyContainsRemove) {
  QKRegistry *reg = open();
  ASSERT_NE(reg, nullptr);
  Ref one(cf("one")), two(cf("two"));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(qkRegistryAddValue(reg, CFSTR("a/b/c"), one.p));
  EXPECT_EQ(qkRegistryError(reg), 0);
  EXPECT_FALSE(qkRegistryAddValue(reg, CFSTR("a/b/c"), two.p));
  EXPECT_EQ(qkRegistryError(reg), 12);
  EXPECT_EQ(lastErrorCode, 12);
  Ref v(qkRegistryCopyValue(reg, CFSTR("/a//b/c")));
  EXPECT_TRUE(CFEqual(v.p, one.p));                             // the add left the value
  EXPECT_FALSE(qkRegistryAddValue(reg, CFSTR("a/b/"), two.p));  // a/b itself counts
  EXPECT_EQ(qkRegistryError(reg), 12);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Core error: Value already exists. In registry/QKRegistry"),
            std::string::npos);

  EXPECT_TRUE(qkRegistrySetValue(reg, CFSTR("a/b/c"), two.p));
  Ref v2(qkRegistryCopyValue(reg, CFSTR("a/b/c")));
  EXPECT_EQ(v2.p, two.p);                                      // stored by reference, not copied
  EXPECT_TRUE(qkRegistrySetValue(reg, CFSTR("a/b/"), one.p));  // replaces the dictionary a/b
  Ref v3(qkRegistryCopyValue(reg, CFSTR("a/b")));
  EXPECT_TRUE(CFEqual(v3.p, one.p));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qkRegistrySetValue(reg, CFSTR("a/b//"), one.p));
  EXPECT_EQ(qkRegistryError(reg), 13);
  EXPECT_FALSE(qkRegistrySetValue(reg, CFSTR("a/b/deeper"), one.p));  // a/b is a string now
  EXPECT_EQ(qkRegistryError(reg), 13);
  Ref fatal(qkRegistryErrorStr(reg));
  EXPECT_EQ(textOf(fatal.str()), "Fatal error");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Core error: Registry fatal error. Error set node of tree. In "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("tree.. In "), std::string::npos) << err;
  // The add's text ends in a full stop, which the report does not double.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qkRegistryAddValue(reg, CFSTR("a/b/deeper"), one.p));
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(qkRegistryError(reg), 13);
  EXPECT_EQ(lastErrorCode, 13);
  EXPECT_NE(err.find("Core error: Registry fatal error. Error set node of tree. In "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("tree.. In "), std::string::npos) << err;

  EXPECT_TRUE(qkRegistryContainsKey(reg, CFSTR("a/b")));
  EXPECT_FALSE(qkRegistryContainsKey(reg, CFSTR("a/x")));
  // A missing key: NULL and the code of the previous operation stays.
  EXPECT_EQ(qkRegistryCopyValue(reg, CFSTR("nothing/here")), nullptr);
  EXPECT_EQ(qkRegistryError(reg), 13);

  ASSERT_EQ(qkRegistrySynchronize(reg), 0);
  EXPECT_EQ(reg->modified, 0);
  // Removing a missing key under an existing parent is true and marks the handle modified.
  EXPECT_TRUE(qkRegistryRemoveKey(reg, CFSTR("a/missing")));
  EXPECT_EQ(reg->modified, 1);
  EXPECT_FALSE(qkRegistryRemoveKey(reg, CFSTR("no/such/parent")));
  EXPECT_TRUE(qkRegistryRemoveKey(reg, CFSTR("a/b")));
  EXPECT_FALSE(qkRegistryContainsKey(reg, CFSTR("a/b")));
  EXPECT_EQ(qkRegistryClose(reg), 0);
}

TEST_F(Registry, RemovingAMissingKeyMakesTheNextCloseRewriteTheFile) {
  QKRegistry *reg = open();
  ASSERT_NE(reg, nullptr);
  ASSERT_TRUE(setInt(reg, "p/k", 1));
  ASSERT_EQ(qkRegistrySynchronize(reg), 0);
  ASSERT_EQ(unlink(path_.c_str()), 0);
  EXPECT_TRUE(qkRegistryRemoveKey(reg, CFSTR("p/missing")));
  EXPECT_EQ(qkRegistryClose(reg), 0);
  reg = open();  // the close wrote the whole tree again
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(getInt(reg, "p/k"), 1);
  qkRegistryClose(reg);
}

TEST_F(Registry, DumpPrintsTheWholeTreeOnStandardError) {
  QKRegistry *reg = open();
  ASSERT_NE(reg, nullptr);
  ASSERT_TRUE(setInt(reg, "outer/inner/leaf", 42));
  ASSERT_TRUE(qkRegistrySetCStrValue(reg, CFSTR("name"), "dumped"));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  qkRegistryDump(reg);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  Ref root(qkRegistryCopyValue(reg, CFSTR("/")));
  Ref description(CFCopyDescription(root.p));
  EXPECT_EQ(err, textOf(description.str()) + "\n");  // the platform's description, as CFShow
  for (const char *part : {"outer", "inner", "leaf", "42", "dumped"})
    EXPECT_NE(err.find(part), std::string::npos) << part << " in " << err;
  qkRegistryClose(reg);
}

TEST_F(Registry, ArgumentChecksComeInOrderValueThenKeyPath) {
  QKRegistry *reg = open();
  ASSERT_NE(reg, nullptr);
  Ref ok(cf("v")), empty(cf(""));
  const void *bad[] = {kCFBooleanTrue};
  Ref boolArray(CFArrayCreate(nullptr, bad, 1, &kCFTypeArrayCallBacks));
  struct Case {
    CFTypeRef value;
    CFStringRef path;
    int code;
    const char *report, *text;
  } cases[] = {
      {nullptr, empty.str(), 10, "Core error: Invalid value. In", "Invalid value"},
      {kCFBooleanTrue, nullptr, 9, "Core error: Invalid value type. In", "Invalid value type"},
      {boolArray.p, CFSTR("k"), 9, "Core error: Invalid value type. In", "Invalid value type"},
      {ok.p, empty.str(), 11, "Core error: Invalid registry key path. In", "Invalid key path"},
      {ok.p, nullptr, 11, "Core error: Invalid registry key path. In", "Invalid key path"},
  };
  for (const Case &c : cases) {
    for (bool add : {false, true}) {
      testing::internal::CaptureStderr();
      EXPECT_FALSE(add ? qkRegistryAddValue(reg, c.path, c.value)
                       : qkRegistrySetValue(reg, c.path, c.value));
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(qkRegistryError(reg), c.code);
      EXPECT_EQ(lastErrorCode, c.code);
      // Only the first failing check reports.
      EXPECT_EQ(err.find("Core error: "), err.rfind("Core error: ")) << err;
      EXPECT_NE(err.find(c.report), std::string::npos) << err;
      Ref t(qkRegistryErrorStr(reg));
      EXPECT_EQ(textOf(t.str()), c.text);
    }
  }
  EXPECT_EQ(reg->modified, 0);
  // Text that is not UTF-8 gives no string: the set fails as for a NULL value.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qkRegistrySetCStrValue(reg, CFSTR("k"), "\xff\xfe"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(qkRegistryError(reg), 10);
  // Reads with a bad key path: 11, NULL / false / 0, and exactly one report each.
  struct Read {
    const char *what;
    bool (*fails)(QKRegistry *, CFStringRef);  // true when the result is NULL / false / 0
  } reads[] = {
      {"copy", [](QKRegistry *r, CFStringRef p) { return qkRegistryCopyValue(r, p) == nullptr; }},
      {"contains", [](QKRegistry *r, CFStringRef p) { return !qkRegistryContainsKey(r, p); }},
      {"remove", [](QKRegistry *r, CFStringRef p) { return !qkRegistryRemoveKey(r, p); }},
      {"cstr", [](QKRegistry *r, CFStringRef p) { return !qkRegistryCopyCStrValue(r, p); }},
      {"bool", [](QKRegistry *r, CFStringRef p) { return qkRegistryCopyBoolValue(r, p) == 0; }},
      {"int", [](QKRegistry *r, CFStringRef p) { return qkRegistryCopyIntValue(r, p) == 0; }},
      {"double",
       [](QKRegistry *r, CFStringRef p) { return qkRegistryCopyDoubleValue(r, p) == 0.0; }},
      {"array", [](QKRegistry *r, CFStringRef p) { return !qkRegistryArrayValue(r, p); }},
  };
  for (const Read &c : reads) {
    for (CFStringRef path : {(CFStringRef) nullptr, empty.str()}) {
      reg->errorCode = 0;
      lastErrorCode = 0;
      testing::internal::CaptureStderr();
      EXPECT_TRUE(c.fails(reg, path)) << c.what;
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(qkRegistryError(reg), 11) << c.what;
      EXPECT_EQ(lastErrorCode, 11) << c.what;
      EXPECT_NE(err.find("Core error: Invalid registry key path. In "), std::string::npos)
          << c.what;
      EXPECT_EQ(err.find("Core error: "), err.rfind("Core error: ")) << c.what << ": " << err;
    }
  }
  EXPECT_EQ(reg->modified, 0);
  qkRegistryClose(reg);
}

TEST_F(Registry, NumberShortcutsConvertOnlyExactly) {
  QKRegistry *reg = open();
  ASSERT_NE(reg, nullptr);
  int32_t i300 = 300, i7 = 7;
  double d15 = 1.5;
  int64_t big = 1LL << 40;
  Ref n300(CFNumberCreate(nullptr, kCFNumberSInt32Type, &i300)),
      n7(CFNumberCreate(nullptr, kCFNumberSInt32Type, &i7)),
      n15(CFNumberCreate(nullptr, kCFNumberFloat64Type, &d15)),
      nBig(CFNumberCreate(nullptr, kCFNumberSInt64Type, &big)), text(cf("7"));
  qkRegistrySetValue(reg, CFSTR("i300"), n300.p);
  qkRegistrySetValue(reg, CFSTR("i7"), n7.p);
  qkRegistrySetValue(reg, CFSTR("d15"), n15.p);
  qkRegistrySetValue(reg, CFSTR("big"), nBig.p);
  qkRegistrySetValue(reg, CFSTR("text"), text.p);
  for (bool reload : {false, true}) {
    if (reload) {
      ASSERT_EQ(qkRegistryClose(reg), 0);
      reg = open();  // the numbers now come back from <integer> and <real>
      ASSERT_NE(reg, nullptr);
    }
    EXPECT_EQ(qkRegistryCopyBoolValue(reg, CFSTR("i300")), 0);  // out of the 8-bit range
    EXPECT_EQ(qkRegistryCopyBoolValue(reg, CFSTR("i7")), 7);
    EXPECT_EQ(qkRegistryCopyIntValue(reg, CFSTR("d15")), 0);  // a fraction
    EXPECT_EQ(qkRegistryCopyDoubleValue(reg, CFSTR("i7")), 7.0);
    EXPECT_EQ(qkRegistryCopyDoubleValue(reg, CFSTR("d15")), 1.5);
    EXPECT_EQ(qkRegistryCopyIntValue(reg, CFSTR("big")), 0);   // beyond 32 bits
    EXPECT_EQ(qkRegistryCopyIntValue(reg, CFSTR("text")), 0);  // not a number
    EXPECT_EQ(qkRegistryCopyIntValue(reg, CFSTR("missing")), 0);
    EXPECT_EQ(qkRegistryCopyDoubleValue(reg, CFSTR("missing")), 0.0);
    EXPECT_EQ(qkRegistryCopyCStrValue(reg, CFSTR("i7")), nullptr);  // a number is no string
  }
  qkRegistryClose(reg);
}

TEST_F(Registry, EveryCodeHasItsText) {
  const char *texts[] = {"Undefined fatal error", "Invalid registry",
                         "Invalid path",          "Format error",
                         "Create error",          "Path not valid",
                         "Write stream error",    "Create stream error",
                         "Registry released",     "Invalid value type",
                         "Invalid value",         "Invalid key path",
                         "Value already exists",  "Fatal error",
                         "Stream not ready",      "Error read data from stream",
                         "Undefined fatal error", "Undefined fatal error"};
  int codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, -1};
  QKRegistry *reg = open();
  ASSERT_NE(reg, nullptr);
  for (size_t i = 0; i < sizeof codes / sizeof codes[0]; i++) {
    reg->errorCode = codes[i];
    lastErrorCode = codes[i];
    Ref a(qkRegistryErrorStr(reg)), b(qkRegistryErrorStr(nullptr));
    EXPECT_EQ(textOf(a.str()), texts[i]) << codes[i];
    EXPECT_EQ(textOf(b.str()), texts[i]) << codes[i];
  }
  // After a successful operation the code is 0: "Undefined fatal error".
  EXPECT_TRUE(setInt(reg, "k", 1));
  Ref t(qkRegistryErrorStr(reg));
  EXPECT_EQ(textOf(t.str()), "Undefined fatal error");
  qkRegistryClose(reg);
}

// ---- Peers ----

// ---- Bounds: whatever a save writes, a load reads ----

// The text bound and the memory bound, lowered so small trees reach them: a tree exactly at a
// bound saves and loads again; one unit above it fails at the save with 6, the previous file
// stays and the handle stays modified.
TEST_F(Registry, SaveAtTheReadersBoundsLoadsAgainAndAboveThemFails) {
  QKRegistry *reg = open();
  ASSERT_NE(reg, nullptr);
  ASSERT_TRUE(setInt(reg, "kept", 1));
  ASSERT_EQ(qkRegistrySynchronize(reg), 0);
  std::string lastGood = slurp(path_);
  qk_plist::Limits saved = qk_plist::limits();
  struct Bound {
    const char *name;
    size_t qk_plist::Limits::*field;
  } bounds[] = {{"text", &qk_plist::Limits::maxInputLength},
                {"memory", &qk_plist::Limits::maxObjectBytes}};
  for (const Bound &b : bounds) {
    Ref big(cf(std::string(3000, 'v')));
    ASSERT_TRUE(qkRegistrySetValue(reg, CFSTR("big"), big.p));
    // The tree's size by that bound: the least bound its check passes.
    Ref root(qkRegistryCopyValue(reg, CFSTR("/")));
    size_t lo = 1, hi = 1 << 20;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      qk_plist::limits().*b.field = mid;
      Ref xml(CFPropertyListCreateXMLData(nullptr, root.p));
      if (xml.p)
        hi = mid;
      else
        lo = mid + 1;
    }
    qk_plist::limits() = saved;
    for (size_t bound : {lo, lo - 1}) {
      SCOPED_TRACE(std::string(b.name) + " bound " + std::to_string(bound) + ", tree " +
                   std::to_string(lo));
      ASSERT_TRUE(qkRegistrySetValue(reg, CFSTR("big"), big.p));  // modified again
      qk_plist::limits().*b.field = bound;
      testing::internal::CaptureStderr();
      int rc = qkRegistrySynchronize(reg);
      std::string err = testing::internal::GetCapturedStderr();
      qk_plist::limits() = saved;
      QKRegistry *back = open();
      ASSERT_NE(back, nullptr) << err;
      Ref got(qkRegistryCopyValue(back, CFSTR("big")));
      EXPECT_EQ(qkRegistryClose(back), 0);
      if (bound == lo) {
        EXPECT_EQ(rc, 0) << err;
        EXPECT_TRUE(got.p && CFEqual(got.p, big.p));
        lastGood = slurp(path_);
      } else {
        EXPECT_EQ(rc, 6);
        EXPECT_NE(err.find("Error write registry to stream. property list "), std::string::npos)
            << err;
        EXPECT_EQ(reg->modified, 1);
        EXPECT_EQ(slurp(path_), lastGood);
      }
    }
    ASSERT_TRUE(qkRegistryRemoveKey(reg, CFSTR("big")));
    ASSERT_EQ(qkRegistrySynchronize(reg), 0);
  }
  EXPECT_EQ(qkRegistryClose(reg), 0);
}

std::string nestedPath(int components) {
  std::string p;
  for (int i = 0; i < components; i++) p += (i ? "/k" : "k") + std::to_string(i);
  return p;
}

// Key paths and nested values at the deepest a save writes, and one level more: the deepest
// save and load again, one more fails at the set with 6 and stores nothing.
TEST_F(Registry, SetsDeeperThanASaveWritesFailAtTheSet) {
  const int deepest =
      kQKPlatformPropertyListMaxDepth - 2;  // non-empty containers, the root included
  auto chain = [](int levels) {             // a dictionary nested `levels` deep, a string innermost
    CFTypeRef inner = CFSTR("leaf");
    CFRetain(inner);
    for (int i = 0; i < levels; i++) {
      CFMutableDictionaryRef d = CFDictionaryCreateMutable(
          nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
      CFDictionarySetValue(d, CFSTR("in"), inner);
      CFRelease(inner);
      inner = d;
    }
    return inner;
  };
  struct Case {
    int pathComponents, valueLevels;
    bool fits;
  } cases[] = {
      {deepest, 0, true},  {deepest + 1, 0, false},    {1, deepest - 1, true},
      {1, deepest, false}, {100, deepest - 100, true}, {100, deepest - 99, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.pathComponents) + " components, value " +
                 std::to_string(c.valueLevels) + " deep");
    unlink(path_.c_str());
    QKRegistry *reg = open();
    ASSERT_NE(reg, nullptr);
    Ref path(cf(nestedPath(c.pathComponents)));
    Ref value(chain(c.valueLevels));
    testing::internal::CaptureStderr();
    Boolean ok = qkRegistrySetValue(reg, path.str(), value.p);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok != 0, c.fits) << err;
    if (c.fits) {
      EXPECT_EQ(qkRegistryClose(reg), 0);
      QKRegistry *back = open();
      ASSERT_NE(back, nullptr);
      Ref got(qkRegistryCopyValue(back, path.str()));
      EXPECT_TRUE(got.p && CFEqual(got.p, value.p));
      EXPECT_EQ(qkRegistryClose(back), 0);
    } else {
      EXPECT_EQ(qkRegistryError(reg), 6);
      EXPECT_NE(err.find("Error write registry to stream. the value would nest the tree deeper"),
                std::string::npos)
          << err;
      Ref root(qkRegistryCopyValue(reg, CFSTR("/")));
      EXPECT_EQ(CFDictionaryGetCount((CFDictionaryRef)root.p), 0);  // no dictionary was made
      EXPECT_EQ(qkRegistryClose(reg), 0);
    }
    // Add refuses the same.
    unlink(path_.c_str());
    reg = open();
    testing::internal::CaptureStderr();
    EXPECT_EQ(qkRegistryAddValue(reg, path.str(), value.p) != 0, c.fits);
    testing::internal::GetCapturedStderr();
    reg->modified = 0;
    EXPECT_EQ(qkRegistryClose(reg), 0);
  }
}

TEST_F(Registry, ValueThatHoldsItsOwnPlaceIsRefused) {
  QKRegistry *reg = open();
  ASSERT_NE(reg, nullptr);
  ASSERT_TRUE(setInt(reg, "a/b/c", 1));
  Ref root(qkRegistryCopyValue(reg, CFSTR("/")));
  Ref a(qkRegistryCopyValue(reg, CFSTR("a")));
  Ref holder(CFArrayCreate(nullptr, &a.p, 1, &kCFTypeArrayCallBacks));
  struct Case {
    const char *path;
    CFTypeRef value;
  } cases[] = {{"a/b/self", root.p}, {"a/b/up", a.p}, {"x", root.p}, {"a/list", holder.p}};
  for (const Case &c : cases) {
    Ref p(cf(c.path));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(qkRegistrySetValue(reg, p.str(), c.value)) << c.path;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(qkRegistryError(reg), 6);
    EXPECT_NE(err.find("Error write registry to stream. the value holds a dictionary it would be "
                       "stored in"),
              std::string::npos)
        << err;
  }
  // The same dictionary elsewhere (not above itself) is fine.
  Ref b(qkRegistryCopyValue(reg, CFSTR("a/b")));
  EXPECT_TRUE(qkRegistrySetValue(reg, CFSTR("copy"), b.p));
  testing::internal::CaptureStderr();
  qkRegistryDump(reg);
  std::string dump = testing::internal::GetCapturedStderr();
  EXPECT_NE(dump.find("c = 1"), std::string::npos) << dump;
  EXPECT_EQ(qkRegistryClose(reg), 0);
}

// Values built by the caller out of arrays: nested far deeper than a thread's stack, or holding
// themselves. The type check walks them without recursion; the set refuses them whole.
TEST_F(Registry, DeepAndSelfHoldingArrayValuesAreRefusedWithoutRecursion) {
  QKRegistry *reg = open();
  ASSERT_NE(reg, nullptr);
  auto nest = [](int levels, CFTypeRef leaf) {  // [[[...[leaf]...]]]
    CFMutableArrayRef outer = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFMutableArrayRef node = outer;
    for (int i = 1; i < levels; i++) {
      CFMutableArrayRef inner = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
      CFArrayAppendValue(node, inner);
      CFRelease(inner);
      node = inner;
    }
    CFArrayAppendValue(node, leaf);
    return outer;
  };
  Ref deepString(nest(200000, CFSTR("leaf")));
  Ref deepBoolean(nest(200000, kCFBooleanTrue));
  CFMutableArrayRef cycle = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(cycle, CFSTR("x"));
  CFArrayAppendValue(cycle, cycle);  // holds itself (kept alive by the cycle: released below)
  struct Case {
    const char *name;
    CFTypeRef value;
    int code;
  } cases[] = {{"200,000 arrays deep", deepString.p, 6},
               {"200,000 arrays deep, a boolean innermost", deepBoolean.p, 9},
               {"an array that holds itself", cycle, 6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(qkRegistrySetValue(reg, CFSTR("list"), c.value));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(qkRegistryError(reg), c.code);
    Ref got(qkRegistryCopyValue(reg, CFSTR("list")));
    EXPECT_EQ(got.p, nullptr);
  }
  CFArrayRemoveValueAtIndex(cycle, 1);
  CFRelease(cycle);
  EXPECT_EQ(qkRegistryClose(reg), 0);
}

// A tree made deep through a mutable dictionary the registry handed out: dumping and removing
// it take no C stack per level.
TEST_F(Registry, DeepTreeIsDumpedAndRemovedWithoutRecursion) {
  QKRegistry *reg = open();
  ASSERT_NE(reg, nullptr);
  ASSERT_TRUE(setInt(reg, "deep/x", 1));
  CFTypeRef deep = qkRegistryCopyValue(reg, CFSTR("deep"));
  CFMutableDictionaryRef node = (CFMutableDictionaryRef)deep;
  CFRelease(deep);  // the tree keeps it
  for (int i = 0; i < 200000; i++) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(node, CFSTR("n"), d);
    CFRelease(d);
    node = d;
  }
  testing::internal::CaptureStderr();
  qkRegistryDump(reg);
  std::string dump = testing::internal::GetCapturedStderr();
  EXPECT_GT(dump.size(), 200000u * 10);
  EXPECT_EQ(dump.find("(contains itself)"), std::string::npos);
  // Saving it fails (too deep for a file) and keeps the handle modified.
  testing::internal::CaptureStderr();
  EXPECT_EQ(qkRegistrySynchronize(reg), 6);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(qkRegistryRemoveKey(reg, CFSTR("deep")));
  EXPECT_EQ(qkRegistryClose(reg), 0);
}

TEST_F(Registry, FileWhoseRootIsNotADictionaryIsAFormatError) {
  mkdir((dir_ + "/settings").c_str(), 0700);
  spit(path_, "<plist version=\"1.0\"><array><integer>1</integer></array></plist>");
  Ref p(cf(path_));
  Ref url(CFURLCreateWithFileSystemPath(nullptr, p.str(), kCFURLPOSIXPathStyle, false));
  testing::internal::CaptureStderr();
  EXPECT_EQ(qkRegistryCreateWithAlreadyExistingURL((CFURLRef)url.p, nullptr), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lastErrorCode, 3);
  EXPECT_NE(err.find(". Registry format error. the root of the property list is a CFArray, not a "
                     "dictionary: file://"),
            std::string::npos)
      << err;
}

class RegistryPeer : public Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    if (system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "python3 with plistlib is not available";
  }
  // Runs a Python script in the test folder; its standard output.
  std::string python(const std::string &script) {
    spit(dir_ + "/peer.py", script);
    std::string out;
    FILE *p = popen(("cd '" + dir_ + "' && python3 peer.py 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    return out;
  }
};

// A valid binary list written by plistlib that holds what XML cannot carry (a string with
// U+0000, a UID) is a registry to read, never a damaged file to set aside: it loads with code
// 0, and a save, which would write XML, fails with code 6 and leaves the file as it was.
TEST_F(RegistryPeer, BinaryValuesXMLCannotCarryLoadAndTheSaveRefusesThem) {
  mkdir((dir_ + "/settings").c_str(), 0700);
  struct Case {
    const char *what, *value;
  } cases[] = {{"a string with U+0000", "'a\\x00b'"}, {"a UID", "plistlib.UID(7)"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    python(std::string("import plistlib\n"
                       "with open('settings/app.plist', 'wb') as f:\n"
                       "    plistlib.dump({'odd': ") +
           c.value + ", 'n': 5}, f, fmt=plistlib.FMT_BINARY)\n");
    const std::string before = slurp(path_);
    testing::internal::CaptureStderr();
    QKRegistry *reg = open();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(reg, nullptr) << err;
    EXPECT_EQ(lastErrorCode, 0);
    EXPECT_EQ(getInt(reg, "n"), 5);
    EXPECT_TRUE(qkRegistryContainsKey(reg, CFSTR("odd")));
    ASSERT_TRUE(setInt(reg, "n", 6));
    testing::internal::CaptureStderr();
    EXPECT_EQ(qkRegistrySynchronize(reg), kQKRegistryErrorWriteStream);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error write registry to stream."), std::string::npos) << err;
    EXPECT_EQ(qkRegistryCloseDiscardingChanges(reg), 0);
    EXPECT_EQ(slurp(path_), before);
    EXPECT_EQ(listFolder(dir_ + "/settings"), std::vector<std::string>{"app.plist"});
  }
}

TEST_F(RegistryPeer, PlistlibReadsWhatWeSaveAndWeLoadWhatItWrites) {
  mkdir((dir_ + "/settings").c_str(), 0700);
  EXPECT_EQ(python(R"PY(
import plistlib, datetime
tree = {
  "app": {"window": {"width": 640, "height": -480}, "big": 2**63 - 1, "small": -2**63,
          "ratio": 0.25, "name": "a < b & c \u00e9\u20ac\U0001F600",
          "flags": {"on": True, "off": False}},
  "list": [1, "two", 3.5, [4], {"five": 5}],
  "blob": b"\x00\x01\xfe\xff",
  "when": datetime.datetime(2024, 2, 29, 13, 14, 15),
}
with open("settings/app.plist", "wb") as f:
    plistlib.dump(tree, f)
print("ok")
)PY"),
            "ok\n");
  QKRegistry *reg = open();
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(getInt(reg, "app/window/width"), 640);
  EXPECT_EQ(getInt(reg, "app/window/height"), -480);
  EXPECT_EQ(getInt(reg, "app/big"), 0);  // not exact in 32 bits
  Ref big(qkRegistryCopyValue(reg, CFSTR("app/big")));
  int64_t v = 0;
  EXPECT_TRUE(CFNumberGetValue((CFNumberRef)big.p, kCFNumberSInt64Type, &v));
  EXPECT_EQ(v, INT64_MAX);
  Ref small(qkRegistryCopyValue(reg, CFSTR("app/small")));
  EXPECT_TRUE(CFNumberGetValue((CFNumberRef)small.p, kCFNumberSInt64Type, &v));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_EQ(qkRegistryCopyDoubleValue(reg, CFSTR("app/ratio")), 0.25);
  Ref name(qkRegistryCopyValue(reg, CFSTR("app/name")));
  EXPECT_EQ(textOf(name.str()), "a < b & c \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // Booleans stay the platform's booleans: the value reads back as such, and the boolean
  // shortcut reads them as 1 and 0.
  Ref on(qkRegistryCopyValue(reg, CFSTR("app/flags/on")));
  EXPECT_EQ(on.p, (CFTypeRef)kCFBooleanTrue);
  EXPECT_EQ(qkRegistryCopyBoolValue(reg, CFSTR("app/flags/on")), 1);
  EXPECT_EQ(qkRegistryCopyBoolValue(reg, CFSTR("app/flags/off")), 0);
  EXPECT_EQ(qkRegistryCopyIntValue(reg, CFSTR("app/flags/on")), 0);  // not a number
  EXPECT_EQ(getInt(reg, "list/0"), 1);
  Ref two(qkRegistryCopyValue(reg, CFSTR("list/1")));
  EXPECT_EQ(textOf(two.str()), "two");
  EXPECT_EQ(qkRegistryCopyDoubleValue(reg, CFSTR("list/2")), 3.5);
  Ref blob(qkRegistryCopyValue(reg, CFSTR("blob")));
  ASSERT_EQ(CFGetTypeID(blob.p), CFDataGetTypeID());
  EXPECT_EQ(CFDataGetLength((CFDataRef)blob.p), 4);
  Ref when(qkRegistryCopyValue(reg, CFSTR("when")));
  EXPECT_EQ(CFDateGetAbsoluteTime((CFDateRef)when.p), 1709212455.0 - 978307200.0);

  // Change it and save: plistlib reads our file as the same tree plus the change.
  EXPECT_TRUE(setInt(reg, "app/window/width", 800));
  EXPECT_TRUE(qkRegistrySetBoolValue(reg, CFSTR("app/new"), 1));
  EXPECT_EQ(qkRegistryClose(reg), 0);
  EXPECT_EQ(python(R"PY(
import plistlib, datetime
t = plistlib.load(open("settings/app.plist", "rb"))
expected = {
  "app": {"window": {"width": 800, "height": -480}, "big": 2**63 - 1, "small": -2**63,
          "ratio": 0.25, "name": "a < b & c \u00e9\u20ac\U0001F600",
          "flags": {"on": True, "off": False}, "new": 1},
  "list": [1, "two", 3.5, [4], {"five": 5}],
  "blob": b"\x00\x01\xfe\xff",
  "when": datetime.datetime(2024, 2, 29, 13, 14, 15),
}
print("same" if t == expected else "different: %r" % (t,))
)PY"),
            "same\n");
}

TEST_F(RegistryPeer, EncryptedFileIsTheSecureStreamOfTheXMLAndNeedsTheKey) {
  QKRegistry *reg = open(keyCallback);
  ASSERT_NE(reg, nullptr);
  Ref s(cf("secret <value> \xC3\xA9"));
  ASSERT_TRUE(qkRegistrySetValue(reg, CFSTR("a/b"), s.p));
  ASSERT_TRUE(setInt(reg, "a/n", 42));
  Ref root(qkRegistryCopyValue(reg, CFSTR("/")));
  Ref xml(CFPropertyListCreateXMLData(nullptr, root.p));
  ASSERT_EQ(qkRegistryClose(reg), 0);
  std::string cipher = slurp(path_);
  std::string plain((const char *)CFDataGetBytePtr((CFDataRef)xml.p),
                    (size_t)CFDataGetLength((CFDataRef)xml.p));
  EXPECT_EQ(cipher.size(), plain.size() / 8 * 8 + 8);
  EXPECT_EQ(cipher.find("secret"), std::string::npos);
  EXPECT_EQ(modeOf(path_), 0600u);  // encrypted: private wherever it is

  // The openssl command with the stream's derived key and vector gives exactly the XML.
  spit(dir_ + "/plain.xml", plain);
  std::string keyHex = python(
      "import hashlib\n"
      "print(hashlib.pbkdf2_hmac('sha1', b'first key', b'pakulomi', 1000, 16).hex(), end='')\n");
  ASSERT_EQ(keyHex.size(), 32u) << keyHex;
  std::string cmd = "openssl enc -d -bf-cbc -provider legacy -provider default -K " + keyHex +
                    " -iv 3a9c51e7c6b2d448 -in '" + path_ + "' -out '" + dir_ + "/decrypted.xml'";
  if (system("openssl version >/dev/null 2>&1") == 0) {
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(slurp(dir_ + "/decrypted.xml"), plain);
  }

  // The same key reads it back.
  reg = open(keyCallback);
  ASSERT_NE(reg, nullptr);
  Ref back(qkRegistryCopyValue(reg, CFSTR("a/b")));
  EXPECT_TRUE(CFEqual(back.p, s.p));
  EXPECT_EQ(getInt(reg, "a/n"), 42);
  EXPECT_EQ(qkRegistryClose(reg), 0);

  // No key at creation: code 13, no handle, the file untouched.
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(noKeyCallback), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lastErrorCode, 13);
  EXPECT_NE(err.find("Core error: failed to fetch registry encryption key from keychain. In "),
            std::string::npos)
      << err;
  EXPECT_EQ(slurp(path_), cipher);

  // Another key: the text does not parse, and a wrong key cannot be told from damage, so
  // creation fails with code 3 and the file stays where it is, byte for byte: no save can then
  // write a new file under the wrong key, and the right key still opens the registry.
  gKey = "second key";
  testing::internal::CaptureStderr();
  reg = open(keyCallback);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reg, nullptr);
  EXPECT_EQ(lastErrorCode, 3);
  EXPECT_NE(err.find("Registry format error."), std::string::npos) << err;
  EXPECT_EQ(err.find("Delete corrupted registry"), std::string::npos) << err;
  EXPECT_EQ(slurp(path_), cipher);
  EXPECT_FALSE(exists(path_ + ".corrupt"));
  gKey = "first key";
  reg = open(keyCallback);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(getInt(reg, "a/n"), 42);
  qkRegistryClose(reg);
}

TEST_F(Registry, EncryptedSaveWithoutKeyFailsWithSevenAndStaysModified) {
  QKRegistry *reg = open(keyCallback);
  ASSERT_NE(reg, nullptr);
  ASSERT_TRUE(setInt(reg, "k", 1));
  reg->keyCallback = noKeyCallback;  // the key goes away between creation and save
  testing::internal::CaptureStderr();
  EXPECT_EQ(qkRegistrySynchronize(reg), 7);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Core error: Error create secure write stream with file. In "),
            std::string::npos)
      << err;
  EXPECT_EQ(qkRegistryError(reg), 7);
  EXPECT_EQ(reg->modified, 1);
  EXPECT_FALSE(exists(path_));
  reg->keyCallback = keyCallback;
  EXPECT_EQ(qkRegistryClose(reg), 0);
  EXPECT_TRUE(exists(path_));
}

// ---- Saves and loads under faults and races ----

// Fails the Nth call of one kind of the writer's system calls, whatever the call, and counts
// every call of each kind; folder opens count as "open" too.
struct EveryCall {
  static std::string which;
  static int failOn, calls;
  static int counts[7];
  static bool hit(int kind, const char *name) {
    counts[kind]++;
    return which == name && ++calls == failOn;
  }
  static int open(const char *p, int f, mode_t m) {
    if (hit(0, "open")) return errno = EACCES, -1;
    return kQKRegistryFileSyscallsDefault.open(p, f, m);
  }
  static ssize_t write(int fd, const void *b, size_t n) {
    if (hit(1, "write")) return errno = ENOSPC, -1;
    return kQKRegistryFileSyscallsDefault.write(fd, b, n > 4000 ? 4000 : n);
  }
  static int fsync(int fd) {
    if (hit(2, "fsync")) return errno = EIO, -1;
    return kQKRegistryFileSyscallsDefault.fsync(fd);
  }
  static int fchmod(int fd, mode_t m) {
    if (hit(3, "fchmod")) return errno = EPERM, -1;
    return kQKRegistryFileSyscallsDefault.fchmod(fd, m);
  }
  static int close(int fd) {
    if (hit(4, "close")) {
      kQKRegistryFileSyscallsDefault.close(fd);
      return errno = EIO, -1;
    }
    return kQKRegistryFileSyscallsDefault.close(fd);
  }
  static int rename(const char *a, const char *b) {
    if (hit(5, "rename")) return errno = EXDEV, -1;
    return kQKRegistryFileSyscallsDefault.rename(a, b);
  }
  static int unlink(const char *p) {
    if (hit(6, "unlink")) return errno = EIO, -1;
    return kQKRegistryFileSyscallsDefault.unlink(p);
  }
};
std::string EveryCall::which;
int EveryCall::failOn, EveryCall::calls, EveryCall::counts[7];

// Whatever call of a save fails, the result tells the truth: 0 exactly when the registry file
// holds the new tree (and the handle is then clean), otherwise the previous file stays, the
// handle stays modified and no temporary file is left.
TEST_F(Registry, EveryFailingCallOfASaveGivesAResultThatMatchesTheFile) {
  QKRegistry *reg = open();
  ASSERT_NE(reg, nullptr);
  Ref big(cf(std::string(9000, 'x')));
  ASSERT_TRUE(qkRegistrySetValue(reg, CFSTR("blob"), big.p));
  ASSERT_TRUE(setInt(reg, "version", 1));
  ASSERT_EQ(qkRegistrySynchronize(reg), 0);
  QKRegistryFileSyscalls faulty = {EveryCall::open,   EveryCall::write, EveryCall::fsync,
                                   EveryCall::fchmod, EveryCall::close, EveryCall::rename,
                                   EveryCall::unlink};
  // A save without faults shows how many calls of each kind there are.
  EveryCall::which = "";
  memset(EveryCall::counts, 0, sizeof EveryCall::counts);
  ASSERT_TRUE(setInt(reg, "version", 2));
  qkRegistryFileSyscalls = faulty;
  ASSERT_EQ(qkRegistrySynchronize(reg), 0);
  qkRegistryFileSyscalls = kQKRegistryFileSyscallsDefault;
  int counts[7];
  memcpy(counts, EveryCall::counts, sizeof counts);
  ASSERT_GE(counts[1], 3);  // several writes
  ASSERT_EQ(counts[0], 2);  // the temporary file and the folder
  const char *kinds[] = {"open", "write", "fsync", "fchmod", "close", "rename"};
  int version = 2, afterRename = 0;
  for (int k = 0; k < 6; k++) {
    for (int nth = 1; nth <= counts[k]; nth++) {
      const std::string previous = slurp(path_);
      EveryCall::which = kinds[k];
      EveryCall::failOn = nth;
      EveryCall::calls = 0;
      ASSERT_TRUE(setInt(reg, "version", ++version));
      qkRegistryFileSyscalls = faulty;
      testing::internal::CaptureStderr();
      int rc = qkRegistrySynchronize(reg);
      std::string err = testing::internal::GetCapturedStderr();
      qkRegistryFileSyscalls = kQKRegistryFileSyscallsDefault;
      QKRegistry *check = open();
      ASSERT_NE(check, nullptr);
      bool saved = getInt(check, "version") == version;
      EXPECT_EQ(qkRegistryClose(check), 0);
      SCOPED_TRACE(std::string(kinds[k]) + " #" + std::to_string(nth) + ": " + err);
      EXPECT_EQ(rc == 0, saved) << "result " << rc;
      EXPECT_EQ(reg->modified, saved ? 0 : 1);
      if (!saved) {
        EXPECT_EQ(slurp(path_), previous);
        ASSERT_TRUE(setInt(reg, "version", --version));  // the next round saves one more
      } else if (rc == 0 && !err.empty()) {
        afterRename++;
        EXPECT_NE(err.find("Registry saved, but flushing its folder failed: "), std::string::npos);
      }
      EXPECT_EQ(listFolder(dir_ + "/settings"), std::vector<std::string>{"app.plist"});
    }
  }
  EXPECT_EQ(afterRename, 2);  // the folder's open and its fsync
  EXPECT_EQ(qkRegistryClose(reg), 0);
}

// The pid of a process that has ended and been reaped.
pid_t deadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(Registry, SaveRemovesTemporaryFilesOfWritersThatNoLongerRun) {
  QKRegistry *reg = open();
  ASSERT_NE(reg, nullptr);
  ASSERT_TRUE(setInt(reg, "k", 1));
  ASSERT_EQ(qkRegistrySynchronize(reg), 0);
  const std::string folder = dir_ + "/settings/";
  const std::string dead = ".app.plist.tmp-" + std::to_string(deadPid()) + "-0123456789abcdef";
  const std::string live = ".app.plist.tmp-" + std::to_string(getppid()) + "-0123456789abcdef";
  const std::string other = ".other.plist.tmp-" + std::to_string(deadPid()) + "-0123456789abcdef";
  const std::string odd = ".app.plist.tmp-0123456789abcdef";  // no pid: cannot be told
  for (const std::string &n : {dead, live, other, odd}) spit(folder + n, "partial");
  ASSERT_TRUE(setInt(reg, "k", 2));
  ASSERT_EQ(qkRegistrySynchronize(reg), 0);
  std::vector<std::string> want = {live, odd, other, "app.plist"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listFolder(dir_ + "/settings"), want);
  EXPECT_EQ(qkRegistryClose(reg), 0);
}

// A child's pipe, written once its save has put half of the file into the temporary; the
// child then stops there until it is killed.
int gHalfWrittenFd = -1;

ssize_t writeHalfThenStop(int fd, const void *bytes, size_t count) {
  const ssize_t n = ::write(fd, bytes, count / 2);
  if (n <= 0 || ::write(gHalfWrittenFd, "h", 1) != 1) _exit(6);
  for (;;) pause();
}

// Kills a saving child again and again: each kill may leave a temporary file, and the next
// save removes them all.
TEST_F(Registry, TemporaryFilesOfKilledSavesGoAtTheNextSave) {
  Ref payload(cf(std::string(200000, 'p')));
  std::mt19937 rng(777);
  for (int round = 0; round < 15; round++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      QKRegistry *reg = open();
      if (!reg) _exit(3);
      qkRegistrySetValue(reg, CFSTR("payload"), payload.p);
      for (int i = 1;; i++) {
        setInt(reg, "counter", i);
        qkRegistryFileSyscalls.fsync = [](int) { return 0; };  // more kills land mid-write
        if (qkRegistrySynchronize(reg) != 0) _exit(4);
      }
    }
    usleep(3000 + rng() % 10000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // A random moment hits the write only now and then (a sanitizer build's start-up outlasts
  // the whole span): the last kill waits for a save stopped half-way through its temporary.
  int halfWritten[2];
  ASSERT_EQ(pipe(halfWritten), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(halfWritten[0]);
    gHalfWrittenFd = halfWritten[1];
    QKRegistry *reg = open();
    if (!reg) _exit(3);
    qkRegistrySetValue(reg, CFSTR("payload"), payload.p);
    setInt(reg, "counter", 1);
    qkRegistryFileSyscalls.write = writeHalfThenStop;
    qkRegistrySynchronize(reg);
    _exit(4);
  }
  close(halfWritten[1]);
  EXPECT_TRUE(qktest::waitReadable(halfWritten[0])) << "the save did not reach its write";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(halfWritten[0]);
  size_t temporaries = 0;
  for (const std::string &name : listFolder(dir_ + "/settings"))
    temporaries += name.rfind(".app.plist.tmp-", 0) == 0 ? 1 : 0;
  ASSERT_GE(temporaries, 1u) << "the kill in the middle of a write left no temporary file";
  QKRegistry *reg = open();
  ASSERT_NE(reg, nullptr);
  ASSERT_TRUE(setInt(reg, "counter", 0));
  ASSERT_EQ(qkRegistryClose(reg), 0);
  EXPECT_EQ(listFolder(dir_ + "/settings"), std::vector<std::string>{"app.plist"})
      << temporaries << " temporary files before the save";
}

TEST_F(Registry, OnlyTheFileThatWasReadIsSetAside) {
  mkdir((dir_ + "/settings").c_str(), 0700);
  const std::string damaged = "<plist><dict><key>a</key>";
  spit(path_, damaged);
  struct stat parsed;
  ASSERT_EQ(stat(path_.c_str(), &parsed), 0);
  // Another process saves a good file over it (a new inode under the same name).
  const std::string good = "<plist><dict><key>a</key><integer>5</integer></dict></plist>";
  spit(path_ + ".new", good);
  ASSERT_EQ(rename((path_ + ".new").c_str(), path_.c_str()), 0);
  std::string aside;
  int err = 0;
  EXPECT_EQ(qkRegistryMoveAsideIfSame(path_.c_str(), parsed, &aside, &err), kQKRegistryAsideGone);
  EXPECT_EQ(slurp(path_), good);
  // Moved aside by someone else already: gone too, and not an error.
  spit(path_, damaged);
  ASSERT_EQ(stat(path_.c_str(), &parsed), 0);
  ASSERT_EQ(rename(path_.c_str(), (path_ + ".elsewhere").c_str()), 0);
  EXPECT_EQ(qkRegistryMoveAsideIfSame(path_.c_str(), parsed, &aside, &err), kQKRegistryAsideGone);
  ASSERT_EQ(rename((path_ + ".elsewhere").c_str(), path_.c_str()), 0);
  EXPECT_EQ(qkRegistryMoveAsideIfSame(path_.c_str(), parsed, &aside, &err), kQKRegistryAsideMoved);
  EXPECT_EQ(aside, path_ + ".corrupt");
  EXPECT_EQ(slurp(aside), damaged);
}

// What another user can plant at the name of a registry in a shared folder: a FIFO (whose open
// would wait for a writer for ever) and a link to one of the victim's private files (whose
// values the victim's next save would copy into the shared file). Neither is read: code 3, and
// the object and what it names stay as they are.
TEST_F(Registry, WhatIsPlantedAtTheNameInASharedFolderIsNeitherReadNorFollowed) {
  ASSERT_EQ(mkdir((dir_ + "/settings").c_str(), 0777), 0);
  if (qkPathIsInUserDomain((dir_ + "/settings").c_str()))
    GTEST_SKIP() << "the temporary folder lies in the user's domain, not in a shared place";
  const std::string secretPath = dir_ + "/private.plist";
  const std::string secret = "<plist><dict><key>token</key><string>s3cret</string></dict></plist>";
  spit(secretPath, secret);
  ASSERT_EQ(chmod(secretPath.c_str(), 0600), 0);
  struct Case {
    const char *what;
    int (*plant)(const std::string &path, const std::string &target);
    const char *reason;
  } cases[] = {
      {"FIFO", [](const std::string &p, const std::string &) { return mkfifo(p.c_str(), 0666); },
       "not a regular file"},
      {"link to a private file",
       [](const std::string &p, const std::string &t) { return symlink(t.c_str(), p.c_str()); },
       "a symbolic link in a shared folder is not followed"},
      {"link to a device",
       [](const std::string &p, const std::string &) { return symlink("/dev/zero", p.c_str()); },
       "a symbolic link in a shared folder is not followed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path_.c_str());
    ASSERT_EQ(c.plant(path_, secretPath), 0);
    struct stat before;
    ASSERT_EQ(lstat(path_.c_str(), &before), 0);
    // In a child with an alarm: a registry that waits on the FIFO fails the case, not the run.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipeFds[0]);
      alarm(10);
      dup2(pipeFds[1], 2);
      QKRegistry *reg = open();
      if (reg) {
        setInt(reg, "planted", 1);
        qkRegistryClose(reg);
      }
      _exit(reg ? 100 : lastErrorCode);
    }
    close(pipeFds[1]);
    std::string err;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) err.append(buffer, (size_t)n);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status)) {
      ADD_FAILURE() << "the open did not return (signal " << WTERMSIG(status) << ")";
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_NE(err.find(std::string("the file cannot be read (") + c.reason + ")"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Delete corrupted registry"), std::string::npos) << err;
    struct stat after;
    ASSERT_EQ(lstat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(listFolder(dir_ + "/settings"), std::vector<std::string>{"app.plist"});
  }
  EXPECT_EQ(slurp(secretPath), secret);
  EXPECT_EQ(modeOf(secretPath), 0600u);
}

// In the user's own folders a link at the registry's name is the user's: it is followed, and a
// damaged file behind it is set aside by moving the link (the file it names stays as it was).
TEST_F(Registry, ALinkInTheUsersDomainIsFollowedAndSetAsideAsALink) {
  struct HomeGuard {
    std::string old;
    bool had;
    HomeGuard() : had(getenv("HOME") != nullptr) {
      if (had) old = getenv("HOME");
    }
    ~HomeGuard() {
      if (had)
        setenv("HOME", old.c_str(), 1);
      else
        unsetenv("HOME");
    }
  } guard;
  setenv("HOME", dir_.c_str(), 1);
  mkdir((dir_ + "/settings").c_str(), 0700);
  const std::string target = dir_ + "/dotfiles.plist";
  spit(target, "<plist><dict><key>a</key><integer>7</integer></dict></plist>");
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  QKRegistry *reg = open();
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(getInt(reg, "a"), 7);
  EXPECT_EQ(qkRegistryCloseDiscardingChanges(reg), 0);
  const std::string damaged = "<plist><dict><key>a</key>";
  spit(target, damaged);
  testing::internal::CaptureStderr();
  reg = open();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(reg, nullptr) << err;
  EXPECT_EQ(getInt(reg, "a"), 0);
  EXPECT_EQ(qkRegistryCloseDiscardingChanges(reg), 0);
  EXPECT_NE(err.find("Corrupted registry kept as " + path_ + ".corrupt"), std::string::npos) << err;
  char link[4096] = {0};
  EXPECT_GT(readlink((path_ + ".corrupt").c_str(), link, sizeof link - 1), 0);
  EXPECT_EQ(std::string(link), target);
  EXPECT_EQ(slurp(target), damaged);
}

// A link of the user's at the registry's name stays a link when the registry is saved: the new
// file goes beside the file it names, which gets the changes (a rename over the link would cut
// it off). A link to a file that does not exist yet names the file the first save makes.
TEST_F(Registry, ALinkInTheUsersDomainStaysALinkAndItsTargetGetsTheSaves) {
  const char *home = getenv("HOME");
  const std::string oldHome = home ? home : "";
  setenv("HOME", dir_.c_str(), 1);
  ASSERT_EQ(mkdir((dir_ + "/settings").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/dotfiles").c_str(), 0700), 0);
  struct Case {
    const char *what;
    const char *linkText;  // relative to the registry's folder, or absolute
    bool targetExists;
  } cases[] = {
      {"absolute link to a file", "", true},
      {"relative link to a file", "../dotfiles/app.plist", true},
      {"link to a file not made yet", "../dotfiles/app.plist", false},
  };
  const std::string target = dir_ + "/dotfiles/app.plist";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path_.c_str());
    unlink(target.c_str());
    if (c.targetExists)
      spit(target, "<plist><dict><key>a</key><integer>7</integer></dict></plist>");
    const std::string text = c.linkText[0] ? c.linkText : target;
    ASSERT_EQ(symlink(text.c_str(), path_.c_str()), 0);
    QKRegistry *reg = open();
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(getInt(reg, "a"), c.targetExists ? 7 : 0);
    ASSERT_TRUE(setInt(reg, "a", 8));
    EXPECT_EQ(qkRegistryClose(reg), 0);
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(slurp(target).find("<integer>8</integer>"), std::string::npos);
    EXPECT_EQ(listFolder(dir_ + "/settings"), std::vector<std::string>{"app.plist"});
    reg = open();
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(getInt(reg, "a"), 8);
    qkRegistryClose(reg);
  }
  if (home)
    setenv("HOME", oldHome.c_str(), 1);
  else
    unsetenv("HOME");
}

// Processes that create one registry whose file does not exist yet while others save it: a
// file that was absent at the first look and present a moment later is a registry to start
// empty (or to read), never "keeps changing while it is read" (code 3). Two processes remove
// the file and save it again, in a loop, while four others create handles on it, for a second.
TEST_F(Registry, CreatorsRacingTheFirstSaveNeverFail) {
  ASSERT_EQ(mkdir((dir_ + "/settings").c_str(), 0700), 0);
  const int kSavers = 2, kCreators = 4;
  std::vector<pid_t> children;
  for (int i = 0; i < kSavers + kCreators; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      const bool saver = i < kSavers;
      int failures = 0;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (std::chrono::steady_clock::now() < end) {
        if (saver) unlink(path_.c_str());
        QKRegistry *reg = open();
        if (!reg) {
          failures++;
          continue;
        }
        if (saver) setInt(reg, "k", i);
        qkRegistryClose(reg);
      }
      _exit(failures > 100 ? 100 : failures);
    }
    children.push_back(pid);
  }
  int failed = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    failed += WEXITSTATUS(status);
  }
  EXPECT_EQ(failed, 0) << "creations that failed";
}

// A file the reader refuses for its bounds (here nesting deeper than it takes) may be valid:
// creation fails with code 3 and the file stays, never set aside as damaged.
TEST_F(Registry, AFileBeyondTheReadersBoundsStaysWhereItIs) {
  ASSERT_EQ(mkdir((dir_ + "/settings").c_str(), 0700), 0);
  std::string deep = "<plist><dict><key>a</key>";
  for (int i = 0; i < 600; i++) deep += "<array>";
  for (int i = 0; i < 600; i++) deep += "</array>";
  deep += "</dict></plist>";
  spit(path_, deep);
  testing::internal::CaptureStderr();
  EXPECT_EQ(open(), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lastErrorCode, 3);
  EXPECT_NE(err.find("nested deeper than"), std::string::npos) << err;
  EXPECT_EQ(err.find("Delete corrupted registry"), std::string::npos) << err;
  EXPECT_EQ(slurp(path_), deep);
  EXPECT_EQ(listFolder(dir_ + "/settings"), std::vector<std::string>{"app.plist"});
}

TEST_F(Registry, CreationKeepingDamagedFilesFailsInsteadOfSettingAside) {
  mkdir((dir_ + "/settings").c_str(), 0700);
  const std::string damaged = "<plist><dict><key>a</key>";
  spit(path_, damaged);
  Ref p(cf(path_));
  Ref url(CFURLCreateWithFileSystemPath(nullptr, p.str(), kCFURLPOSIXPathStyle, false));
  testing::internal::CaptureStderr();
  EXPECT_EQ(qkRegistryCreateWithURLKeepingDamaged((CFURLRef)url.p, nullptr), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lastErrorCode, 3);
  EXPECT_NE(err.find("Registry format error. "), std::string::npos) << err;
  EXPECT_EQ(listFolder(dir_ + "/settings"), std::vector<std::string>{"app.plist"});
  EXPECT_EQ(slurp(path_), damaged);
  // A good file and a missing one open as with qkRegistryCreateWithURL.
  spit(path_, "<plist><dict><key>a</key><integer>5</integer></dict></plist>");
  QKRegistry *reg = qkRegistryCreateWithURLKeepingDamaged((CFURLRef)url.p, nullptr);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(getInt(reg, "a"), 5);
  EXPECT_EQ(qkRegistryClose(reg), 0);
  unlink(path_.c_str());
  reg = qkRegistryCreateWithURLKeepingDamaged((CFURLRef)url.p, nullptr);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(qkRegistryClose(reg), 0);
}

// Two processes start on one damaged file while a third saves a good one: both open, the good
// file is never the one set aside, and only the damaged bytes end up in ".corrupt" files.
TEST_F(Registry, ProcessesRacingOverADamagedFileKeepTheGoodOne) {
  mkdir((dir_ + "/settings").c_str(), 0700);
  // Large enough that parsing it takes a while; it breaks only at its end.
  std::string damaged = "<plist><dict>";
  for (int i = 0; i < 60000; i++)
    damaged += "<key>k" + std::to_string(i) + "</key><integer>1</integer>";
  const std::string good = "<plist><dict><key>good</key><integer>7</integer></dict></plist>";
  for (int trial = 0; trial < 4; trial++) {
    for (const std::string &n : listFolder(dir_ + "/settings"))
      unlink((dir_ + "/settings/" + n).c_str());
    spit(path_, damaged);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t kids[3];
    for (int k = 0; k < 3; k++) {
      kids[k] = fork();
      if (kids[k] == 0) {
        char c;
        if (read(go[0], &c, 1) != 1) _exit(9);
        if (k == 2) {  // the saver: a good file replaces the damaged one mid-parse
          usleep(2000 + 1500 * trial);
          spit(path_ + ".saving", good);
          _exit(rename((path_ + ".saving").c_str(), path_.c_str()) == 0 ? 0 : 8);
        }
        QKRegistry *reg = open();
        if (!reg) _exit(10 + lastErrorCode);
        _exit(0);  // no close: a save of the empty tree would hide what this checks
      }
    }
    close(go[0]);
    ASSERT_EQ(write(go[1], "xyz", 3), 3);
    close(go[1]);
    for (pid_t kid : kids) {
      int st = 0;
      waitpid(kid, &st, 0);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "trial " << trial << ": " << st;
    }
    EXPECT_EQ(slurp(path_), good) << "trial " << trial;
    for (const std::string &n : listFolder(dir_ + "/settings")) {
      if (n == "app.plist") continue;
      EXPECT_EQ(slurp(dir_ + "/settings/" + n), damaged) << n;
    }
  }
}

// A temporary-items folder that is not private makes the stream's socket path fail; the
// encrypted registry reports and returns its code, nothing is thrown at the C caller.
TEST_F(Registry, EncryptedRegistryWithoutAPrivateSocketFolderReturnsCodes) {
  QKRegistry *reg = open(keyCallback);
  ASSERT_NE(reg, nullptr);
  ASSERT_TRUE(setInt(reg, "k", 1));
  ASSERT_EQ(qkRegistrySynchronize(reg), 0);
  // No private folder can be made for the socket files: a file stands where a folder of the
  // path must be.
  const std::string file = dir_ + "/file";
  close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(QKPlatformSetFolder(kLocalDomain, kTemporaryItemsInUserDomainFolderType,
                                (file + "/tmp").c_str()),
            noErr);
  ASSERT_TRUE(setInt(reg, "k", 2));
  int rc = -1;
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(rc = qkRegistrySynchronize(reg));
  EXPECT_EQ(rc, 7);
  EXPECT_EQ(qkRegistryError(reg), 7);
  EXPECT_NO_THROW(rc = qkRegistryClose(reg));
  EXPECT_EQ(rc, 7);
  QKRegistry *again = nullptr;
  EXPECT_NO_THROW(again = open(keyCallback));
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(lastErrorCode, 7);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("EXCEPTION: Folder for the special stream socket file not found."),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Error synchronize registry. Error code = 7"), std::string::npos) << err;
  EXPECT_EQ(reg->modified, 1);
  QKPlatformResetFolders();
  EXPECT_EQ(qkRegistryClose(reg), 0);
  reg = open(keyCallback);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(getInt(reg, "k"), 2);
  EXPECT_EQ(qkRegistryClose(reg), 0);
}

// Unsigned 64-bit integers and binary lists from plistlib: read with their values, saved
// back unchanged (as XML), for both of plistlib's forms.
TEST_F(RegistryPeer, PlistlibXMLAndBinaryWithUnsigned64BitIntegers) {
  mkdir((dir_ + "/settings").c_str(), 0700);
  for (const char *form : {"FMT_XML", "FMT_BINARY"}) {
    SCOPED_TRACE(form);
    unlink(path_.c_str());
    EXPECT_EQ(python(std::string(R"PY(
import plistlib, datetime
tree = {"u": {"top": 2**64 - 1, "low": 2**63, "mid": 2**63 + 12345, "signed": -2**63,
              "max": 2**63 - 1},
        "s": ["ascii", "\u00e9\u20ac\U0001F600", ""], "d": b"\x00\xff", "r": 0.1, "t": True,
        "e": {}, "when": datetime.datetime(2001, 1, 1, 0, 0, 1)}
with open("settings/app.plist", "wb") as f:
    plistlib.dump(tree, f, fmt=plistlib.)PY") +
                     form + R"PY()
print("ok")
)PY"),
              "ok\n");
    QKRegistry *reg = open();
    ASSERT_NE(reg, nullptr);
    struct Big {
      const char *path;
      uint64_t value;
    } bigs[] = {{"u/top", UINT64_MAX}, {"u/low", 1ull << 63}, {"u/mid", (1ull << 63) + 12345}};
    for (const Big &b : bigs) {
      Ref kp(cf(b.path));
      Ref v(qkRegistryCopyValue(reg, kp.str()));
      ASSERT_NE(v.p, nullptr) << b.path;
      uint64_t u = 0;
      int64_t i = 0;
      EXPECT_TRUE(CFNumberGetValue((CFNumberRef)v.p, kQKPlatformNumberUInt64Type, &u)) << b.path;
      EXPECT_EQ(u, b.value) << b.path;
      EXPECT_FALSE(CFNumberGetValue((CFNumberRef)v.p, kCFNumberSInt64Type, &i)) << b.path;
      EXPECT_EQ(getInt(reg, b.path), 0);  // the typed getter cannot hold it
    }
    Ref s1(qkRegistryCopyValue(reg, CFSTR("s/1")));
    EXPECT_EQ(textOf(s1.str()), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(qkRegistryCopyDoubleValue(reg, CFSTR("r")), 0.1);
    ASSERT_TRUE(setInt(reg, "added", 5));
    EXPECT_EQ(qkRegistryClose(reg), 0);
    EXPECT_EQ(slurp(path_).compare(0, 5, "<?xml"), 0);  // saved as XML
    EXPECT_EQ(python(R"PY(
import plistlib, datetime
t = plistlib.load(open("settings/app.plist", "rb"))
want = {"u": {"top": 2**64 - 1, "low": 2**63, "mid": 2**63 + 12345, "signed": -2**63,
              "max": 2**63 - 1},
        "s": ["ascii", "\u00e9\u20ac\U0001F600", ""], "d": b"\x00\xff", "r": 0.1, "t": True,
        "e": {}, "when": datetime.datetime(2001, 1, 1, 0, 0, 1), "added": 5}
print("same" if t == want else "different: %r" % (t,))
)PY"),
              "same\n");
  }
}

}  // namespace

// The registry tree (key paths, read, write, remove), the storable-value rules, the argument
// checks with their codes and report lines, and the folder services (validatePath,
// repairPermissions) inside a temporary folder.
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFData.h>
#include <qkcore/platform/CFDate.h>
#include <qkcore/platform/CFNumber.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "registry/qk_registry_core.h"
#include "registry/qk_registry_handle.h"

namespace {

CFStringRef cf(const std::string &s) {
  return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}
CFNumberRef num(int v) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v); }

class RegistryTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks);
  }
  void TearDown() override { CFRelease(root_); }

  bool set(const std::string &path, CFTypeRef value) {
    CFStringRef p = cf(path);
    bool ok = setTreeNode(root_, p, value);
    CFRelease(p);
    return ok;
  }
  // The value at path (borrowed for the test: the added reference is dropped at once; the
  // tree still holds the object).
  CFTypeRef get(const std::string &path) {
    CFStringRef p = cf(path);
    CFTypeRef v = getTreeNode(root_, p);
    CFRelease(p);
    if (v) CFRelease(v);
    return v;
  }
  bool remove(const std::string &path) {
    CFStringRef p = cf(path);
    bool ok = removeTreeEntry(root_, p);
    CFRelease(p);
    return ok;
  }

  CFMutableDictionaryRef root_;
};

TEST_F(RegistryTree, WriteCreatesIntermediateDictionariesAndPathsNormalise) {
  CFNumberRef v = num(42);
  ASSERT_TRUE(set("a/b/c", v));
  CFTypeRef a = get("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(CFGetTypeID(a), CFDictionaryGetTypeID());
  EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(get("a/b"))), 1);
  for (const char *p : {"a/b/c", "a//b/c", "/a/b/c", "//a/b//c"}) EXPECT_EQ(get(p), v) << p;
  EXPECT_EQ(get("a/b/"), get("a/b"));  // an empty last component reads the node itself
  EXPECT_EQ(get("/"), root_);
  EXPECT_EQ(get(""), root_);
  EXPECT_FALSE(set("a/b/", v));  // no key to write under
  EXPECT_FALSE(set("", v));
  CFRelease(v);
}

TEST_F(RegistryTree, ValuesAreStoredByReferenceAndReplaced) {
  CFStringRef s = cf("value");
  CFIndex before = CFGetRetainCount(s);
  ASSERT_TRUE(set("k", s));
  EXPECT_EQ(CFGetRetainCount(s), before + 1);  // retained, not copied
  CFStringRef p = cf("k");
  CFTypeRef read = getTreeNode(root_, p);
  EXPECT_EQ(read, s);
  EXPECT_EQ(CFGetRetainCount(s), before + 2);  // the read adds one for the caller
  CFRelease(read);
  CFNumberRef n = num(1);
  ASSERT_TRUE(set("k", n));
  EXPECT_EQ(CFGetRetainCount(s), before);  // the old value was released
  EXPECT_EQ(get("k"), n);
  CFRelease(n);
  CFRelease(p);
  CFRelease(s);
}

TEST_F(RegistryTree, KeysAreExactAndPathsWithoutSlashAddressTheRoot) {
  CFNumberRef one = num(1), two = num(2);
  ASSERT_TRUE(set("Name", one));
  ASSERT_TRUE(set("name", two));
  EXPECT_EQ(get("Name"), one);
  EXPECT_EQ(get("name"), two);
  EXPECT_EQ(CFDictionaryGetCount(root_), 2);
  EXPECT_EQ(get("NAME"), nullptr);
  CFRelease(one);
  CFRelease(two);
}

TEST_F(RegistryTree, LocateReturnsTheContainerAndTheLastComponent) {
  CFNumberRef v = num(7);
  ASSERT_TRUE(set("x/y/z", v));
  struct Case {
    const char *path;
    const char *container;  // the key path of the node expected, or nullptr for none
    const char *last;
  } cases[] = {{"x/y/z", "x/y", "z"}, {"x/y/", "x/y", ""},  {"z", "/", "z"},
               {"/x", "/", "x"},      {"x/q/z", nullptr, ""}, {"x/y/z/w", "x/y/z", "w"},
               {"x/y/z/w/v", nullptr, ""}};
  for (const Case &c : cases) {
    CFStringRef p = cf(c.path);
    CFStringRef last = nullptr;
    CFTypeRef node = locateEntryByPath(root_, p, &last, FALSE);
    if (c.container == nullptr) {
      EXPECT_EQ(node, nullptr) << c.path;
      EXPECT_EQ(last, nullptr) << c.path;  // nothing through the slot on failure
    } else {
      EXPECT_EQ(node, get(c.container)) << c.path;
      ASSERT_NE(last, nullptr);
      CFStringRef want = cf(c.last);
      EXPECT_TRUE(CFEqual(last, want)) << c.path;
      CFRelease(want);
      CFRelease(last);
    }
    EXPECT_EQ(locateEntryByPath(root_, p, nullptr, FALSE), node);  // no slot: nothing leaks
    CFRelease(p);
  }
  CFRelease(v);
}

TEST_F(RegistryTree, WritesThroughAValueThatIsNotADictionaryFail) {
  CFStringRef s = cf("leaf");
  ASSERT_TRUE(set("s", s));
  CFNumberRef v = num(1);
  EXPECT_FALSE(set("s/x", v));
  EXPECT_FALSE(set("s/x/y", v));
  EXPECT_EQ(get("s"), s);
  EXPECT_FALSE(remove("s/x"));
  CFRelease(v);
  CFRelease(s);
}

TEST_F(RegistryTree, RemoveNeedsTheParentAndCreatesNothing) {
  CFNumberRef v = num(3);
  ASSERT_TRUE(set("p/k", v));
  EXPECT_TRUE(remove("p/missing"));  // parent exists: true even without the key
  EXPECT_TRUE(remove("p/k"));
  EXPECT_EQ(get("p/k"), nullptr);
  EXPECT_NE(get("p"), nullptr);
  EXPECT_FALSE(remove("nothere/k"));
  EXPECT_FALSE(remove("nothere/deeper/k"));
  EXPECT_EQ(get("nothere"), nullptr);
  EXPECT_EQ(CFDictionaryGetCount(root_), 1);
  EXPECT_TRUE(remove("p"));
  EXPECT_EQ(CFDictionaryGetCount(root_), 0);
  CFRelease(v);
}

TEST_F(RegistryTree, ArraysAreIndexedByTheLastComponent) {
  CFStringRef e0 = cf("zero"), e1 = cf("one"), e2 = cf("two");
  const void *items[] = {e0, e1, e2};
  CFArrayRef list = CFArrayCreate(nullptr, items, 3, &kCFTypeArrayCallBacks);
  ASSERT_TRUE(set("cfg/list", list));
  struct Case {
    const char *path;
    CFTypeRef value;
  } cases[] = {{"cfg/list/1", e1},  {"cfg/list/0", e0},    {"cfg/list/2", e2},
               {"cfg/list/9", nullptr}, {"cfg/list/-1", nullptr}, {"cfg/list/x", e0},
               {"cfg/list/2abc", e2}, {"cfg/list/+1", e1},   {"cfg/list/1/x", nullptr},
               {"cfg/list/", list}};
  for (const Case &c : cases) EXPECT_EQ(get(c.path), c.value) << c.path;
  CFNumberRef v = num(1);
  EXPECT_FALSE(set("cfg/list/1", v));  // arrays are read, never written, through paths
  EXPECT_FALSE(remove("cfg/list/1"));
  CFRelease(v);
  CFRelease(list);
  CFRelease(e0);
  CFRelease(e1);
  CFRelease(e2);
}

TEST(RegistryValues, StorableTypes) {
  CFStringRef s = cf("s");
  CFNumberRef n = num(5);
  double d = 1.5;
  CFNumberRef real = CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
  CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>("x"), 1);
  CFDateRef date = CFDateCreate(nullptr, 0);
  CFArrayRef empty = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
  const void *good[] = {s, n, empty};
  CFArrayRef mixed = CFArrayCreate(nullptr, good, 3, &kCFTypeArrayCallBacks);
  const void *nestedItems[] = {mixed};
  CFArrayRef nested = CFArrayCreate(nullptr, nestedItems, 1, &kCFTypeArrayCallBacks);
  const void *withBool[] = {s, kCFBooleanTrue};
  CFArrayRef boolArray = CFArrayCreate(nullptr, withBool, 2, &kCFTypeArrayCallBacks);
  const void *withData[] = {data};
  CFArrayRef dataArray = CFArrayCreate(nullptr, withData, 1, &kCFTypeArrayCallBacks);
  const void *deepBad[] = {boolArray};
  CFArrayRef nestedBad = CFArrayCreate(nullptr, deepBad, 1, &kCFTypeArrayCallBacks);
  const void *keys[] = {s};
  const void *vals[] = {kCFBooleanTrue};
  CFDictionaryRef dictWithBool = CFDictionaryCreate(nullptr, keys, vals, 1,
                                                    &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks);
  struct Case {
    const char *what;
    CFTypeRef value;
    bool base, storable;
  } cases[] = {
      {"string", s, true, true},
      {"integer", n, true, true},
      {"real", real, true, true},
      {"empty array", empty, false, true},
      {"array of storables", mixed, false, true},
      {"nested arrays", nested, false, true},
      {"dictionary holding a boolean", dictWithBool, false, true},
      {"array holding a boolean", boolArray, false, false},
      {"array holding data", dataArray, false, false},
      {"array of an array holding a boolean", nestedBad, false, false},
      {"boolean", kCFBooleanTrue, false, false},
      {"data", data, false, false},
      {"date", date, false, false},
      {"null", kCFNull, false, false},
      {"NULL", nullptr, false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(validBaseType(c.value), c.base) << c.what;
    EXPECT_EQ(validRegistryType(c.value), c.storable) << c.what;
  }
  for (CFTypeRef o : {(CFTypeRef)s, (CFTypeRef)n, (CFTypeRef)real, (CFTypeRef)data,
                      (CFTypeRef)date, (CFTypeRef)empty, (CFTypeRef)mixed, (CFTypeRef)nested,
                      (CFTypeRef)boolArray, (CFTypeRef)dataArray, (CFTypeRef)nestedBad,
                      (CFTypeRef)dictWithBool})
    CFRelease(o);
}

// ---- The argument checks ----

// True when line is head, a decimal line number, then tail.
bool isReportLine(const std::string &line, const std::string &head, const std::string &tail) {
  if (line.compare(0, head.size(), head) != 0) return false;
  size_t i = head.size(), digits = 0;
  while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i, ++digits;
  return digits > 0 && line.substr(i) == tail;
}
bool isCoreErrorLine(const std::string &line, const std::string &message) {
  return isReportLine(line, "Core error: " + message + ". In registry/QKRegistry, line ", ".\n");
}

TEST(RegistryChecks, CodesAndReportLines) {
  QKRegistry reg = {};
  struct Case {
    const char *what;
    bool (*check)(QKRegistry *);
    int code;
    const char *message;  // nullptr: passes, prints nothing, changes no code
  } cases[] = {
      {"NULL key path", [](QKRegistry *r) -> bool { return validateKeyPath(r, nullptr); }, 11,
       "Invalid registry key path"},
      {"empty key path", [](QKRegistry *r) -> bool { return validateKeyPath(r, CFSTR("")); }, 11,
       "Invalid registry key path"},
      {"NULL value", [](QKRegistry *r) -> bool { return validateValue(r, nullptr); }, 10,
       "Invalid value"},
      {"boolean value",
       [](QKRegistry *r) -> bool { return validateValue(r, kCFBooleanFalse); }, 9,
       "Invalid value type"},
      {"key path", [](QKRegistry *r) -> bool { return validateKeyPath(r, CFSTR("a")); }, 0,
       nullptr},
      {"string value", [](QKRegistry *r) -> bool { return validateValue(r, CFSTR("v")); }, 0,
       nullptr},
  };
  for (const Case &c : cases) {
    reg.errorCode = 77;
    lastErrorCode = 77;
    testing::internal::CaptureStderr();
    bool ok = c.check(&reg);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.message == nullptr) {
      EXPECT_TRUE(ok) << c.what;
      EXPECT_EQ(err, "") << c.what;
      EXPECT_EQ(reg.errorCode, 77) << c.what;
      EXPECT_EQ(lastErrorCode, 77) << c.what;
    } else {
      EXPECT_FALSE(ok) << c.what;
      EXPECT_TRUE(isCoreErrorLine(err, c.message)) << c.what << ": " << err;
      EXPECT_EQ(reg.errorCode, c.code) << c.what;
      EXPECT_EQ(lastErrorCode, c.code) << c.what;
    }
  }
  // Without a handle only the process-wide code is set.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(validateValue(nullptr, nullptr));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(lastErrorCode, 10);
  lastErrorCode = 0;
}

// ---- Folder services ----

int removeEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

class RegistryFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qk_registry_tree_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  std::string path(const std::string &rel) const { return root_ + "/" + rel; }
  CFURLRef url(const std::string &rel, bool dir) {
    CFStringRef p = cf(path(rel));
    CFURLRef u = CFURLCreateWithFileSystemPath(nullptr, p, kCFURLPOSIXPathStyle, dir);
    CFRelease(p);
    return u;
  }
  mode_t modeOf(const std::string &rel) {
    struct stat st;
    EXPECT_EQ(lstat(path(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }

  std::string root_;
  mode_t oldMask_ = 022;
};

TEST_F(RegistryFolders, ValidatePathCreatesMissingLevelsTopDown) {
  ASSERT_EQ(mkdir(path("base").c_str(), 0750), 0);
  CFURLRef leaf = url("base/one/two/three", true);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(validatePath(leaf));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(modeOf("base"), 0750u);  // an existing ancestor keeps its mode
  for (const char *p : {"base/one", "base/one/two", "base/one/two/three"})
    EXPECT_EQ(modeOf(p), 0755u) << p;  // new folders: the default mode (umask 022)

  // The next call finds the asked-for folder and opens it; its ancestors stay as they are.
  EXPECT_TRUE(validatePath(leaf));
  EXPECT_EQ(modeOf("base/one/two/three"), 0777u);
  EXPECT_EQ(modeOf("base/one/two"), 0755u);
  EXPECT_EQ(modeOf("base/one"), 0755u);
  EXPECT_EQ(modeOf("base"), 0750u);
  CFRelease(leaf);
}

// Regression: the climb to the deepest existing ancestor used one stack frame holding two
// file references (8 KB) per missing level, so a long chain of missing folders overflowed the
// stack. The check runs on a thread with a 256 KB stack, which 100 such frames overflow.
TEST_F(RegistryFolders, ValidatePathClimbsManyMissingLevelsOnASmallStack) {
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

TEST_F(RegistryFolders, ValidatePathReportsTheFolderItCannotCreate) {
  int fd = open(path("file").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  CFURLRef under = url("file/sub/deeper", true);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(validatePath(under));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(isReportLine(err, "ERROR: In registry/qk_registry_core, line ",
                           ". Error create sub folder: Error code=-120\n"))
      << err;  // one line: the deeper level is never tried
  EXPECT_EQ(modeOf("file"), 0644u);
  CFRelease(under);
}

TEST_F(RegistryFolders, RepairPermissionsOpensTheItemButNeverFollowsALink) {
  int fd = open(path("reg.plist").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  CFURLRef file = url("reg.plist", false);
  EXPECT_EQ(repairPermissions(file), 0);
  EXPECT_EQ(modeOf("reg.plist"), 0777u);

  fd = open(path("secret").c_str(), O_CREAT | O_WRONLY, 0600);
  close(fd);
  ASSERT_EQ(symlink(path("secret").c_str(), path("planted").c_str()), 0);
  CFURLRef planted = url("planted", false);
  EXPECT_EQ(repairPermissions(planted), -1);
  EXPECT_EQ(modeOf("secret"), 0600u);

  // A shared folder keeps its sticky bit (a registry kept directly in /tmp must not let
  // every user delete every other user's files there).
  ASSERT_EQ(mkdir(path("shared").c_str(), 01755), 0);
  ASSERT_EQ(chmod(path("shared").c_str(), 01755), 0);
  CFURLRef shared = url("shared", true);
  EXPECT_EQ(repairPermissions(shared), 0);
  struct stat st;
  ASSERT_EQ(stat(path("shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  CFRelease(shared);

  CFURLRef missing = url("missing", false);
  EXPECT_EQ(repairPermissions(missing), -1);
  CFRelease(missing);
  CFRelease(planted);
  CFRelease(file);
}

}  // namespace

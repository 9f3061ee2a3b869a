// The kernel extension records and their collector over fixture bundle trees and a fixture
// /proc/modules (below the settable system root): how records are filled, the ownership check,
// the dependency check and its version rules, loaded modules, locations, plug-ins, iteration,
// cleaning and a second collect, and a folder of 5,000 bundles.
//
// Bundles pass the ownership check only when root or group 0 owns their files, which is the
// case when the suite runs as root (as CI does); the cases that need valid records skip with a
// message otherwise.
#include "qkcore/os_components/QKKextCollector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "common/kext_fixture.h"
#include "qkcore/cf_helpers/fun_helpers.h"
#include "qkcore/cf_helpers/qk_report_handler.h"
#include "qkcore/os_components/QKKext.h"
#include "qkcore/platform/Folders.h"
#include "qkcore/platform/SystemRoot.h"

namespace {

namespace fs = std::filesystem;
using qktest::kextKeys;
using qktest::makeBundle;
using qktest::TempFolder;

std::string str(CFStringRef s) { return s == nullptr ? "(null)" : getStdStr(s); }

// The keys of a bundle of version 1.0 that needs the given libraries (identifier, version).
qktest::InfoKeys withLib(const char *id, std::vector<std::pair<std::string, std::string>> libs) {
  qktest::InfoKeys k = kextKeys(id, "1.0");
  k.hasLibraries = true;
  k.libraries = std::move(libs);
  return k;
}

#define REQUIRE_ROOT_OWNED_FIXTURES()                                                      \
  do {                                                                                     \
    if (geteuid() != 0)                                                                    \
      GTEST_SKIP() << "fixture files owned by this user fail the ownership check; run as " \
                      "root";                                                              \
  } while (0)

class Collector : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "root/proc");
    QKPlatformSetSystemRoot(tmp_.str("root").c_str());
    setModules("");
    sys_ = tmp_.path() / "sys";
    local_ = tmp_.path() / "local";
    fs::create_directories(sys_);
  }
  void TearDown() override { QKPlatformSetSystemRoot(nullptr); }
  void setModules(const std::string &text) {
    qktest::writeFile(tmp_.path() / "root/proc/modules", text);
  }
  // A collector over the given folders, collected.
  QKKextCollector *collect(std::vector<fs::path> folders) {
    QKKextCollector *c = new QKKextCollector();
    for (const fs::path &f : folders) c->addLocation(f.c_str());
    c->collect(QK_KEXT_FILTER_ALL);
    return c;
  }
  QKKext *find(QKKextCollector *c, const char *id) {
    CFStringRef s = CFStringCreateWithCString(nullptr, id, kCFStringEncodingUTF8);
    QKKext *k = c->getCollectedWithID(s);
    CFRelease(s);
    return k;
  }
  std::vector<std::string> ids(QKKextCollector *c) {
    std::vector<std::string> out;
    QKKextCollector::QKKextIterator *it = c->iterator();
    while (QKKext *k = it->next()) out.push_back(str(k->getID()));
    return out;
  }
  TempFolder tmp_;
  fs::path sys_, local_;
};

TEST_F(Collector, RecordsAreFilledFromTheInformationDictionary) {
  makeBundle(sys_ / "full.kext", kextKeys("com.example.full", "3.1",
                                          {{"CFBundleShortVersionString", "3.1 (shown)"},
                                           {"OSBundleCompatibleVersion", "2.0"},
                                           {"CFBundleGetInfoString", "Full bundle, 2024"}}));
  makeBundle(sys_ / "noshort.kext", kextKeys("com.example.noshort", "1.2"));
  makeBundle(sys_ / "exe.kext", qktest::stringKeys({{"CFBundleIdentifier", "com.example.exe"},
                                                    {"CFBundleVersion", "1.0"},
                                                    {"CFBundleExecutable", "exe_name"}}));
  makeBundle(sys_ / "noname.kext", qktest::stringKeys({{"CFBundleIdentifier", "com.example.noname"},
                                                       {"CFBundleVersion", "1.0"}}));
  makeBundle(sys_ / "nover.kext", qktest::stringKeys({{"CFBundleIdentifier", "com.example.nover"},
                                                      {"CFBundleName", "n"}}));
  makeBundle(sys_ / "noid.kext", qktest::stringKeys({{"CFBundleVersion", "1.0"}}));
  qktest::writeFile(sys_ / "numbers.kext/Contents/Info.plist",
                    "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                    "<string>com.example.numbers</string><key>CFBundleName</key><integer>5"
                    "</integer><key>CFBundleVersion</key><integer>1</integer></dict></plist>");
  QKKextCollector *c = collect({sys_});
  EXPECT_EQ(ids(c), (std::vector<std::string>{"com.example.exe", "com.example.full",
                                              "com.example.noname", "com.example.noshort",
                                              "com.example.nover", "com.example.numbers"}));
  QKKext *full = find(c, "com.example.full");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(str(full->getVersion()), "3.1 (shown)");
  EXPECT_EQ(str(full->getKextVersion()), "3.1");
  EXPECT_EQ(str(full->getCompatibleVersion()), "2.0");
  EXPECT_EQ(str(full->getDescription()), "Full bundle, 2024");
  EXPECT_EQ(str(full->getName()), "com.example.full");
  EXPECT_EQ(str(full->getPath()), (sys_ / "full.kext").string());
  EXPECT_EQ(full->getVersionNumber(), 301009000.0L);
  EXPECT_EQ(full->getCompatibleVersionNumber(), 200009000.0L);
  struct stat st;
  ASSERT_EQ(stat((sys_ / "full.kext").c_str(), &st), 0);
  EXPECT_EQ(full->getModificationDate(), (double)st.st_mtime);
  EXPECT_FALSE(full->isActive());
  EXPECT_EQ(full->getLoadAddress(), 0u);

  QKKext *noshort = find(c, "com.example.noshort");
  EXPECT_EQ(str(noshort->getVersion()), "1.2");  // the bundle version stands in
  EXPECT_EQ(noshort->getCompatibleVersion(), nullptr);
  EXPECT_EQ(noshort->getDescription(), nullptr);
  EXPECT_EQ(str(find(c, "com.example.exe")->getName()), "exe_name");
  // Invalid: no name and no executable; no bundle version; values of the wrong type.
  EXPECT_FALSE(find(c, "com.example.noname")->isValid());
  EXPECT_EQ(find(c, "com.example.noname")->getName(), nullptr);
  EXPECT_FALSE(find(c, "com.example.nover")->isValid());
  EXPECT_EQ(find(c, "com.example.nover")->getVersion(), nullptr);
  EXPECT_FALSE(find(c, "com.example.numbers")->isValid());
  EXPECT_FALSE(find(c, "com.example.numbers")->isDependenciesValid());
  if (geteuid() == 0) {
    EXPECT_TRUE(full->isValid());
    EXPECT_TRUE(full->isDependenciesValid());  // no libraries
  }
  delete c;
}

// The ownership check: a file owned by user 501 and group 20 fails it, 501 with group 0
// passes; files inside PlugIns are not checked (they belong to the plug-ins), the PlugIns
// folder itself is.
TEST_F(Collector, OwnershipCheckOfTheBundlesFiles) {
  REQUIRE_ROOT_OWNED_FIXTURES();
  struct Case {
    const char *id;
    const char *file;  // below the bundle
    uid_t uid;
    gid_t gid;
    bool valid;
  } cases[] = {
      {"com.example.staff", "Contents/MacOS/driver", 501, 20, false},
      {"com.example.wheel", "Contents/MacOS/driver", 501, 0, true},
      {"com.example.deep", "Contents/Resources/a/b/c.txt", 501, 20, false},
      {"com.example.folder", "Contents/Resources", 501, 20, false},
      {"com.example.inplugin", "Contents/PlugIns/inner.kext/Contents/MacOS/x", 501, 20, true},
      {"com.example.pluginsdir", "Contents/PlugIns", 501, 20, false},
  };
  for (const Case &k : cases) {
    fs::path b = sys_ / (std::string(k.id) + ".kext");
    makeBundle(b, kextKeys(k.id, "1.0"));
    fs::path f = b / k.file;
    if (std::string(k.file).find('.') != std::string::npos ||
        std::string(k.file).find("MacOS") != std::string::npos)
      qktest::writeFile(f, "x");
    else
      fs::create_directories(f);
    ASSERT_EQ(chown(f.c_str(), k.uid, k.gid), 0) << f;
  }
  QKKextCollector *c = collect({sys_});
  for (const Case &k : cases) {
    QKKext *r = find(c, k.id);
    ASSERT_NE(r, nullptr) << k.id;
    EXPECT_EQ(r->isValid(), k.valid) << k.id;
  }
  delete c;
  EXPECT_FALSE(validateKextComp((sys_ / "missing").c_str()));
}

// Dependencies on a library with compatible version 1.0 and version 2.0: a required version
// is satisfied when 1.0 <= required <= 2.0.
TEST_F(Collector, DependencyVersionRules) {
  REQUIRE_ROOT_OWNED_FIXTURES();
  makeBundle(sys_ / "lib.kext",
             kextKeys("com.example.lib", "2.0", {{"OSBundleCompatibleVersion", "1.0"}}));
  makeBundle(sys_ / "nocompat.kext", kextKeys("com.example.nocompat", "2.0"));
  struct Case {
    const char *id;
    const char *library;
    const char *required;
    bool valid;
  } cases[] = {
      {"r15", "com.example.lib", "1.5", true},
      {"r20", "com.example.lib", "2.0", true},
      {"r10", "com.example.lib", "1.0", true},
      {"r21", "com.example.lib", "2.1", false},
      {"r09", "com.example.lib", "0.9", false},
      {"rbad", "com.example.lib", "x.y", false},
      {"rnc01", "com.example.nocompat", "0.1", true},  // no compatible version: all up to 2.0
      {"rnc21", "com.example.nocompat", "2.1", false},
      {"rnobad", "com.example.nocompat", "junk", false},
      {"rmissing", "com.example.nowhere", "1.0", false},
  };
  for (const Case &k : cases) {
    qktest::InfoKeys keys = kextKeys(k.id, "1.0");
    keys.hasLibraries = true;
    keys.libraries = {{k.library, k.required}};
    makeBundle(sys_ / (std::string(k.id) + ".kext"), keys);
  }
  qktest::InfoKeys empty = kextKeys("com.example.emptylibs", "1.0");
  empty.hasLibraries = true;  // an empty OSBundleLibraries: no dependencies
  makeBundle(sys_ / "emptylibs.kext", empty);
  QKKextCollector *c = collect({sys_});
  for (const Case &k : cases) {
    QKKext *r = find(c, k.id);
    ASSERT_NE(r, nullptr) << k.id;
    EXPECT_TRUE(r->isValid()) << k.id;
    EXPECT_EQ(r->isDependenciesValid(), k.valid) << k.id << " requires " << k.required;
  }
  QKKext *e = find(c, "com.example.emptylibs");
  EXPECT_EQ(e->getLibraries(), nullptr);
  EXPECT_TRUE(e->isDependenciesValid());
  delete c;
}

TEST_F(Collector, DependencyCyclesAndChains) {
  REQUIRE_ROOT_OWNED_FIXTURES();
  makeBundle(sys_ / "a.kext", withLib("cycle.a", {{"cycle.b", "1.0"}}));
  makeBundle(sys_ / "b.kext", withLib("cycle.b", {{"cycle.a", "1.0"}}));
  // A chain whose far end misses a library: every record up the chain fails.
  makeBundle(sys_ / "c1.kext", withLib("chain.1", {{"chain.2", "1.0"}}));
  makeBundle(sys_ / "c2.kext", withLib("chain.2", {{"chain.3", "1.0"}}));
  makeBundle(sys_ / "c3.kext", withLib("chain.3", {{"absent", "1.0"}}));
  // A library that is itself invalid (no version) is not satisfied.
  makeBundle(sys_ / "i.kext", withLib("needs.invalid", {{"invalid", "1.0"}}));
  makeBundle(sys_ / "inv.kext", qktest::stringKeys({{"CFBundleIdentifier", "invalid"}}));
  QKKextCollector *c = collect({sys_});
  EXPECT_TRUE(find(c, "cycle.a")->isDependenciesValid());
  EXPECT_TRUE(find(c, "cycle.b")->isDependenciesValid());
  for (const char *id : {"chain.1", "chain.2", "chain.3", "needs.invalid"})
    EXPECT_FALSE(find(c, id)->isDependenciesValid()) << id;
  delete c;
}

// A cycle with a member whose other dependency is missing: no member is satisfied, whichever
// of them the check meets first (the one met second used to keep the first one's provisional
// answer and stay valid).
TEST_F(Collector, CycleWithAFailingMemberFailsWhole) {
  REQUIRE_ROOT_OWNED_FIXTURES();
  // The failing member checked first (x.a < x.b), then last (y.b > y.a).
  makeBundle(sys_ / "xa.kext", withLib("x.a", {{"x.b", "1.0"}, {"absent", "1.0"}}));
  makeBundle(sys_ / "xb.kext", withLib("x.b", {{"x.a", "1.0"}}));
  makeBundle(sys_ / "ya.kext", withLib("y.a", {{"y.b", "1.0"}}));
  makeBundle(sys_ / "yb.kext", withLib("y.b", {{"y.a", "1.0"}, {"absent", "1.0"}}));
  // Three in a ring, the first with a version it cannot have; one outside needing the ring.
  makeBundle(sys_ / "z1.kext", withLib("z.1", {{"z.2", "1.0"}, {"x.b", "9.0"}}));
  makeBundle(sys_ / "z2.kext", withLib("z.2", {{"z.3", "1.0"}}));
  makeBundle(sys_ / "z3.kext", withLib("z.3", {{"z.1", "1.0"}}));
  makeBundle(sys_ / "zz.kext", withLib("zz.user", {{"z.3", "1.0"}}));
  QKKextCollector *c = collect({sys_});
  for (const char *id : {"x.a", "x.b", "y.a", "y.b", "z.1", "z.2", "z.3", "zz.user"}) {
    ASSERT_NE(find(c, id), nullptr) << id;
    EXPECT_TRUE(find(c, id)->isValid()) << id;
    EXPECT_FALSE(find(c, id)->isDependenciesValid()) << id;
  }
  delete c;
}

TEST_F(Collector, LoadedModuleMakesTheRecordActive) {
  setModules(
      "com.example.loaded 73728 4 - Live 0xffffffffc0123000\n"
      "com.example.loaded 1 1 - Live 0x1\n"  // a second entry of a name: the first counts
      "other 4096 0 - Live 0x0\n");
  qktest::InfoKeys keys = kextKeys("com.example.loaded", "1.0");
  keys.hasLibraries = true;
  keys.libraries = {{"com.example.absent", "1.0"}};  // not checked: loaded means satisfied
  makeBundle(sys_ / "loaded.kext", keys);
  makeBundle(sys_ / "idle.kext", kextKeys("com.example.idle", "1.0"));
  QKKextCollector *c = collect({sys_});
  QKKext *k = find(c, "com.example.loaded");
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->isActive());
  EXPECT_EQ(k->getLoadAddress(), (vm_address_t)0xffffffffc0123000ull);
  EXPECT_EQ(k->getLoadedSize(), 73728u);
  EXPECT_EQ(k->getRefsNum(), 4);
  EXPECT_TRUE(k->isDependenciesValid());
  EXPECT_FALSE(find(c, "com.example.idle")->isActive());
  delete c;
}

TEST_F(Collector, UnreadableModuleListLeavesEveryRecordInactive) {
  fs::remove(tmp_.path() / "root/proc/modules");
  makeBundle(sys_ / "a.kext", kextKeys("com.example.a", "1.0"));
  testing::internal::CaptureStderr();
  QKKextCollector *c = collect({sys_});
  std::string err = testing::internal::GetCapturedStderr();
  const char kLine[] =
      "QKKextCollector: couldn't get list of loaded kexts from kernel - (os/kern) not "
      "supported\n";
  EXPECT_EQ(err, kLine);
  // The line is a report like every other: a handler the application set receives it instead.
  struct Caught {
    std::vector<std::pair<QKReportKind, std::string>> lines;
  } caught;
  QKPlatformSetReportHandler(
      [](QKReportKind kind, const char *line, size_t length, void *context) {
        static_cast<Caught *>(context)->lines.push_back({kind, std::string(line, length)});
      },
      &caught);
  testing::internal::CaptureStderr();
  c->collect(QK_KEXT_FILTER_ALL);
  err = testing::internal::GetCapturedStderr();
  QKPlatformSetReportHandler(nullptr, nullptr);
  EXPECT_EQ(err, "");
  const std::vector<std::pair<QKReportKind, std::string>> expected = {
      {kQKReportSystemError, kLine}};
  EXPECT_EQ(caught.lines, expected);
  QKKext *a = find(c, "com.example.a");
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->isActive());
  // The dependency check still ran.
  if (geteuid() == 0) {
    EXPECT_TRUE(a->isDependenciesValid());
  }
  delete c;
}

TEST_F(Collector, LocationsDuplicatesAndPlugIns) {
  fs::create_directories(local_);
  makeBundle(sys_ / "dup.kext", kextKeys("com.example.dup", "1.0"));
  makeBundle(local_ / "dup.kext", kextKeys("com.example.dup", "2.0"));
  // An outer bundle without identifier: its plug-ins are still scanned, nested ones too.
  makeBundle(sys_ / "outer.kext", qktest::stringKeys({{"CFBundleName", "outer"}}));
  makeBundle(sys_ / "outer.kext/Contents/PlugIns/inner.kext", kextKeys("com.example.inner", "1.0"));
  makeBundle(sys_ / "outer.kext/Contents/PlugIns/inner.kext/Contents/PlugIns/deepest.kext",
             kextKeys("com.example.deepest", "1.0"));
  makeBundle(sys_ / "outer.kext/Contents/PlugIns/notakext.bundle",
             kextKeys("com.example.notakext", "1.0"));
  QKKextCollector *c = new QKKextCollector();
  c->addLocation(sys_.c_str());
  c->addLocation(local_.c_str());
  c->addLocation(tmp_.str("missing").c_str());  // ignored
  c->addLocation(nullptr);
  c->collect(QK_KEXT_FILTER_ALL);
  EXPECT_EQ(ids(c), (std::vector<std::string>{"com.example.deepest", "com.example.dup",
                                              "com.example.inner"}));
  std::string dupPath = str(find(c, "com.example.dup")->getPath());
  EXPECT_TRUE(dupPath == (sys_ / "dup.kext").string() || dupPath == (local_ / "dup.kext").string())
      << dupPath;
  // Any filter value collects the same records.
  c->collect((QK_KEXT_FILTER)0);
  EXPECT_EQ(c->count(), 3u);
  delete c;
}

// Plug-ins folders that link back to the location (a symbolic link loop): each folder is
// scanned once, so the scan ends (two such bundles used to make it walk 2^40 folders) and every
// record keeps the path it has in the location.
TEST_F(Collector, PlugInsLinkedBackToTheLocationAreScannedOnce) {
  for (const char *id : {"loop.a", "loop.b", "loop.c"}) {
    fs::path b = sys_ / (std::string(id) + ".kext");
    makeBundle(b, kextKeys(id, "1.0"));
    fs::create_directory_symlink("../..", b / "Contents/PlugIns");
  }
  fs::create_directory_symlink(sys_, local_);  // the same folder under a second name
  QKKextCollector *c = new QKKextCollector();
  c->addLocation(sys_.c_str());
  c->addLocation(local_.c_str());
  testing::internal::CaptureStderr();
  c->collect(QK_KEXT_FILTER_ALL);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids(c), (std::vector<std::string>{"loop.a", "loop.b", "loop.c"}));
  EXPECT_EQ(str(find(c, "loop.b")->getPath()), (sys_ / "loop.b.kext").string());
  EXPECT_EQ(err, "");
  delete c;
}

TEST_F(Collector, DefaultCollectorUsesTheExtensionFoldersThatExist) {
  makeBundle(sys_ / "s.kext", kextKeys("com.example.system", "1.0"));
  ASSERT_EQ(QKPlatformSetFolder(kSystemDomain, kExtensionFolderType, sys_.c_str()), noErr);
  ASSERT_EQ(QKPlatformSetFolder(kLocalDomain, kExtensionFolderType, local_.c_str()), noErr);
  QKKextCollector *c = QKKextCollector::createDefaultCollector();  // local_ does not exist
  EXPECT_EQ(ids(c), std::vector<std::string>{"com.example.system"});
  EXPECT_FALSE(fs::exists(local_));  // not created either
  delete c;
  QKPlatformResetFolders();
}

TEST_F(Collector, IteratorSteppingAndLifetime) {
  for (const char *id : {"b.second", "a.first", "B.upper", "c.third"}) {
    makeBundle(sys_ / (std::string(id) + ".kext"), kextKeys(id, "1.0"));
  }
  QKKextCollector *c = collect({sys_});
  QKKextCollector::QKKextIterator *first = c->iterator();
  EXPECT_EQ(first->count(), 4u);
  EXPECT_EQ(str(first->next()->getID()), "B.upper");  // byte order: upper case first
  // A second iterator() replaces (and deletes) the first; the new one starts at the front.
  QKKextCollector::QKKextIterator *it = c->iterator();
  std::vector<std::string> seen;
  while (it->hasNext()) seen.push_back(str(it->next()->getID()));
  EXPECT_EQ(seen, (std::vector<std::string>{"B.upper", "a.first", "b.second", "c.third"}));
  EXPECT_EQ(it->next(), nullptr);
  EXPECT_FALSE(it->hasNext());
  it->reset();
  EXPECT_EQ(str(it->next()->getID()), "B.upper");
  delete c;  // deletes the iterator too
}

TEST_F(Collector, CleanEmptiesAndASecondCollectStartsOver) {
  makeBundle(sys_ / "a.kext", kextKeys("com.example.a", "1.0"));
  makeBundle(sys_ / "b.kext", kextKeys("com.example.b", "1.0"));
  QKKextCollector *c = collect({sys_});
  EXPECT_EQ(c->count(), 2u);
  c->iterator();
  c->clean();
  EXPECT_EQ(c->count(), 0u);
  EXPECT_FALSE(c->iterator()->hasNext());
  c->clean();  // twice: nothing left to destroy

  // The second collect reads the module list again and sees the folder as it is now.
  setModules("com.example.a 4096 1 - Live 0x0\n");
  fs::remove_all(sys_ / "b.kext");
  makeBundle(sys_ / "c.kext", kextKeys("com.example.c", "1.0"));
  c->collect(QK_KEXT_FILTER_ALL);
  EXPECT_EQ(ids(c), (std::vector<std::string>{"com.example.a", "com.example.c"}));
  EXPECT_TRUE(find(c, "com.example.a")->isActive());
  setModules("");
  c->collect(QK_KEXT_FILTER_ALL);
  EXPECT_FALSE(find(c, "com.example.a")->isActive());
  delete c;  // the sanitizer build sees any record, list or executor left behind
}

TEST_F(Collector, PathConstructorAndCopying) {
  makeBundle(sys_ / "p.kext", kextKeys("com.example.p", "4.2"));
  QKKextCollector c;
  CFStringRef good = getCFStrFromBytes((sys_ / "p.kext").c_str());
  QKKext k(good, &c);
  EXPECT_EQ(str(k.getID()), "com.example.p");
  EXPECT_EQ(str(k.getVersion()), "4.2");
  EXPECT_EQ(k.getPath(), good);
  CFRelease(good);
  EXPECT_THROW(QKKext copy(k), const char *);

  // Not a bundle: a file, and nothing at all. The record keeps its path and is invalid.
  qktest::writeFile(sys_ / "file.kext", "x");
  for (const char *p : {"file.kext", "missing.kext"}) {
    CFStringRef s = getCFStrFromBytes((sys_ / p).c_str());
    testing::internal::CaptureStderr();
    QKKext r(s, &c);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.getID(), nullptr) << p;
    EXPECT_FALSE(r.isValid()) << p;
    EXPECT_EQ(str(r.getPath()), (sys_ / p).string());
    EXPECT_FALSE(r.checkDependencies()) << p;
    if (std::string(p) == "missing.kext") {
      EXPECT_EQ(err, "QKKext error: : No such file or directory\n");
    }
    CFRelease(s);
  }
  EXPECT_THROW(QKKextCollector copy(c), const char *);
}

// A folder of 5,000 bundles: one task each, whatever number of threads the system grants.
TEST_F(Collector, FiveThousandBundles) {
  const int kBundles = 5000;
  std::string plist;
  for (int i = 0; i < kBundles; ++i) {
    char id[32];
    snprintf(id, sizeof id, "org.example.k%05d", i);
    makeBundle(sys_ / (std::string(id) + ".kext"), kextKeys(id, "1.0"));
  }
  QKKextCollector *c = collect({sys_});
  EXPECT_EQ(c->count(), (size_t)kBundles);
  QKKextCollector::QKKextIterator *it = c->iterator();
  std::string previous;
  size_t n = 0;
  while (QKKext *k = it->next()) {
    std::string id = str(k->getID());
    EXPECT_LT(previous, id);
    previous = id;
    ++n;
  }
  EXPECT_EQ(n, (size_t)kBundles);
  delete c;
}

// Twenty bundles of one identifier in two locations: the record is always the first in the
// scan (the first location, the first name in it), however the tasks finish, and so is the
// verdict of a bundle that needs a version only that one has.
TEST_F(Collector, OfBundlesSharingAnIdentifierTheFirstInScanOrderStays) {
  for (int i = 0; i < 20; ++i) {
    char name[32];
    snprintf(name, sizeof name, "d%02d.kext", i);
    fs::path where = (i < 10 ? sys_ : local_) / name;
    makeBundle(where, kextKeys("com.example.dup", i == 0 ? "5.0" : "1." + std::to_string(i)));
  }
  makeBundle(sys_ / "user.kext", withLib("com.example.user", {{"com.example.dup", "5.0"}}));
  for (int run = 0; run < 20; ++run) {
    QKKextCollector *c = collect({sys_, local_});
    QKKext *dup = find(c, "com.example.dup");
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(str(dup->getPath()), (sys_ / "d00.kext").string()) << "run " << run;
    if (geteuid() == 0) {
      EXPECT_TRUE(find(c, "com.example.user")->isDependenciesValid());
    }
    delete c;
  }
}

}  // namespace

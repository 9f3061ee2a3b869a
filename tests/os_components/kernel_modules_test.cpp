// Kernel modules as extension records: a fixture modules folder (small ELF objects with a
// ".modinfo" section added by objcopy, and its modules.dep) and a fixture /proc/modules below
// the system root. Versions, dependencies (presence only), loaded state and the ownership
// check of the module file.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <string>

#include "common/kext_fixture.h"
#include "qkcore/cf_helpers/fun_helpers.h"
#include "qkcore/os_components/QKKextCollector.h"
#include "qkcore/platform/SystemRoot.h"

namespace {

namespace fs = std::filesystem;

std::string str(CFStringRef s) { return s == nullptr ? "(null)" : getStdStr(s); }

TEST(KernelModuleRecords, ModulesFolderBecomesRecords) {
  if (!qktest::haveObjcopy()) GTEST_SKIP() << "objcopy is not installed";
  qktest::TempFolder tmp;
  fs::path base = tmp.path() / "base.o";
  if (!qktest::writeBaseElf(base)) GTEST_SKIP() << "not a 64-bit ELF system";
  fs::path mods = tmp.path() / "lib/modules/6.1.0-fixture";
  const std::string vm = "6.1.0-fixture SMP preempt mod_unload";
  ASSERT_TRUE(qktest::writeModule(base, mods / "kernel/top.ko",
                                  {{"version", "1.4"}, {"depends", "mid"}, {"vermagic", vm}}));
  ASSERT_TRUE(
      qktest::writeModule(base, mods / "kernel/mid.ko", {{"depends", "leaf"}, {"vermagic", vm}}));
  ASSERT_TRUE(qktest::writeModule(base, mods / "kernel/leaf.ko", {{"depends", ""}}));
  ASSERT_TRUE(qktest::writeModule(base, mods / "kernel/orphan.ko",
                                  {{"depends", "leaf,gone"}, {"vermagic", vm}}));
  ASSERT_TRUE(
      qktest::writeModule(base, mods / "kernel/up.ko", {{"depends", "orphan"}, {"vermagic", vm}}));
  ASSERT_TRUE(qktest::writeModule(base, mods / "kernel/loaded.ko",
                                  {{"depends", "gone"}, {"vermagic", vm}}));
  qktest::writeFile(mods / "modules.dep",
                    "kernel/top.ko: kernel/mid.ko kernel/leaf.ko\n"
                    "kernel/mid.ko: kernel/leaf.ko\n"
                    "kernel/leaf.ko:\n"
                    "kernel/orphan.ko: kernel/leaf.ko\n"
                    "kernel/up.ko: kernel/orphan.ko\n"
                    "kernel/loaded.ko:\n");
  qktest::writeFile(tmp.path() / "root/proc/modules", "loaded 16384 2 - Live 0xffffffffc0400000\n");
  QKPlatformSetSystemRoot(tmp.str("root").c_str());

  QKKextCollector c;
  CFStringRef release = CFSTR("9.9.9-running");
  c.addModuleLocation(mods.c_str(), release);
  c.addModuleLocation(tmp.str("missing").c_str());  // ignored
  c.collect(QK_KEXT_FILTER_ALL);
  QKPlatformSetSystemRoot(nullptr);

  auto find = [&](const char *id) {
    CFStringRef s = getCFStrFromBytes(id);
    QKKext *k = c.getCollectedWithID(s);
    CFRelease(s);
    return k;
  };
  ASSERT_EQ(c.count(), 6u);
  QKKext *top = find("top");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(str(top->getVersion()), "1.4");
  EXPECT_EQ(str(top->getName()), "top");
  EXPECT_EQ(str(top->getPath()), (mods / "kernel/top.ko").string());
  EXPECT_EQ(str(find("mid")->getVersion()), "6.1.0-fixture");   // the release it was built for
  EXPECT_EQ(str(find("leaf")->getVersion()), "9.9.9-running");  // the kernel's release
  EXPECT_FALSE(top->isActive());

  QKKext *loaded = find("loaded");
  EXPECT_TRUE(loaded->isActive());
  EXPECT_EQ(loaded->getLoadAddress(), (vm_address_t)0xffffffffc0400000ull);
  EXPECT_EQ(loaded->getLoadedSize(), 16384u);
  EXPECT_EQ(loaded->getRefsNum(), 2);
  EXPECT_TRUE(loaded->isDependenciesValid());  // loaded: its modules are there

  if (geteuid() != 0) {
    EXPECT_FALSE(top->isValid());  // a module file owned by this user fails the check
    GTEST_SKIP() << "the dependency answers need root-owned module files; run as root";
  }
  for (const char *id : {"top", "mid", "leaf", "orphan", "up"}) {
    EXPECT_TRUE(find(id)->isValid()) << id;
  }
  EXPECT_TRUE(top->isDependenciesValid());
  EXPECT_TRUE(find("mid")->isDependenciesValid());
  EXPECT_TRUE(find("leaf")->isDependenciesValid());
  EXPECT_FALSE(find("orphan")->isDependenciesValid());  // "gone" is not installed
  EXPECT_FALSE(find("up")->isDependenciesValid());      // needs orphan

  // A module file that fails the ownership check makes its record invalid.
  ASSERT_EQ(chown((mods / "kernel/leaf.ko").c_str(), 501, 20), 0);
  QKPlatformSetSystemRoot(tmp.str("root").c_str());
  c.collect(QK_KEXT_FILTER_ALL);
  QKPlatformSetSystemRoot(nullptr);
  EXPECT_FALSE(find("leaf")->isValid());
  EXPECT_FALSE(find("mid")->isDependenciesValid());
}

// Modules name what they need with "-" where the module's own name has "_" (the kernel's
// tools take the two as one), and files that are no module are records without a version.
TEST(KernelModuleRecords, DashAndUnderscoreAreOneAndUnreadableFilesAreInvalid) {
  if (!qktest::haveObjcopy()) GTEST_SKIP() << "objcopy is not installed";
  qktest::TempFolder tmp;
  fs::path base = tmp.path() / "base.o";
  if (!qktest::writeBaseElf(base)) GTEST_SKIP() << "not a 64-bit ELF system";
  fs::path mods = tmp.path() / "mods";
  ASSERT_TRUE(qktest::writeModule(base, mods / "kernel/twofish_x86_64_3way.ko",
                                  {{"depends", "twofish-x86_64"}, {"vermagic", "6.1.0 SMP"}}));
  ASSERT_TRUE(qktest::writeModule(base, mods / "kernel/twofish-x86_64.ko",
                                  {{"depends", ""}, {"vermagic", "6.1.0 SMP"}}));
  ASSERT_TRUE(qktest::writeModule(base, mods / "kernel/needs_broken.ko",
                                  {{"depends", "broken"}, {"vermagic", "6.1.0 SMP"}}));
  qktest::writeFile(mods / "kernel/broken.ko", "random bytes, not a module");
  qktest::writeFile(mods / "modules.dep",
                    "kernel/twofish_x86_64_3way.ko: kernel/twofish-x86_64.ko\n"
                    "kernel/twofish-x86_64.ko:\n"
                    "kernel/needs_broken.ko: kernel/broken.ko\n"
                    "kernel/broken.ko:\n");
  qktest::writeFile(tmp.path() / "root/proc/modules", "");
  QKPlatformSetSystemRoot(tmp.str("root").c_str());
  QKKextCollector c;
  c.addModuleLocation(mods.c_str(), CFSTR("9.9.9-running"));
  c.collect(QK_KEXT_FILTER_ALL);
  QKPlatformSetSystemRoot(nullptr);
  auto find = [&](const char *id) {
    CFStringRef s = getCFStrFromBytes(id);
    QKKext *k = c.getCollectedWithID(s);
    CFRelease(s);
    return k;
  };
  QKKext *broken = find("broken");
  ASSERT_NE(broken, nullptr);
  EXPECT_FALSE(broken->isValid());
  EXPECT_EQ(broken->getVersion(), nullptr);  // not the running kernel's release
  EXPECT_EQ(broken->getKextVersion(), nullptr);
  EXPECT_EQ(str(broken->getInvalidReason()), "not an ELF object nor xz, gzip or zstd data");
  EXPECT_FALSE(broken->isDependenciesValid());
  ASSERT_NE(find("twofish_x86_64"), nullptr);
  if (geteuid() != 0)
    GTEST_SKIP() << "the validity and dependency answers need root-owned module files; run as "
                    "root";
  EXPECT_EQ(find("twofish_x86_64_3way")->getInvalidReason(), nullptr);
  EXPECT_TRUE(find("twofish_x86_64_3way")->isDependenciesValid());
  EXPECT_FALSE(find("needs_broken")->isDependenciesValid());
}

// A chain of a hundred thousand records, each needing the next, checked on a thread with a
// 1 MiB stack: the check takes no stack per link. Module records whose file is "/" (owned by
// root) pass the ownership check for any user.
TEST(KernelModuleRecords, HundredThousandLinkChainOnASmallStack) {
  const int kLinks = 100000;
  QKKextCollector c;
  auto name = [](int i) {
    char buf[16];
    snprintf(buf, sizeof buf, "m%06d", i);
    return std::string(buf);
  };
  for (int i = 0; i < kLinks; ++i) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFStringRef n = getCFStrFromBytes(name(i).c_str());
    CFDictionarySetValue(d, kQKPlatformKernelModuleNameKey, n);
    CFRelease(n);
    CFDictionarySetValue(d, kQKPlatformKernelModulePathKey, CFSTR("/"));
    CFDictionarySetValue(d, kQKPlatformKernelModuleVersionKey, CFSTR("1.0"));
    CFMutableArrayRef deps = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    // The last one needs a module nobody has: every record of the chain fails.
    CFStringRef next = getCFStrFromBytes((i + 1 < kLinks ? name(i + 1) : "absent").c_str());
    CFArrayAppendValue(deps, next);
    CFRelease(next);
    CFDictionarySetValue(d, kQKPlatformKernelModuleDependsKey, deps);
    CFRelease(deps);
    c.addToCollection(new QKKext(d, nullptr, &c));
    CFRelease(d);
  }
  ASSERT_EQ(c.count(), (size_t)kLinks);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t t;
  ASSERT_EQ(0, pthread_create(
                   &t, &attr,
                   [](void *p) -> void * {
                     static_cast<QKKextCollector *>(p)->checkDependencies();
                     return nullptr;
                   },
                   &c));
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  size_t satisfied = 0;
  QKKextCollector::QKKextIterator *it = c.iterator();
  while (QKKext *k = it->next()) {
    EXPECT_TRUE(k->isValid());
    satisfied += k->isDependenciesValid();
  }
  EXPECT_EQ(satisfied, 0u);
}

}  // namespace

// Kernel modules as extension records: a fixture modules folder (small ELF objects with a
// ".modinfo" section added by objcopy, and its modules.dep) and a fixture /proc/modules below
// the system root. Versions, dependencies (presence only), loaded state and the ownership
// check of the module file.
#include <gtest/gtest.h>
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

}  // namespace

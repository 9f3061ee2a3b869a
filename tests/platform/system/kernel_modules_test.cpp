// Kernel modules: the loaded-module list from a fixture /proc/modules (records, links, the
// memory hand-back, a kernel without module support, an unreadable list), and the installed
// modules of a fixture modules folder read through libkmod.
#include <errno.h>
#include <gtest/gtest.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/KernelModules.h>
#include <qkcore/platform/SystemRoot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/kext_fixture.h"

namespace {

namespace fs = std::filesystem;
using qktest::TempFolder;

std::string str(CFTypeRef s) {
  if (s == nullptr) return "(null)";
  char buf[1024];
  CFStringGetCString(static_cast<CFStringRef>(s), buf, sizeof buf, kCFStringEncodingUTF8);
  return buf;
}

class LoadedModules : public ::testing::Test {
 protected:
  void SetUp() override { QKPlatformSetSystemRoot(tmp_.str().c_str()); }
  void TearDown() override { QKPlatformSetSystemRoot(nullptr); }
  void writeModules(const std::string &text) {
    qktest::writeFile(tmp_.path() / "proc/modules", text);
  }
  TempFolder tmp_;
};

TEST_F(LoadedModules, RecordsInTheKernelsOrderLinkedToTheNext) {
  writeModules(
      "nf_tables 286720 3 nft_chain_nat,nft_compat, Live 0xffffffffc0a00000\n"
      "garbage line\n"
      "loop 32768 0 - Live 0x0000000000000000 (E)\n"
      "nounload 4096 - - Live 0xffffffffc0000000\n");
  kmod_info_array_t array = 0;
  mach_msg_type_number_t size = 0;
  ASSERT_EQ(kmod_get_info(mach_host_self(), &array, &size), KERN_SUCCESS);
  ASSERT_EQ(size, 3 * sizeof(kmod_info_t));
  kmod_info_t *r = reinterpret_cast<kmod_info_t *>(array);
  EXPECT_STREQ(r[0].name, "nf_tables");
  EXPECT_EQ(r[0].size, 286720u);
  EXPECT_EQ(r[0].reference_count, 3);
  EXPECT_EQ(r[0].address, (vm_address_t)0xffffffffc0a00000ull);
  EXPECT_EQ(r[0].next, &r[1]);
  EXPECT_STREQ(r[1].name, "loop");
  EXPECT_EQ(r[1].address, 0u);  // what a reader without privilege sees
  EXPECT_EQ(r[1].next, &r[2]);
  EXPECT_STREQ(r[2].name, "nounload");
  EXPECT_EQ(r[2].reference_count, 0);  // "-": the kernel does not count
  EXPECT_EQ(r[2].next, nullptr);
  EXPECT_EQ(r[2].id, 3u);

  // Only the exact range handed out is given back.
  EXPECT_EQ(vm_deallocate(mach_task_self(), array, size - 1), KERN_INVALID_ADDRESS);
  EXPECT_EQ(vm_deallocate(mach_task_self(), array + 8, size), KERN_INVALID_ADDRESS);
  EXPECT_EQ(vm_deallocate(mach_task_self(), array, size), KERN_SUCCESS);
  EXPECT_EQ(vm_deallocate(mach_task_self(), array, size), KERN_INVALID_ADDRESS);  // twice
}

// Signed figures where the kernel writes unsigned ones: a negative size makes the line no
// module line (it used to read as 2^64 - 4096), a negative address reads as 0.
TEST_F(LoadedModules, NegativeFiguresAreNoSizesOrAddresses) {
  writeModules(
      "negsize -4096 1 - Live 0xffffffffc0a00000\n"
      "plussize +4096 1 - Live 0x0\n"
      "negaddr 4096 1 - Live 0x-10\n");
  kmod_info_array_t array = 0;
  mach_msg_type_number_t size = 0;
  ASSERT_EQ(kmod_get_info(mach_host_self(), &array, &size), KERN_SUCCESS);
  ASSERT_EQ(size, 1 * sizeof(kmod_info_t));
  kmod_info_t *r = reinterpret_cast<kmod_info_t *>(array);
  EXPECT_STREQ(r[0].name, "negaddr");
  EXPECT_EQ(r[0].size, 4096u);
  EXPECT_EQ(r[0].address, 0u);
  EXPECT_EQ(vm_deallocate(mach_task_self(), array, size), KERN_SUCCESS);
}

TEST_F(LoadedModules, EmptyMissingAndUnreadableLists) {
  kmod_info_array_t array = 1;
  mach_msg_type_number_t size = 1;
  // No /proc/modules: a kernel without module support.
  EXPECT_EQ(kmod_get_info(mach_host_self(), &array, &size), KERN_NOT_SUPPORTED);
  EXPECT_EQ(array, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_STREQ(mach_error_string(KERN_NOT_SUPPORTED), "(os/kern) not supported");

  writeModules("");
  EXPECT_EQ(kmod_get_info(mach_host_self(), &array, &size), KERN_SUCCESS);
  EXPECT_EQ(array, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(vm_deallocate(mach_task_self(), array, size), KERN_SUCCESS);

  // A folder in its place cannot be read as a list.
  fs::remove(tmp_.path() / "proc/modules");
  fs::create_directories(tmp_.path() / "proc/modules");
  EXPECT_EQ(kmod_get_info(mach_host_self(), &array, &size), KERN_FAILURE);
  EXPECT_EQ(kmod_get_info(mach_host_self(), nullptr, &size), KERN_INVALID_ARGUMENT);
  EXPECT_STREQ(mach_error_string(12345), "(os/kern) unknown error code");
}

TEST_F(LoadedModules, ListThatMayNotBeReadIsNoAccess) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 0000";
  writeModules("loop 32768 0 - Live 0x0\n");
  chmod(tmp_.str("proc/modules").c_str(), 0);
  kmod_info_array_t array;
  mach_msg_type_number_t size;
  EXPECT_EQ(kmod_get_info(mach_host_self(), &array, &size), KERN_NO_ACCESS);
}

TEST(InstalledModules, ModulesOfAFolderReadThroughLibkmod) {
  if (!qktest::haveObjcopy()) GTEST_SKIP() << "objcopy is not installed";
  TempFolder tmp;
  fs::path base = tmp.path() / "base.o";
  if (!qktest::writeBaseElf(base)) GTEST_SKIP() << "not a 64-bit ELF system";
  fs::path mods = tmp.path() / "lib/modules/6.1.0-test";
  ASSERT_TRUE(qktest::writeModule(base, mods / "kernel/fs/foo-fs.ko",
                                  {{"version", "2.5"},
                                   {"license", "GPL"},
                                   {"depends", "bar,baz"},
                                   {"vermagic", "6.1.0-test SMP mod_unload"}}));
  ASSERT_TRUE(qktest::writeModule(base, mods / "kernel/lib/bar.ko",
                                  {{"depends", ""}, {"vermagic", "6.1.0-test SMP"}}));
  qktest::writeFile(mods / "kernel/lib/notelf.ko", "not an ELF object");
  qktest::writeFile(mods / "modules.dep",
                    "kernel/fs/foo-fs.ko: kernel/lib/bar.ko kernel/lib/baz.ko\n"
                    "kernel/lib/bar.ko:\n"
                    "kernel/lib/notelf.ko:\n"
                    "kernel/lib/missing.ko:\n"
                    "kernel/lib/bar.ko:\n"  // named twice: listed once
                    "no colon here\n");

  CFArrayRef list = QKPlatformCopyInstalledKernelModules(mods.c_str());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(CFArrayGetCount(list), 4);
  auto at = [&](CFIndex i) { return (CFDictionaryRef)CFArrayGetValueAtIndex(list, i); };
  EXPECT_EQ(str(CFDictionaryGetValue(at(0), kQKPlatformKernelModuleNameKey)), "foo_fs");
  EXPECT_EQ(str(CFDictionaryGetValue(at(0), kQKPlatformKernelModulePathKey)),
            (mods / "kernel/fs/foo-fs.ko").string());
  EXPECT_EQ(str(CFDictionaryGetValue(at(0), kQKPlatformKernelModuleVersionKey)), "2.5");
  EXPECT_EQ(str(CFDictionaryGetValue(at(0), kQKPlatformKernelModuleVermagicKey)),
            "6.1.0-test SMP mod_unload");
  CFArrayRef deps = (CFArrayRef)CFDictionaryGetValue(at(0), kQKPlatformKernelModuleDependsKey);
  ASSERT_EQ(CFArrayGetCount(deps), 2);
  EXPECT_EQ(str(CFArrayGetValueAtIndex(deps, 0)), "bar");
  EXPECT_EQ(str(CFArrayGetValueAtIndex(deps, 1)), "baz");

  EXPECT_EQ(str(CFDictionaryGetValue(at(1), kQKPlatformKernelModuleNameKey)), "bar");
  EXPECT_EQ(CFDictionaryGetValue(at(1), kQKPlatformKernelModuleVersionKey), nullptr);
  EXPECT_EQ(
      CFArrayGetCount((CFArrayRef)CFDictionaryGetValue(at(1), kQKPlatformKernelModuleDependsKey)),
      0);
  // Files libkmod cannot read are listed with name and path only.
  for (CFIndex i : {2, 3}) {
    EXPECT_EQ(CFDictionaryGetValue(at(i), kQKPlatformKernelModuleVermagicKey), nullptr);
    EXPECT_EQ(
        CFArrayGetCount((CFArrayRef)CFDictionaryGetValue(at(i), kQKPlatformKernelModuleDependsKey)),
        0);
  }
  EXPECT_EQ(str(CFDictionaryGetValue(at(3), kQKPlatformKernelModuleNameKey)), "missing");
  CFRelease(list);

  errno = 0;
  EXPECT_EQ(QKPlatformCopyInstalledKernelModules(tmp.str("nowhere").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(QKPlatformCopyInstalledKernelModules(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(InstalledModules, KernelReleaseBelowTheSystemRoot) {
  TempFolder tmp;
  qktest::writeFile(tmp.path() / "proc/sys/kernel/osrelease", "9.9.9-fixture\n");
  QKPlatformSetSystemRoot(tmp.str().c_str());
  CFStringRef r = QKPlatformCopyKernelRelease();
  QKPlatformSetSystemRoot(nullptr);
  EXPECT_EQ(str(r), "9.9.9-fixture");
  CFRelease(r);
  // Without the file: the release uname reports.
  QKPlatformSetSystemRoot(tmp.str("empty").c_str());
  r = QKPlatformCopyKernelRelease();
  QKPlatformSetSystemRoot(nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(str(r).empty());
  CFRelease(r);
}

}  // namespace

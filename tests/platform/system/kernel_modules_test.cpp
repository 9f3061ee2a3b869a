// Kernel modules: the loaded-module list from a fixture /proc/modules (records, links, the
// memory hand-back, a kernel without module support, an unreadable list), and the installed
// modules of a fixture modules folder: plain and compressed module files, files that are no
// module and why, and the bound on what a compressed file may expand to.
#include <errno.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/KernelModules.h>
#include <qkcore/platform/SystemRoot.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/kext_fixture.h"
#include "common/sanitizer_build.h"

namespace {

namespace fs = std::filesystem;
using qktest::TempFolder;

// A null reference becomes the text "(null)", so comparing a missing dictionary value with an
// expected string fails with a readable mismatch. The tests also stream the result into their
// failure messages, where the value is often absent.
std::string str(CFTypeRef s) {
  if (s == nullptr) return "(null)";
  char buf[1024];
  CFStringGetCString(static_cast<CFStringRef>(s), buf, sizeof buf, kCFStringEncodingUTF8);
  return buf;
}

// Points the system root at a temporary folder that has no proc/modules until writeModules puts
// one there. EmptyMissingAndUnreadableLists relies on that for its first call.
class LoadedModules : public ::testing::Test {
 protected:
  void SetUp() override { QKPlatformSetSystemRoot(tmp_.str().c_str()); }
  // The root is a process-wide setting. Without this reset, later tests would go on looking below
  // this fixture's folder.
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
  // The array comes back as an integer address, not as a pointer, hence the 0 here and the
  // reinterpret_cast further down.
  kmod_info_array_t array = 0;
  mach_msg_type_number_t size = 0;
  ASSERT_EQ(kmod_get_info(mach_host_self(), &array, &size), KERN_SUCCESS);
  // The size counts bytes, not records. Four lines were written and the garbage one yields no
  // record, which leaves three.
  ASSERT_EQ(size, 3 * sizeof(kmod_info_t));
  kmod_info_t *r = reinterpret_cast<kmod_info_t *>(array);
  EXPECT_STREQ(r[0].name, "nf_tables");
  EXPECT_EQ(r[0].size, 286720u);
  EXPECT_EQ(r[0].reference_count, 3);
  EXPECT_EQ(r[0].address, (vm_address_t)0xffffffffc0a00000ull);
  // The links point into the same block, so they become invalid together with it when the range is
  // given back.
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
  // The two refused calls must not disturb the hand-out: the exact address and size still succeed
  // on the next line.
  EXPECT_EQ(vm_deallocate(mach_task_self(), array + 8, size), KERN_INVALID_ADDRESS);
  EXPECT_EQ(vm_deallocate(mach_task_self(), array, size), KERN_SUCCESS);
  // A successful release forgets the range, so a repeated one is reported as an error.
  EXPECT_EQ(vm_deallocate(mach_task_self(), array, size), KERN_INVALID_ADDRESS);  // twice
}

// Signed figures where the kernel writes unsigned ones: a negative size makes the line no
// module line (it used to read as 2^64 - 4096), a negative address reads as 0.
TEST_F(LoadedModules, NegativeFiguresAreNoSizesOrAddresses) {
  // A leading plus is refused like a minus, so the first two lines yield nothing. The third has a
  // sound size and count, and a bad address alone does not drop a line: it is kept with address 0.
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
  // Both start at 1 so that the zeros checked below must have been stored by the failing call
  // itself.
  kmod_info_array_t array = 1;
  mach_msg_type_number_t size = 1;
  // No /proc/modules: a kernel without module support.
  EXPECT_EQ(kmod_get_info(mach_host_self(), &array, &size), KERN_NOT_SUPPORTED);
  EXPECT_EQ(array, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_STREQ(mach_error_string(KERN_NOT_SUPPORTED), "(os/kern) not supported");

  // An empty list differs from a missing one: modules are supported but none is loaded, so the
  // call succeeds with address 0 and size 0.
  writeModules("");
  EXPECT_EQ(kmod_get_info(mach_host_self(), &array, &size), KERN_SUCCESS);
  EXPECT_EQ(array, 0u);
  EXPECT_EQ(size, 0u);
  // Giving back the empty result succeeds, so a caller needs no special case for a list without
  // records.
  EXPECT_EQ(vm_deallocate(mach_task_self(), array, size), KERN_SUCCESS);

  // A folder in its place cannot be read as a list.
  fs::remove(tmp_.path() / "proc/modules");
  // The regular file had to be removed first, because create_directories fails where a file
  // already has that name.
  fs::create_directories(tmp_.path() / "proc/modules");
  EXPECT_EQ(kmod_get_info(mach_host_self(), &array, &size), KERN_FAILURE);
  // The folder is still in place, and a readable argument list would give KERN_FAILURE as above.
  // The answer shows that the null pointer is what gets reported.
  EXPECT_EQ(kmod_get_info(mach_host_self(), nullptr, &size), KERN_INVALID_ARGUMENT);
  EXPECT_STREQ(mach_error_string(12345), "(os/kern) unknown error code");
}

// A list that exists but is closed to the reader must be told apart from a missing one, which
// gives KERN_NOT_SUPPORTED. Root ignores the mode bits, so the case cannot be set up for it.
TEST_F(LoadedModules, ListThatMayNotBeReadIsNoAccess) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 0000";
  writeModules("loop 32768 0 - Live 0x0\n");
  chmod(tmp_.str("proc/modules").c_str(), 0);
  kmod_info_array_t array;
  mach_msg_type_number_t size;
  EXPECT_EQ(kmod_get_info(mach_host_self(), &array, &size), KERN_NO_ACCESS);
}

// modules.dep decides what is listed and in which order, and the module files supply the details.
// The entries checked below are 0 foo-fs, 1 bar, 2 notelf and 3 missing.
TEST(InstalledModules, ModulesOfAFolderAndTheirInformation) {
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
  // This module has an empty depends field and no version field at all, the two forms of "nothing"
  // that the checks on entry 1 tell apart.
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
  // Six lines give four entries: the second bar.ko line and the line without a colon add none.
  // baz.ko is named only to the right of a colon, as a dependency, and so is not listed either.
  ASSERT_EQ(CFArrayGetCount(list), 4);
  auto at = [&](CFIndex i) { return (CFDictionaryRef)CFArrayGetValueAtIndex(list, i); };
  // The name is derived from the file name, without .ko and with the dash turned into an
  // underscore: foo-fs.ko gives foo_fs.
  EXPECT_EQ(str(CFDictionaryGetValue(at(0), kQKPlatformKernelModuleNameKey)), "foo_fs");
  EXPECT_EQ(str(CFDictionaryGetValue(at(0), kQKPlatformKernelModulePathKey)),
            (mods / "kernel/fs/foo-fs.ko").string());
  EXPECT_EQ(str(CFDictionaryGetValue(at(0), kQKPlatformKernelModuleVersionKey)), "2.5");
  EXPECT_EQ(str(CFDictionaryGetValue(at(0), kQKPlatformKernelModuleVermagicKey)),
            "6.1.0-test SMP mod_unload");
  // The dependencies come from the depends field inside the module, not from modules.dep.
  // ModuleFiles::list writes no dependencies there, and its modules still report two.
  CFArrayRef deps = (CFArrayRef)CFDictionaryGetValue(at(0), kQKPlatformKernelModuleDependsKey);
  ASSERT_EQ(CFArrayGetCount(deps), 2);
  EXPECT_EQ(str(CFArrayGetValueAtIndex(deps, 0)), "bar");
  EXPECT_EQ(str(CFArrayGetValueAtIndex(deps, 1)), "baz");

  EXPECT_EQ(str(CFDictionaryGetValue(at(1), kQKPlatformKernelModuleNameKey)), "bar");
  // A field the module lacks leaves its key out of the dictionary, while an empty depends field
  // gives an array of length 0.
  EXPECT_EQ(CFDictionaryGetValue(at(1), kQKPlatformKernelModuleVersionKey), nullptr);
  EXPECT_EQ(
      CFArrayGetCount((CFArrayRef)CFDictionaryGetValue(at(1), kQKPlatformKernelModuleDependsKey)),
      0);
  // Files that are no module are listed with name, path and why.
  EXPECT_EQ(str(CFDictionaryGetValue(at(2), kQKPlatformKernelModuleErrorKey)),
            "not an ELF object nor xz, gzip or zstd data");
  EXPECT_EQ(str(CFDictionaryGetValue(at(3), kQKPlatformKernelModuleErrorKey)),
            "No such file or directory");
  EXPECT_EQ(CFDictionaryGetValue(at(0), kQKPlatformKernelModuleErrorKey), nullptr);
  // Entries with an error still carry an empty dependency array, so a caller can count it without
  // a null check. The vermagic key is simply absent.
  for (CFIndex i : {2, 3}) {
    EXPECT_EQ(CFDictionaryGetValue(at(i), kQKPlatformKernelModuleVermagicKey), nullptr);
    EXPECT_EQ(
        CFArrayGetCount((CFArrayRef)CFDictionaryGetValue(at(i), kQKPlatformKernelModuleDependsKey)),
        0);
  }
  EXPECT_EQ(str(CFDictionaryGetValue(at(3), kQKPlatformKernelModuleNameKey)), "missing");
  // The dictionaries and strings fetched above are borrowed from the list and must not be used
  // after this.
  CFRelease(list);

  errno = 0;
  EXPECT_EQ(QKPlatformCopyInstalledKernelModules(tmp.str("nowhere").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(QKPlatformCopyInstalledKernelModules(nullptr), nullptr);
  // errno still holds ENOENT from the call before, so EINVAL must have been set by this one.
  EXPECT_EQ(errno, EINVAL);
}

TEST(InstalledModules, KernelReleaseBelowTheSystemRoot) {
  TempFolder tmp;
  qktest::writeFile(tmp.path() / "proc/sys/kernel/osrelease", "9.9.9-fixture\n");
  QKPlatformSetSystemRoot(tmp.str().c_str());
  CFStringRef r = QKPlatformCopyKernelRelease();
  // This test has no fixture to restore the root. It is reset straight after the call, before any
  // check that could return early and leave it set for later tests.
  QKPlatformSetSystemRoot(nullptr);
  // The newline that ends the file is not part of the release.
  EXPECT_EQ(str(r), "9.9.9-fixture");
  CFRelease(r);
  // Without the file: the release uname reports.
  QKPlatformSetSystemRoot(tmp.str("empty").c_str());
  // The folder "empty" is never created, so there is no osrelease file to find below this root.
  r = QKPlatformCopyKernelRelease();
  QKPlatformSetSystemRoot(nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(str(r).empty());
  CFRelease(r);
}

// ---- Compressed files and files that are no module ----

std::string slurp(const fs::path &p) {
  // Binary mode and the stream buffer iterators keep NUL bytes and white space, which module files
  // are full of. A file that cannot be opened gives an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string xz(const std::string &in) {
  // The buffer has the worst-case size for one stream, so the encoder cannot run out of room. It
  // is cut to the bytes written afterwards.
  std::string out(lzma_stream_buffer_bound(in.size()), '\0');
  size_t pos = 0;
  EXPECT_EQ(LZMA_OK,
            lzma_easy_buffer_encode(0, LZMA_CHECK_CRC32, nullptr, (const uint8_t *)in.data(),
                                    in.size(), (uint8_t *)&out[0], &pos, out.size()));
  out.resize(pos);
  return out;
}

std::string gz(const std::string &in) {
  z_stream z;
  // Zeroed allocator fields make zlib use its default allocator. deflateInit2 reads them, so this
  // has to come first.
  memset(&z, 0, sizeof z);
  // Adding 16 to the window bits (16 + 15 = 31) selects the gzip wrapper instead of the zlib one.
  EXPECT_EQ(Z_OK, deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
  // deflateBound depends on the settings made by deflateInit2, so it is called after it. With this
  // much room a single deflate call with Z_FINISH completes the stream.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = (Bytef *)in.data();
  z.avail_in = (uInt)in.size();
  z.next_out = (Bytef *)&out[0];
  z.avail_out = (uInt)out.size();
  EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zst(const std::string &in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  // The result is either a length or an error code, so it is tested with ZSTD_isError before it
  // serves as a size.
  size_t n = ZSTD_compress(&out[0], out.size(), in.data(), in.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Builds one sound module outside the modules folder and keeps its bytes in good_. The tests write
// plain, compressed or damaged variants of those bytes into mods_. A skip in SetUp also keeps the
// test body from running.
class ModuleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qktest::haveObjcopy()) GTEST_SKIP() << "objcopy is not installed";
    base_ = tmp_.path() / "base.o";
    if (!qktest::writeBaseElf(base_)) GTEST_SKIP() << "not a 64-bit ELF system";
    mods_ = tmp_.path() / "mods";
    ASSERT_TRUE(qktest::writeModule(base_, tmp_.path() / "good.ko",
                                    {{"version", "7.1"}, {"depends", "a,b"}, {"vermagic", "6.1"}}));
    good_ = slurp(tmp_.path() / "good.ko");
  }
  // The list of a modules folder whose modules.dep names the files given, in order.
  CFArrayRef list(const std::vector<std::string> &files) {
    std::string dep;
    // No dependencies are written after the colon, so any that a test sees were read from the
    // module file.
    for (const std::string &f : files) dep += f + ":\n";
    qktest::writeFile(mods_ / "modules.dep", dep);
    return QKPlatformCopyInstalledKernelModules(mods_.c_str());
  }
  TempFolder tmp_;
  fs::path base_, mods_;
  std::string good_;
};

TEST_F(ModuleFiles, CompressedModulesAreReadAsThePlainOne) {
  qktest::writeFile(mods_ / "plain.ko", good_);
  qktest::writeFile(mods_ / "x.ko.xz", xz(good_));
  qktest::writeFile(mods_ / "g.ko.gz", gz(good_));
  qktest::writeFile(mods_ / "z.ko.zst", zst(good_));
  // Two gzip members one after the other are one file, as gzip reads them.
  std::string half = good_.substr(0, good_.size() / 2);
  // Each half is compressed on its own. A reader that stopped at the end of the first member would
  // see only half of the module.
  qktest::writeFile(mods_ / "m.ko.gz", gz(half) + gz(good_.substr(half.size())));
  CFArrayRef l = list({"plain.ko", "x.ko.xz", "g.ko.gz", "z.ko.zst", "m.ko.gz"});
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(CFArrayGetCount(l), 5);
  for (CFIndex i = 0; i < 5; ++i) {
    CFDictionaryRef m = (CFDictionaryRef)CFArrayGetValueAtIndex(l, i);
    SCOPED_TRACE(str(CFDictionaryGetValue(m, kQKPlatformKernelModulePathKey)));
    // The streamed text puts the reported reason into the failure message.
    EXPECT_EQ(CFDictionaryGetValue(m, kQKPlatformKernelModuleErrorKey), nullptr)
        << str(CFDictionaryGetValue(m, kQKPlatformKernelModuleErrorKey));
    EXPECT_EQ(str(CFDictionaryGetValue(m, kQKPlatformKernelModuleVersionKey)), "7.1");
    EXPECT_EQ(str(CFDictionaryGetValue(m, kQKPlatformKernelModuleVermagicKey)), "6.1");
    EXPECT_EQ(
        CFArrayGetCount((CFArrayRef)CFDictionaryGetValue(m, kQKPlatformKernelModuleDependsKey)), 2);
  }
  CFRelease(l);
}

TEST_F(ModuleFiles, FilesThatAreNoModuleCarryNoInformationAndSayWhy) {
  std::string noise(4096, '\0');
  // Gives repeatable bytes from 3 to 253, starting 3, 141. The data begins with no known magic
  // number, and it is no valid continuation of the magic numbers it is appended to below.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = (char)(i * 7919 % 251 + 3);
  std::string cutXz = xz(good_);
  // The position in this table is also the position in modules.dep and in the resulting list, so
  // names must differ: a repeated name is listed once. Magic numbers are given with explicit
  // lengths because the xz one contains a NUL. For zeros.ko.gz the compression itself is sound, so
  // the reason speaks only of the content.
  struct Case {
    const char *file;
    std::string bytes;  // the file's bytes; see below for the ones made otherwise
    const char *why;
  } cases[] = {
      {"noise.ko", noise, "not an ELF object nor xz, gzip or zstd data"},
      {"empty.ko", "", "empty file"},
      {"short.ko",
       "\x7f"
       "EL",
       "not an ELF object nor xz, gzip or zstd data"},
      {"cut.ko", good_.substr(0, good_.size() - 40), "truncated"},
      {"noinfo.ko", slurp(base_), "no .modinfo section"},
      {"cutxz.ko.xz", cutXz.substr(0, cutXz.size() / 2), "truncated"},
      {"badxz.ko.xz",
       std::string("\xfd"
                   "7zXZ\0",
                   6) +
           noise,
       "damaged xz data"},
      {"badgz.ko.gz", std::string("\x1f\x8b", 2) + noise, "damaged gzip data"},
      {"badzst.ko.zst", std::string("\x28\xb5\x2f\xfd", 4) + noise, "damaged zstd data"},
      {"zeros.ko.gz", gz(std::string(1 << 20, '\0')), "not an ELF object"},
      {"folder.ko", "", "a folder, not a file"},
      {"fifo.ko", "", "not a regular file"},
      {"missing.ko", "", "No such file or directory"},
  };
  std::vector<std::string> files;
  for (const Case &c : cases) {
    std::string name = c.file;
    if (name == "folder.ko") {
      fs::create_directories(mods_ / name);
    } else if (name == "fifo.ko") {
      // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test
      // instead of failing it.
      ASSERT_EQ(0, mkfifo((mods_ / name).c_str(), 0600));
    } else if (name != "missing.ko") {
      qktest::writeFile(mods_ / name, c.bytes);
    }
    // missing.ko is named here although nothing was created for it, which keeps the list in step
    // with the table.
    files.push_back(name);
  }
  CFArrayRef l = list(files);
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(CFArrayGetCount(l), (CFIndex)files.size());
  for (CFIndex i = 0; i < CFArrayGetCount(l); ++i) {
    CFDictionaryRef m = (CFDictionaryRef)CFArrayGetValueAtIndex(l, i);
    SCOPED_TRACE(cases[i].file);
    EXPECT_EQ(str(CFDictionaryGetValue(m, kQKPlatformKernelModuleErrorKey)), cases[i].why);
    EXPECT_EQ(CFDictionaryGetValue(m, kQKPlatformKernelModuleVersionKey), nullptr);
    EXPECT_EQ(CFDictionaryGetValue(m, kQKPlatformKernelModuleVermagicKey), nullptr);
    EXPECT_EQ(
        CFArrayGetCount((CFArrayRef)CFDictionaryGetValue(m, kQKPlatformKernelModuleDependsKey)), 0);
  }
  CFRelease(l);
}

// A small file may expand to gigabytes: reading it takes no more memory than the information
// needs, and nothing is decompressed past the bound. Measured in a child whose peak memory is
// its own.
TEST_F(ModuleFiles, DecompressionStopsAtTheBound) {
  // 1 GiB of zeros in 193 KiB: one compressed MiB, repeated (xz reads the streams as one).
  std::string mib = xz(std::string(1 << 20, '\0')), zeros;
  // 1024 copies of a stream that expands to 1 MiB make 1 GiB, eight times the 128 MiB bound.
  for (int i = 0; i < 1024; ++i) zeros += mib;
  qktest::writeFile(mods_ / "zeros.ko.xz", zeros);
  // A sound ELF header whose section table lies 512 MiB in.
  std::string head = good_.substr(0, 64);
  const uint64_t far = 512ull << 20;
  // Bytes 40 to 47 of a 64-bit ELF header hold e_shoff, the offset of the section table. SetUp has
  // already skipped systems that are not 64-bit ELF.
  memcpy(&head[40], &far, sizeof far);
  // The data really ends after 64 + 1048576 bytes, yet the expected reason is the 128 MiB bound.
  // The offset alone must therefore lead to the refusal.
  qktest::writeFile(mods_ / "far.ko.xz", xz(head + std::string(1 << 20, '\0')));
  // Sanitizers use a lot of memory of their own, which would make the peak figure meaningless.
  if (qktest::kSanitizerBuild) GTEST_SKIP() << qktest::kSanitizerBuildMessage;
  std::string dep = "zeros.ko.xz:\nfar.ko.xz:\n";
  qktest::writeFile(mods_ / "modules.dep", dep);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it runs none of the parent's destructors or
  // test reporting. Status 2 means there was no list of two entries, 3 means a wrong reason, and 0
  // means both matched.
  if (child == 0) {
    CFArrayRef l = QKPlatformCopyInstalledKernelModules(mods_.c_str());
    if (l == nullptr || CFArrayGetCount(l) != 2) _exit(2);
    std::string a = str(CFDictionaryGetValue((CFDictionaryRef)CFArrayGetValueAtIndex(l, 0),
                                             kQKPlatformKernelModuleErrorKey));
    std::string b = str(CFDictionaryGetValue((CFDictionaryRef)CFArrayGetValueAtIndex(l, 1),
                                             kQKPlatformKernelModuleErrorKey));
    _exit(a == "not an ELF object" && b == "more than 128 MiB when decompressed" ? 0 : 3);
  }
  int status = 0;
  struct rusage use;
  // wait4 reports the usage of this one child, whereas a total over all children could include
  // helper programs run earlier.
  ASSERT_EQ(child, wait4(child, &status, 0, &use));
  // The exit status has a meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  // Linux gives ru_maxrss in kilobytes, so the limit is 204800 KB or 200 MiB: above the 128 MiB
  // bound, far below the 1 GiB of zeros.
  EXPECT_LT(use.ru_maxrss, 200 * 1024) << "peak kilobytes";
}

// A module object of either class and byte order, built by hand: the ELF header, the section
// table (null, ".shstrtab", ".modinfo") and the two sections' bytes.
std::string handMadeElf(bool is64, bool big, const std::string &info) {
  std::string out;
  // Appends the low bytes of a value in the chosen order. For put(3, 2) the shifts are 0 and 8 in
  // little-endian order, giving 03 00, and 8 and 0 in big-endian order, giving 00 03.
  auto put = [&](uint64_t v, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      size_t shift = 8 * (big ? size - 1 - i : i);
      out.push_back((char)((v >> shift) & 0xff));
    }
  };
  // The length is explicit because the text contains NULs, and 21 takes in the literal's own
  // terminator. ".shstrtab" starts at offset 1 and ".modinfo" at 11, the name offsets passed to
  // section() below.
  const std::string names("\0.shstrtab\0.modinfo\0", 21);
  const size_t ehsize = is64 ? 64 : 52, shentsize = is64 ? 64 : 40, word = is64 ? 8 : 4;
  // Layout is header, names, info, table. With the 53 bytes of info used below, the offsets are
  // 64, 85 and 138 for 64-bit and 52, 73 and 126 for 32-bit. The table is therefore not aligned,
  // and a reader must cope with that.
  const uint64_t namesAt = ehsize, infoAt = namesAt + names.size(), tableAt = infoAt + info.size();
  out = std::string(
      "\x7f"
      "ELF",
      4);
  out.push_back(is64 ? 2 : 1);
  out.push_back(big ? 2 : 1);
  out.push_back(1);
  // Pads the identification bytes to their fixed 16 before the first multi-byte field.
  out.resize(16, '\0');
  put(1, 2);   // e_type: relocatable
  put(62, 2);  // e_machine
  put(1, 4);   // e_version
  // Three header fields are one word wide, so the header comes to 40 + 3 * 8 = 64 or 40 + 3 * 4 =
  // 52 bytes. That must equal ehsize, or the offsets computed above would miss the data.
  put(0, word);
  put(0, word);
  put(tableAt, word);  // e_shoff
  put(0, 4);
  put(ehsize, 2);
  put(0, 2);
  put(0, 2);
  put(shentsize, 2);
  put(3, 2);  // e_shnum
  put(1, 2);  // e_shstrndx
  out += names + info;
  // Writes 16 bytes plus six words, which is 64 or 40 and must match shentsize. The field order is
  // the same in both classes, only the word width differs.
  auto section = [&](uint32_t name, uint32_t type, uint64_t offset, uint64_t size) {
    put(name, 4);
    put(type, 4);
    put(0, word);  // flags
    put(0, word);  // addr
    put(offset, word);
    put(size, word);
    put(0, 4);  // link
    put(0, 4);  // info
    put(1, word);
    put(0, word);
  };
  // Entry 0 of a section table is the null section. That puts the names at index 1, as e_shstrndx
  // says, and makes three entries in all.
  section(0, 0, 0, 0);
  section(1, 3, namesAt, names.size());
  section(11, 1, infoAt, info.size());
  return out;
}

TEST(InstalledModules, ObjectsOfEitherClassAndByteOrder) {
  TempFolder tmp;
  fs::path mods = tmp.path() / "mods";
  // The doubled NUL makes an empty entry and "noequals" has no value. Both must be passed over
  // without spoiling the fields around them. The length of 53 is needed because of the NULs
  // inside.
  const std::string info("version=3.2\0\0depends=x-y,z\0vermagic=6.1 SMP\0noequals\0", 53);
  std::string dep;
  for (int is64 = 0; is64 < 2; ++is64) {
    for (int big = 0; big < 2; ++big) {
      std::string name = std::string("m") + (is64 ? "64" : "32") + (big ? "be" : "le");
      // The info bytes are the same in all four files. Only the width and byte order of the header
      // and table fields change, so the results must agree.
      qktest::writeFile(mods / (name + ".ko"), handMadeElf(is64, big, info));
      dep += name + ".ko:\n";
    }
  }
  qktest::writeFile(mods / "modules.dep", dep);
  CFArrayRef l = QKPlatformCopyInstalledKernelModules(mods.c_str());
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(CFArrayGetCount(l), 4);
  for (CFIndex i = 0; i < 4; ++i) {
    CFDictionaryRef m = (CFDictionaryRef)CFArrayGetValueAtIndex(l, i);
    SCOPED_TRACE(str(CFDictionaryGetValue(m, kQKPlatformKernelModuleNameKey)));
    EXPECT_EQ(CFDictionaryGetValue(m, kQKPlatformKernelModuleErrorKey), nullptr)
        << str(CFDictionaryGetValue(m, kQKPlatformKernelModuleErrorKey));
    EXPECT_EQ(str(CFDictionaryGetValue(m, kQKPlatformKernelModuleVersionKey)), "3.2");
    EXPECT_EQ(str(CFDictionaryGetValue(m, kQKPlatformKernelModuleVermagicKey)), "6.1 SMP");
    CFArrayRef deps = (CFArrayRef)CFDictionaryGetValue(m, kQKPlatformKernelModuleDependsKey);
    // The field "x-y,z" is split at the comma. Its dash stays, unlike the one in a module's own
    // name, where foo-fs becomes foo_fs.
    ASSERT_EQ(CFArrayGetCount(deps), 2);
    EXPECT_EQ(str(CFArrayGetValueAtIndex(deps, 0)), "x-y");  // as written
  }
  CFRelease(l);
}

}  // namespace

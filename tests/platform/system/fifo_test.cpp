// A FIFO planted at any file the platform layer reads below the system root (or in a modules
// folder) ends the reader at once instead of holding it for ever: one case per file and
// reader. A reader that does block is let go by opening the FIFO's other end, so the suite
// reports it instead of hanging.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qkcore/platform/IOKitLib.h>
#include <qkcore/platform/KernelModules.h>
#include <qkcore/platform/ProcessList.h>
#include <qkcore/platform/Sysctl.h>
#include <qkcore/platform/SystemRoot.h>
#include <qkcore/platform/Volumes.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/kext_fixture.h"

namespace {

namespace fs = std::filesystem;

// A small system: one wired interface with a default route, two processors with a clock,
// memory blocks, a process, kernel settings, loaded and installed modules.
void writeSystem(const fs::path &root) {
  auto f = [&](const std::string &p, const std::string &text) {
    qktest::writeFile(root / p.substr(1), text);
  };
  f("/sys/class/dmi/id/product_name", "Example\n");
  f("/sys/class/net/eth0/address", "02:aa:aa:aa:aa:aa\n");
  f("/sys/class/net/eth0/ifindex", "2\n");
  f("/sys/class/net/eth0/type", "1\n");
  fs::create_directories(root / "sys/class/net/eth0/device");
  f("/proc/net/route",
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
    "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\n");
  f("/proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t: 15\n\n");
  f("/sys/devices/system/cpu/online", "0\n");
  f("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "2400000\n");
  f("/sys/devices/system/memory/block_size_bytes", "8000000\n");
  f("/sys/devices/system/memory/memory0/state", "online\n");
  f("/proc/meminfo", "MemTotal: 1024 kB\n");
  f("/proc/self/mountinfo", "25 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  f("/proc/42/comm", "fixture\n");
  f("/proc/sys/kernel/ostype", "Linux\n");
  f("/proc/sys/kernel/osrelease", "6.1.0-fixture\n");
  f("/proc/sys/net/core/wmem_default", "212992\n");
  f("/proc/modules", "loop 32768 0 - Live 0x0\n");
  f("/mods/modules.dep", "kernel/a.ko:\n");
  f("/mods/kernel/a.ko", "not a module\n");
}

struct Case {
  const char *path;  // below the fixture root
  std::function<void(const fs::path &root)> reader;
};

void registry(const fs::path &) {
  io_iterator_t it = IO_OBJECT_NULL;
  if (IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("IOEthernetInterface"),
                                   &it) == KERN_SUCCESS)
    IOObjectRelease(it);
}

void modules(const fs::path &root) {
  CFArrayRef l = QKPlatformCopyInstalledKernelModules((root / "mods").c_str());
  if (l != nullptr) CFRelease(l);
}

const Case kCases[] = {
    {"/sys/class/dmi/id/product_name", registry},
    {"/sys/class/net/eth0/address", registry},
    {"/proc/net/route", registry},
    {"/proc/cpuinfo", registry},
    {"/sys/devices/system/cpu/online", registry},
    {"/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", registry},
    {"/sys/devices/system/memory/memory0/state", registry},
    {"/proc/meminfo", registry},
    {"/proc/cpuinfo",
     [](const fs::path &) {
       int v;
       size_t n = sizeof v;
       QKPlatformSysctlByName("hw.cpufamily", &v, &n, nullptr, 0);
     }},
    {"/proc/self/mountinfo",
     [](const fs::path &) {
       struct stat st;
       HFSUniStr255 name;
       if (stat("/", &st) == 0)
         FSGetVolumeInfo((FSVolumeRefNum)st.st_dev, 0, NULL, kFSVolInfoNone, NULL, &name, NULL);
     }},
    {"/proc/42/comm",
     [](const fs::path &) {
       QKPlatformProcessRecord recs[8];
       size_t size = sizeof recs;
       QKPlatformGetProcessList(recs, &size);
     }},
    {"/proc/sys/kernel/ostype",
     [](const fs::path &) {
       char buf[64];
       size_t n = sizeof buf;
       QKPlatformSysctlByName("kernel.ostype", buf, &n, nullptr, 0);
     }},
    {"/proc/sys/net/core/wmem_default",
     [](const fs::path &) {
       int v = 4096;
       QKPlatformSysctlByName("net.core.wmem_default", nullptr, nullptr, &v, sizeof v);
     }},
    {"/proc/sys/kernel/osrelease",
     [](const fs::path &) {
       if (CFStringRef r = QKPlatformCopyKernelRelease()) CFRelease(r);
     }},
    {"/proc/modules",
     [](const fs::path &) {
       kmod_info_array_t a = 0;
       mach_msg_type_number_t n = 0;
       if (kmod_get_info(mach_host_self(), &a, &n) == KERN_SUCCESS && a != 0)
         vm_deallocate(mach_task_self(), a, n);
     }},
    {"/mods/modules.dep", modules},
    {"/mods/kernel/a.ko", modules},
};

TEST(FifoBelowTheSystemRoot, EveryReaderEndsAtOnce) {
  signal(SIGPIPE, SIG_IGN);  // a writer let go after its reader closed
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    qktest::TempFolder tmp;
    writeSystem(tmp.path());
    fs::path fifo = tmp.path() / (c.path + 1);
    fs::remove(fifo);
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    QKPlatformSetSystemRoot(tmp.str().c_str());
    std::atomic<bool> done{false};
    std::thread reader([&] {
      c.reader(tmp.path());
      done = true;
    });
    auto start = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(done) << "the reader blocked on the FIFO";
    // Let a blocked reader (or writer) go: open the other end, again and again until it ends.
    while (!done) {
      int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    QKPlatformSetSystemRoot(nullptr);
  }
}

}  // namespace

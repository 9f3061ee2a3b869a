// live_test.cpp: QKHardware on this machine, against the machine's own tools (ip, nproc, free,
// findmnt) and its memory blocks. A check whose tool or source is missing skips with a message.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qkcore/hardware/QKHardware.h"
#include "qkcore/platform/SystemRoot.h"

namespace {

// The shell lookup's exit status decides. The name goes into the command line unquoted, so it has
// to be a plain command word.
bool haveTool(const std::string &name) {
  return system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The command's standard output, without its trailing blanks and line feeds.
std::string run(const std::string &cmd) {
  std::string out;
  // A pipe that cannot be opened gives "", the same as a command that prints nothing. The exit
  // status is dropped at pclose, so callers judge by the text alone.
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && isspace((unsigned char)out.back())) out.pop_back();
  return out;
}

// Consumes the reference: s is released here, so pass only a string the caller owns, such as a
// copy method's result. Null becomes "", and text that does not fit the buffer with its NUL
// becomes a marker.
std::string take(CFStringRef s) {
  if (!s) return std::string();
  char buf[1024];
  bool ok = CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8);
  CFRelease(s);
  return ok ? buf : "<unconvertible>";
}

// The word after key in text ("dev eth0" -> "eth0"), or "".
std::string after(const std::string &text, const std::string &key) {
  std::istringstream in(text);
  std::string w;
  while (in >> w) {
    // The inner read replaces w with the word that follows. When key is the last word, that read
    // fails, the loop ends and "" comes back.
    if (w == key && (in >> w)) return w;
  }
  return std::string();
}

class LiveHardwareTest : public ::testing::Test {
 protected:
  void SetUp() override { QKPlatformSetSystemRoot("/"); }
};

TEST_F(LiveHardwareTest, IdentifierIsTheDefaultRouteInterfaceAddressThatIpShows) {
  if (!haveTool("ip")) GTEST_SKIP() << "no ip tool on this machine";
  std::string route = run("ip -4 route show default 2>/dev/null");
  if (route.empty()) route = run("ip -6 route show default 2>/dev/null");
  std::string dev = after(route, "dev");
  QKHardware hw;
  std::string id = take(hw.copyHWID());
  // Six address bytes as two hex digits each, without colons. This comes before the skips below,
  // so a machine without a default route still tests the length.
  ASSERT_EQ(12u, id.size()) << id;
  if (dev.empty()) GTEST_SKIP() << "no default route here; the identifier is " << id;
  struct stat st;
  // sysfs gives an interface a device link when a device stands behind it; a bridge or tunnel has
  // none.
  if (lstat(("/sys/class/net/" + dev + "/device").c_str(), &st) != 0) {
    GTEST_SKIP() << "the default route is on " << dev << ", a virtual interface";
  }
  std::string link = run("ip -o link show dev " + dev);
  // ip shows the permanent address as "permaddr" when it differs from the current one.
  std::string mac = after(link, "permaddr");
  if (mac.empty()) mac = after(link, "link/ether");
  ASSERT_FALSE(mac.empty()) << link;
  std::string want;
  for (char c : mac) {
    if (c != ':') want += (char)tolower((unsigned char)c);
  }
  EXPECT_EQ(want, id) << link;
  QKHardwareSource s = hw.getSource(kQKHardwareID);
  EXPECT_EQ(kQKPlatformSourceRead, s.kind);
  EXPECT_NE(std::string::npos, s.where.find("(" + dev + ", the primary interface)")) << s.where;
}

TEST_F(LiveHardwareTest, ProcessorCountIsNproc) {
  if (!haveTool("nproc")) GTEST_SKIP() << "no nproc tool on this machine";
  QKHardware hw;
  unsigned count = hw.getCPUCount();
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_EQ((long)count, online);
  cpu_set_t set;
  CPU_ZERO(&set);
  // nproc honours the affinity mask: with 4 of 8 online processors allowed it prints 4, while
  // getCPUCount still has to give 8. The two are compared only when the counts agree.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) != online) {
    GTEST_SKIP() << "this process may use " << CPU_COUNT(&set) << " of the " << online
                 << " online processors, so nproc counts fewer";
  }
  EXPECT_EQ(std::to_string(count), run("env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc"));
}

TEST_F(LiveHardwareTest, MemoryIsTheOnlineBlocksAndFreeSeesNoMore) {
  std::ifstream bs("/sys/devices/system/memory/block_size_bytes");
  unsigned long long block = 0;
  // The file holds hex digits without a prefix: "8000000" reads as 134217728 bytes, 128 MiB.
  if (!(bs >> std::hex >> block) || block == 0) {
    GTEST_SKIP() << "no /sys/devices/system/memory on this machine";
  }
  unsigned long long blocks = 0;
  DIR *d = opendir("/sys/devices/system/memory");
  ASSERT_NE(nullptr, d);
  while (struct dirent *de = readdir(d)) {
    if (strncmp(de->d_name, "memory", 6) != 0 || !isdigit((unsigned char)de->d_name[6])) continue;
    std::ifstream state(std::string("/sys/devices/system/memory/") + de->d_name + "/state");
    std::string s;
    if (state >> s && s == "online") ++blocks;
  }
  closedir(d);
  QKHardware hw;
  EXPECT_EQ(blocks * block, hw.getTotalMem64());
  // The 32-bit getter keeps the low 32 bits: 5 GiB comes out as 1073741824, and 4 GiB as 0.
  EXPECT_EQ((uint32_t)(blocks * block), hw.getTotalMem());
  if (!haveTool("free")) GTEST_SKIP() << "no free tool on this machine";
  // free shows what the kernel manages: the installed memory less what firmware and the
  // kernel keep for themselves.
  std::string total = after(run("LC_ALL=C free -b"), "Mem:");
  ASSERT_FALSE(total.empty());
  unsigned long long managed = std::stoull(total);
  EXPECT_LE(managed, hw.getTotalMem64());
  EXPECT_GE(managed, hw.getTotalMem64() / 2);
}

TEST_F(LiveHardwareTest, StartupVolumeIsTheLabelFindmntShows) {
  if (!haveTool("findmnt")) GTEST_SKIP() << "no findmnt tool on this machine";
  std::string label = run("findmnt -no LABEL / 2>/dev/null");
  QKHardware hw;
  // take turns a null name into "", so a root without a label matches findmnt's empty output; the
  // source kind must then be not present.
  EXPECT_EQ(label, take(hw.copyStartupVolumeName()));
  EXPECT_EQ(label.empty() ? kQKPlatformSourceNotPresent : kQKPlatformSourceRead,
            hw.getSource(kQKHardwareStartupVolume).kind);
}

}  // namespace

// hw_fixture.h: a fixture tree that looks like a Linux system's sysfs and procfs, in a fresh
// temporary folder, set as the platform's system root for the life of the fixture.
#ifndef QKCORE_TESTS_COMMON_HW_FIXTURE_H_
#define QKCORE_TESTS_COMMON_HW_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/scoped_temp_dir.h"
#include "qkcore/platform/SystemRoot.h"

namespace qktest {

class HardwareTree : public ::testing::Test {
 public:  // the builders are called from tables of cases too
  // A fresh tree each time: a test may call TearDown() and SetUp() to start over.
  void SetUp() override {
    tmp_.emplace("hwtree", "/tmp");  // below /tmp whatever $TMPDIR says: see asUnprivileged
    root = tmp_->path();
    ASSERT_FALSE(root.empty());
    QKPlatformSetSystemRoot(root.c_str());
  }
  void TearDown() override {
    QKPlatformSetSystemRoot("/");
    tmp_.reset();
  }

  // Makes the folders of a system path (below the tree).
  void mkdirs(const std::string &path) {
    std::string p = root;
    size_t b = 1;
    while (b <= path.size()) {
      size_t e = path.find('/', b);
      if (e == std::string::npos) e = path.size();
      p += "/" + path.substr(b, e - b);
      mkdir(p.c_str(), 0755);
      b = e + 1;
    }
  }
  void file(const std::string &path, const std::string &content) {
    mkdirs(path.substr(0, path.rfind('/')));
    std::ofstream(root + path, std::ios::binary) << content;
  }
  void symlinkAt(const std::string &path, const std::string &target) {
    mkdirs(path.substr(0, path.rfind('/')));
    ASSERT_EQ(0, symlink(target.c_str(), (root + path).c_str())) << path;
  }

  // A network interface: physical ones get a device link (and a driver), wireless ones a
  // phy80211 link whose macaddress is permanent (when given).
  void netif(const std::string &name, int index, const std::string &mac, bool physical = true,
             bool wireless = false, const std::string &permanent = "", int type = 1) {
    std::string base = "/sys/class/net/" + name;
    file(base + "/address", mac + "\n");
    file(base + "/ifindex", std::to_string(index) + "\n");
    file(base + "/type", std::to_string(type) + "\n");
    if (physical) {
      mkdirs("/sys/devices/pci0000:00/dev" + name);
      mkdirs("/sys/bus/pci/drivers/" + std::string(wireless ? "iwlwifi" : "e1000e"));
      symlinkAt(base + "/device", "../../../devices/pci0000:00/dev" + name);
      symlinkAt("/sys/devices/pci0000:00/dev" + name + "/driver",
                "../../../bus/pci/drivers/" + std::string(wireless ? "iwlwifi" : "e1000e"));
    }
    if (wireless) {
      mkdirs("/sys/class/ieee80211/phy" + name);
      if (!permanent.empty())
        file("/sys/class/ieee80211/phy" + name + "/macaddress", permanent + "\n");
      symlinkAt(base + "/phy80211", "../../ieee80211/phy" + name);
    }
  }
  // Interfaces stacked on others, as the kernel shows them: every member as a lower_<name>
  // link, a bridge's ports in brif/, a bond's slaves (and its active one) in bonding/.
  void lowerLinks(const std::string &name, const std::vector<std::string> &members) {
    for (const std::string &m : members) {
      symlinkAt("/sys/class/net/" + name + "/lower_" + m, "../" + m);
    }
  }
  void bridge(const std::string &name, int index, const std::vector<std::string> &ports) {
    netif(name, index, "02:bb:bb:bb:bb:" + std::to_string(10 + index), false);
    for (const std::string &p : ports) mkdirs("/sys/class/net/" + name + "/brif/" + p);
    lowerLinks(name, ports);
  }
  void bond(const std::string &name, int index, const std::vector<std::string> &slaves,
            const std::string &active) {
    netif(name, index, "02:b0:b0:b0:b0:" + std::to_string(10 + index), false);
    std::string list;
    for (const std::string &sl : slaves) list += (list.empty() ? "" : " ") + sl;
    file("/sys/class/net/" + name + "/bonding/slaves", list + "\n");
    file("/sys/class/net/" + name + "/bonding/active_slave", active + "\n");
    lowerLinks(name, slaves);
  }
  void vlan(const std::string &name, int index, const std::string &lower) {
    netif(name, index, "02:71:71:71:71:" + std::to_string(10 + index), false);
    lowerLinks(name, {lower});
  }
  // /proc/net/route with a default route on ifname (none when empty).
  void defaultRoute(const std::string &ifname) {
    std::string text =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    if (!ifname.empty()) {
      text += ifname + "\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    }
    text += "eth9\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
    file("/proc/net/route", text);
  }
  // n online processors with one /proc/cpuinfo block each; maxKHz 0 gives no cpufreq folder.
  void cpus(int n, const std::string &vendor, int family, int model, uint64_t maxKHz = 0,
            const std::string &mhz = "") {
    std::string info;
    for (int i = 0; i < n; ++i) {
      info += "processor\t: " + std::to_string(i) + "\nvendor_id\t: " + vendor +
              "\ncpu family\t: " + std::to_string(family) +
              "\nmodel\t\t: " + std::to_string(model) + "\nmodel name\t: Test CPU " + vendor + "\n";
      if (!mhz.empty()) info += "cpu MHz\t\t: " + mhz + "\n";
      info += "\n";
      if (maxKHz) {
        file("/sys/devices/system/cpu/cpu" + std::to_string(i) + "/cpufreq/cpuinfo_max_freq",
             std::to_string(maxKHz) + "\n");
      }
    }
    file("/proc/cpuinfo", info);
    file("/sys/devices/system/cpu/online", n == 0   ? "\n"
                                           : n == 1 ? "0\n"
                                                    : "0-" + std::to_string(n - 1) + "\n");
  }
  // Memory blocks memory<first> .. memory<first+count-1> of blockSize bytes, in state state.
  void memoryBlocks(int first, int count, uint64_t blockSize, const std::string &state = "online") {
    char hex[32];
    snprintf(hex, sizeof hex, "%llx\n", (unsigned long long)blockSize);
    file("/sys/devices/system/memory/block_size_bytes", hex);
    for (int i = first; i < first + count; ++i) {
      file("/sys/devices/system/memory/memory" + std::to_string(i) + "/state", state + "\n");
    }
  }
  // /proc/self/mountinfo mounting the device of the real "/" at "/" from source.
  void rootMount(const std::string &source) {
    struct stat st;
    ASSERT_EQ(0, stat("/", &st));
    file("/proc/self/mountinfo",
         "21 1 0:99 / /proc rw - proc proc rw\n"
         "25 1 " +
             std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
             " / / rw,relatime shared:1 - ext4 " + source + " rw\n");
  }

  // Runs check as a user without privilege (itself when not root; otherwise a child that
  // becomes nobody, with the tree made passable for it) and gives its result: 0 for success.
  int asUnprivileged(const std::function<int()> &check) {
    if (geteuid() != 0) return check();
    if (chmod(root.c_str(), 0755) != 0) return 100;
    pid_t pid = fork();
    if (pid < 0) return 101;
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(102);
      _exit(check());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 103;
    return WEXITSTATUS(status);
  }

  std::optional<ScopedTempDir> tmp_;
  std::string root;
};

}  // namespace qktest

#endif  // QKCORE_TESTS_COMMON_HW_FIXTURE_H_

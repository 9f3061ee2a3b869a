// QKHardware_test.cpp: QKHardware over fixture trees of sysfs and procfs.
#include "qkcore/hardware/QKHardware.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/hw_fixture.h"
#include "common/sanitizer_build.h"
#include "qkcore/platform/CFNumber.h"

namespace {

// Takes over the caller's reference: s is released here, so a copy call's result can be passed
// straight in and must not be used afterwards. A null reference becomes "<null>", which the tests
// compare to tell an absent value from an empty one. Text that does not fit the 512 bytes with its
// terminator comes back as "<unconvertible>".
std::string str(CFStringRef s) {
  if (!s) return "<null>";
  char buf[512];
  bool ok = CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8);
  CFRelease(s);
  return ok ? buf : "<unconvertible>";
}

class HardwareTest : public qktest::HardwareTree {};

// ---- The machine identifier ----

struct IdCase {
  // Goes to SCOPED_TRACE, so a failure names its case.
  const char *what;
  // A plain function pointer, so the lambdas in the table cannot capture; they reach the fixture
  // through the parameter instead.
  void (*build)(HardwareTest &t);
  // The expected identifier: twelve lower-case hexadecimal digits without colons, all zeros when
  // no interface qualifies.
  const char *id;
};

// Each case puts decoy interfaces beside the right one, with distinct addresses, so a wrong choice
// shows in the result which interface was taken. The second argument of netif is the index that
// the "first by index" cases order by.
TEST_F(HardwareTest, IdentifierFollowsThePrimaryThenTheAirPortInterface) {
  const IdCase cases[] = {
      {"the default route's interface, not the first by index",
       [](HardwareTest &t) {
         t.netif("eth0", 2, "02:aa:aa:aa:aa:aa");
         // The upper-case digits here and the lower-case ones in the expected value also check
         // that the address is normalised.
         t.netif("eth1", 3, "02:00:5E:10:20:3F");
         t.defaultRoute("eth1");
       },
       "02005e10203f"},
      {"no default route: the first wired interface by index, whatever the wireless",
       [](HardwareTest &t) {
         // The wireless interface has the lowest index of the three and still loses to the wired
         // ones. Of those, eth0 (3) wins over eth1 (4) although it is created later.
         t.netif("wlan0", 2, "02:11:11:11:11:11", true, true, "00:1b:63:01:02:03");
         t.netif("eth1", 4, "02:cc:cc:cc:cc:cc");
         t.netif("eth0", 3, "02:aa:aa:aa:aa:aa");
         t.defaultRoute("");
       },
       "02aaaaaaaaaa"},
      {"no wired interface: the first wireless, by its permanent address",
       [](HardwareTest &t) {
         // The current address 02:11:11:11:11:11 and the permanent one differ, and the permanent
         // one must win over both it and wlan1.
         t.netif("wlan0", 3, "02:11:11:11:11:11", true, true, "00:1b:63:01:02:03");
         t.netif("wlan1", 4, "02:22:22:22:22:22", true, true);
         t.defaultRoute("");
       },
       "001b63010203"},
      {"a wireless without a permanent address gives its current one",
       [](HardwareTest &t) {
         t.netif("wlan0", 3, "02:11:11:11:11:11", true, true);
         t.defaultRoute("");
       },
       "021111111111"},
      {"a default route on a wireless interface makes it primary over a wired one",
       [](HardwareTest &t) {
         // The wired interface has the lower index, so only the route can make wlan0 the choice.
         t.netif("eth0", 2, "02:aa:aa:aa:aa:aa");
         t.netif("wlan0", 3, "02:11:11:11:11:11", true, true, "00:1b:63:01:02:03");
         t.defaultRoute("wlan0");
       },
       "001b63010203"},
      {"a bridge: followed down to its port",
       [](HardwareTest &t) {
         // eth0 is outside the bridge: the plain fallback to the first wired interface would give
         // 02aaaaaaaaaa, so the expected value proves that the bridge was followed. Its first
         // listed port, veth1, is not physical and has to be passed over.
         t.netif("eth0", 2, "02:aa:aa:aa:aa:aa");
         t.netif("eth1", 3, "02:00:5e:10:20:3f");
         t.netif("veth1", 6, "02:cc:cc:cc:cc:cc", false);
         t.bridge("br0", 5, {"veth1", "eth1"});
         t.defaultRoute("br0");
       },
       "02005e10203f"},
      {"a bond: its active slave",
       [](HardwareTest &t) {
         t.netif("eth0", 2, "02:aa:aa:aa:aa:aa");
         t.netif("eth1", 3, "02:00:5e:10:20:3f");
         // The active slave is neither the first listed nor the lowest by index, so neither rule
         // can give the right answer by accident.
         t.bond("bond0", 5, {"eth0", "eth1"}, "eth1");
         t.defaultRoute("bond0");
       },
       "02005e10203f"},
      {"a bond without an active slave: its first slave",
       [](HardwareTest &t) {
         t.netif("eth0", 2, "02:aa:aa:aa:aa:aa");
         t.netif("eth1", 3, "02:00:5e:10:20:3f");
         // The slaves are listed against their index order: the first in the list (eth1, index 3)
         // is expected, not the lowest index (eth0, 2).
         t.bond("bond0", 5, {"eth1", "eth0"}, "");
         t.defaultRoute("bond0");
       },
       "02005e10203f"},
      {"a VLAN: its lower device",
       [](HardwareTest &t) {
         t.netif("eth0", 2, "02:aa:aa:aa:aa:aa");
         t.netif("eth1", 3, "02:00:5e:10:20:3f");
         t.vlan("eth1.100", 7, "eth1");
         t.defaultRoute("eth1.100");
       },
       "02005e10203f"},
      {"a bridge over a bond over a VLAN",
       [](HardwareTest &t) {
         t.netif("eth0", 2, "02:aa:aa:aa:aa:aa");
         t.netif("eth1", 3, "02:00:5e:10:20:3f");
         // The descent has to go through every layer: br0 to bond0 to eth1.7 to eth1. Stopping
         // early would leave no physical interface and fall back to eth0.
         t.vlan("eth1.7", 5, "eth1");
         t.bond("bond0", 6, {"eth1.7"}, "eth1.7");
         t.bridge("br0", 8, {"bond0"});
         t.defaultRoute("br0");
       },
       "02005e10203f"},
      {"a tunnel: the first wired interface by index",
       [](HardwareTest &t) {
         t.netif("eth1", 3, "02:cc:cc:cc:cc:cc");
         t.netif("eth0", 2, "02:aa:aa:aa:aa:aa");
         // The tunnel holds the route but has no Ethernet address and no device below it, so the
         // choice falls back to the wired interfaces, where eth0 wins by index although eth1 is
         // created first.
         t.netif("tun0", 9, "00:00:00:00:00:00", false, false, "", 65534);
         t.defaultRoute("tun0");
       },
       "02aaaaaaaaaa"},
      {"a bridge of veths only: the first wired interface by index",
       [](HardwareTest &t) {
         t.netif("eth0", 2, "02:aa:aa:aa:aa:aa");
         t.netif("veth1", 6, "02:cc:cc:cc:cc:cc", false);
         // Following the bridge ends at a veth, which does not count; the search must then fall
         // back instead of returning the veth's address.
         t.bridge("br0", 5, {"veth1"});
         t.defaultRoute("br0");
       },
       "02aaaaaaaaaa"},
      {"a container with veth only",
       [](HardwareTest &t) {
         t.netif("eth0", 2, "02:cc:cc:cc:cc:cc", false);  // a veth named eth0
         t.defaultRoute("eth0");
       },
       "000000000000"},
      {"a veth holding the default route never counts, a physical wireless does",
       [](HardwareTest &t) {
         // This veth is also marked wireless and has a permanent address, so neither property may
         // let a non-physical interface in.
         t.netif("veth0", 2, "02:cc:cc:cc:cc:cc", false, true, "02:dd:dd:dd:dd:dd");
         t.netif("wlp2s0", 7, "02:33:33:33:33:33", true, true);
         t.defaultRoute("veth0");
       },
       "023333333333"},
      {"loopback-type, all-zero and unparsable addresses are no Ethernet interfaces",
       [](HardwareTest &t) {
         // The interfaces are ruled out on different grounds: eth0 has a zero address even though
         // it holds the default route, eth1's text does not parse, and ib0 has a well-formed
         // address but the wrong interface type.
         t.netif("lo", 1, "00:00:00:00:00:00", true, false, "", 772);
         t.netif("eth0", 2, "00:00:00:00:00:00");
         t.netif("eth1", 3, "not an address");
         t.netif("ib0", 4, "02:44:44:44:44:44", true, false, "", 32);
         t.defaultRoute("eth0");
       },
       "000000000000"},
      {"no /sys/class/net at all", [](HardwareTest &) {}, "000000000000"},
  };
  for (const IdCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Swaps in an empty tree, since interfaces of the previous case would otherwise take part in
    // the choice. Tearing down first keeps the calls paired with the framework's own SetUp before
    // the body and TearDown after it.
    TearDown();
    SetUp();
    c.build(*this);
    QKHardware hw;
    EXPECT_EQ(c.id, str(hw.copyHWID()));
  }
}

// The buffer has 10 bytes but the call is told 8: bytes 0 to 5 take the address, 6 and 7 must be
// cleared, and 8 and 9 must keep the 0xee fill, which shows that nothing is written past the given
// size.
TEST_F(HardwareTest, GetMACAddressZeroesTheWholeBufferAndWritesSixBytes) {
  netif("eth0", 2, "02:00:5e:10:20:3f");
  defaultRoute("eth0");
  QKHardware hw;
  unsigned char buf[10];
  memset(buf, 0xee, sizeof buf);
  hw.getMACAddress(12345, buf, 8);
  const unsigned char want[10] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x3f, 0, 0, 0xee, 0xee};
  EXPECT_EQ(0, memcmp(want, buf, sizeof buf));

  // The same object is used on the second tree, so the address must be looked up again on each
  // call; a remembered one would fail the comparison below.
  TearDown();
  SetUp();
  netif("veth0", 3, "02:aa:aa:aa:aa:aa", false);  // no physical interface: all zero
  defaultRoute("veth0");
  // Refilled so that the zeros expected below can only come from this call.
  memset(buf, 0xee, sizeof buf);
  hw.getMACAddress(0, buf, 8);
  const unsigned char zeros[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0xee, 0xee};
  EXPECT_EQ(0, memcmp(zeros, buf, sizeof buf));
}

TEST_F(HardwareTest, IdentifierSourceNamesTheAddressFileAndTheChoice) {
  netif("eth1", 3, "02:00:5e:10:20:3f");
  defaultRoute("eth1");
  QKHardware hw;
  // Asked without a copyHWID() before it: the source does not depend on an earlier read. The path
  // is reported as on a real system, without the fixture's root folder.
  QKHardwareSource s = hw.getSource(kQKHardwareID);
  EXPECT_EQ(kQKPlatformSourceRead, s.kind);
  EXPECT_EQ("/sys/class/net/eth1/address (eth1, the primary interface)", s.where);

  TearDown();
  SetUp();
  defaultRoute("");
  netif("wlan0", 4, "02:11:11:11:11:11", true, true, "00:1b:63:01:02:03");
  s = hw.getSource(kQKHardwareID);
  EXPECT_EQ(kQKPlatformSourceRead, s.kind);
  EXPECT_NE(std::string::npos, s.where.find("/sys/class/net/wlan0/phy80211/macaddress")) << s.where;
  EXPECT_NE(std::string::npos, s.where.find("first AirPort controller")) << s.where;

  TearDown();
  SetUp();
  // The tree is empty now, so the same object has to go from a source that was read to one that is
  // not present.
  s = hw.getSource(kQKHardwareID);
  EXPECT_EQ(kQKPlatformSourceNotPresent, s.kind) << s.where;
}

// A route table that may not be read leaves the choice open: the identifier is the first
// wired interface's, and its source says that privilege is needed for the sure answer.
TEST_F(HardwareTest, UnreadableRouteTableNeedsPrivilege) {
  netif("eth0", 2, "02:aa:aa:aa:aa:aa");
  netif("eth1", 3, "02:00:5e:10:20:3f");
  defaultRoute("eth1");
  // Done last, because the route file has to be written before it is closed. Mode 0000 does not
  // stop root, hence the unprivileged run below.
  ASSERT_EQ(0, chmod((root + "/proc/net/route").c_str(), 0000));
  EXPECT_EQ(0, asUnprivileged([] {
              QKHardware hw;
              // The route names eth1, but it cannot be read, so eth0 is expected as the lowest
              // index. The distinct return values tell which check failed first.
              if (str(hw.copyHWID()) != "02aaaaaaaaaa") return 1;
              QKHardwareSource s = hw.getSource(kQKHardwareID);
              if (s.kind != kQKPlatformSourceNeedsPrivilege) return 2;
              if (s.where.find("/proc/net/route needs privilege") == std::string::npos) return 3;
              return 0;
            }));
}

// ---- Model and serial ----

TEST_F(HardwareTest, ModelFromDmiElseTheDeviceTreeElseAbsent) {
  // One object serves the whole test while the files change under it, so each call must read the
  // tree again.
  QKHardware hw;
  EXPECT_EQ("<null>", str(hw.copyMachineModel()));
  QKHardwareSource s = hw.getSource(kQKHardwareMachineModel);
  EXPECT_EQ(kQKPlatformSourceNotPresent, s.kind);
  // When nothing is found, the source lists both places in the order in which they are tried.
  EXPECT_EQ("/sys/class/dmi/id/product_name, /proc/device-tree/model", s.where);

  // The length is given because the text holds a NUL: 30 characters and the terminator that device
  // tree strings carry. The expected name must come without it.
  file("/proc/device-tree/model", std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31));
  EXPECT_EQ("Raspberry Pi 4 Model B Rev 1.4", str(hw.copyMachineModel()));
  EXPECT_EQ("/proc/device-tree/model", hw.getSource(kQKHardwareMachineModel).where);

  // Both files exist from here on and the DMI name must win. The line feed is dropped and the
  // multi-byte UTF-8 characters come through unchanged.
  file("/sys/class/dmi/id/product_name", "ThinkPad X1 Carbon Gen 9 \xE2\x80\x94 caf\xC3\xA9\n");
  EXPECT_EQ("ThinkPad X1 Carbon Gen 9 \xE2\x80\x94 caf\xC3\xA9", str(hw.copyMachineModel()));
  EXPECT_EQ(kQKPlatformSourceRead, hw.getSource(kQKHardwareMachineModel).kind);

  // An empty DMI name is no name: the device tree answers.
  file("/sys/class/dmi/id/product_name", "\n");
  EXPECT_EQ("Raspberry Pi 4 Model B Rev 1.4", str(hw.copyMachineModel()));
}

TEST_F(HardwareTest, SerialFromDmiOrAbsent) {
  QKHardware hw;
  EXPECT_EQ("<null>", str(hw.copySerialNumber()));
  file("/sys/class/dmi/id/product_serial", "PF2ABCDE\n");
  EXPECT_EQ("PF2ABCDE", str(hw.copySerialNumber()));
  QKHardwareSource s = hw.getSource(kQKHardwareSerialNumber);
  EXPECT_EQ(kQKPlatformSourceRead, s.kind);
  EXPECT_EQ("/sys/class/dmi/id/product_serial", s.where);
}

// The serial file as the kernel keeps it (0400 root): unreadable for anyone else. As root the
// check runs in a child that has become nobody; otherwise the file is simply made unreadable.
TEST_F(HardwareTest, UnreadableSerialIsAbsentAndSaysItNeedsPrivilege) {
  file("/sys/class/dmi/id/product_serial", "PF2ABCDE\n");
  file("/sys/class/dmi/id/product_name", "Example Laptop\n");
  // The owner may still read the file, so this alone hides it only from other users.
  ASSERT_EQ(0, chmod((root + "/sys/class/dmi/id/product_serial").c_str(), 0400));
  // The child that becomes nobody must be able to enter the tree; otherwise the model file would
  // be out of reach too and check 4 would fail.
  ASSERT_EQ(0, chmod(root.c_str(), 0755));
  // Returns 0 or the number of the first failed check, so that the result can travel as a child's
  // exit status. Check 4 shows that one unreadable file does not hide a readable one beside it.
  auto check = [&]() -> int {
    QKHardware hw;
    if (str(hw.copySerialNumber()) != "<null>") return 1;
    QKHardwareSource s = hw.getSource(kQKHardwareSerialNumber);
    if (s.kind != kQKPlatformSourceNeedsPrivilege) return 2;
    if (s.where != "/sys/class/dmi/id/product_serial") return 3;
    if (str(hw.copyMachineModel()) != "Example Laptop") return 4;
    return 0;
  };
  if (geteuid() != 0) {
    // Without root this process owns the file and could read it at 0400, so the owner's permission
    // has to go as well.
    ASSERT_EQ(0, chmod((root + "/sys/class/dmi/id/product_serial").c_str(), 0000));
    EXPECT_EQ(0, check());
    return;
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: after setuid the process would no longer have the right to change it.
    // Status 9 keeps a failed switch apart from the numbers check() returns.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(9);
    // _exit skips the exit handlers and the return into the test framework, so the child neither
    // reports results nor tears down the tree that the parent still uses.
    _exit(check());
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// ---- Processors ----

TEST_F(HardwareTest, ProcessorTypeFromTheFamilyAndTheCount) {
  // For model 14 the processor count decides the name: 1 gives Solo, 2 gives Duo, 4 gives the
  // Pentium-M text. For models 15, 22 and 23 it makes no difference. The three "<null>" rows each
  // change one field of the Core Duo row: the model, the family or the vendor.
  struct {
    int count;
    const char *vendor;
    int family, model;
    const char *type;
  } cases[] = {
      {1, "GenuineIntel", 6, 14, "Intel Core Solo"},
      {2, "GenuineIntel", 6, 14, "Intel Core Duo"},
      {4, "GenuineIntel", 6, 14, "32-bit Pentium-M"},
      {1, "GenuineIntel", 6, 15, "Intel Core 2 Duo"},
      {2, "GenuineIntel", 6, 22, "Intel Core 2 Duo"},
      {8, "GenuineIntel", 6, 23, "Intel Core 2 Duo"},
      {2, "GenuineIntel", 6, 85, "<null>"},
      {2, "GenuineIntel", 15, 14, "<null>"},
      {2, "AuthenticAMD", 6, 14, "<null>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " " + c.vendor + " " + std::to_string(c.family) + "/" +
                 std::to_string(c.model));
    // The tree is not rebuilt between rows, so this call has to replace the earlier processors,
    // for instance when the count drops from 4 to 1.
    cpus(c.count, c.vendor, c.family, c.model);
    QKHardware hw;
    EXPECT_EQ((unsigned)c.count, hw.getCPUCount());
    EXPECT_EQ(c.type, str(hw.copyProcType()));
    QKHardwareSource s = hw.getSource(kQKHardwareProcType);
    // A processor without a name in the table is "not applicable" rather than "not present": its
    // data was found, there is just no type for it.
    EXPECT_EQ(
        std::string(c.type) == "<null>" ? kQKPlatformSourceNotApplicable : kQKPlatformSourceRead,
        s.kind)
        << s.where;
  }
}

TEST_F(HardwareTest, ProcessorTypeWithoutCpuinfoPrintsTheSysctlErrorAndIsNull) {
  // Only the online list exists, which is enough for a count of 2 but not for a type.
  file("/sys/devices/system/cpu/online", "0-1\n");
  QKHardware hw;
  EXPECT_EQ(2u, hw.getCPUCount());
  // The capture starts after the count and ends before the expectations, so the exact comparison
  // below covers the output of copyProcType() alone.
  testing::internal::CaptureStderr();
  CFStringRef type = hw.copyProcType();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(nullptr, type);
  EXPECT_EQ("sysctl: No such file or directory\n", err);
  EXPECT_EQ(kQKPlatformSourceNotPresent, hw.getSource(kQKHardwareProcType).kind);
}

TEST_F(HardwareTest, NoProcessorEntriesCountZeroAndAreNotSearchedAgain) {
  QKHardware hw;
  EXPECT_EQ(0u, hw.getCPUCount());
  EXPECT_EQ(0u, hw.getProcSpeed());
  EXPECT_EQ(0u, hw.getProcSpeed64());
  EXPECT_EQ(kQKPlatformSourceNotPresent, hw.getSource(kQKHardwareCPUCount).kind);
  // Processors that appear later are not seen by this object: its empty list stays.
  cpus(4, "GenuineIntel", 6, 15, 2400000);
  // True although the list is empty: success does not promise that there is at least one
  // processor.
  EXPECT_TRUE(hw.get_cpu_info());
  EXPECT_EQ(0u, hw.getCPUCount());
  EXPECT_EQ(0u, hw.getProcSpeed());
  // A new object sees all four, which proves that the files were usable and that the zeros above
  // come from the list the old object kept.
  QKHardware fresh;
  EXPECT_EQ(4u, fresh.getCPUCount());
}

TEST_F(HardwareTest, ClockFromCpufreqBaseFrequencyOrCpuinfoWithTheWrapAndTheFullFigure) {
  struct {
    const char *what;
    // In kHz. The rows with 0 expect another source to answer or no clock at all.
    uint64_t maxKHz;
    // File content in kHz, null for no such file. The value 18446744073709552 in the overflow row
    // is the smallest whole kHz figure past the limit: times 1000 it exceeds 2^64 by 384, so a
    // wrapped product would show up as 384 Hz.
    const char *baseKHz;
    const char *mhz;
    uint64_t hz;
    // The expected source, null when there is no reading. Where several figures are given they
    // differ, so the value also tells which one was used.
    const char *from;
  } cases[] = {
      {"cpufreq maximum", 2400000, nullptr, "1200.000", 2400000000ULL,
       "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"},
      {"4.5 GHz wraps in 32 bits", 4500000, nullptr, nullptr, 4500000000ULL,
       "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"},
      {"base frequency", 0, "3100000", "800.000", 3100000000ULL,
       "/sys/devices/system/cpu/cpu0/cpufreq/base_frequency"},
      {"cpuinfo's cpu MHz", 0, nullptr, "2596.096", 2596096000ULL, "/proc/cpuinfo (cpu MHz)"},
      // kHz whose hertz pass 2^64 are no reading (they used to wrap): the next source answers.
      {"cpufreq maximum past 2^64 Hz", UINT64_MAX, "18446744073709552", "1200.000", 1200000000ULL,
       "/proc/cpuinfo (cpu MHz)"},
      {"none", 0, nullptr, nullptr, 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    cpus(2, "GenuineIntel", 6, 15, c.maxKHz, c.mhz ? c.mhz : "");
    if (c.baseKHz) file("/sys/devices/system/cpu/cpu0/cpufreq/base_frequency", c.baseKHz);
    QKHardware hw;
    // The 32-bit call keeps the low 32 bits: 4500000000 Hz comes back as 4500000000 - 4294967296 =
    // 205032704.
    EXPECT_EQ((uint32_t)c.hz, hw.getProcSpeed());
    EXPECT_EQ(c.hz, hw.getProcSpeed64());
    QKHardwareSource s = hw.getSource(kQKHardwareProcSpeed);
    if (c.from) {
      EXPECT_EQ(kQKPlatformSourceRead, s.kind);
      EXPECT_EQ(c.from, s.where);
    } else {
      EXPECT_EQ(kQKPlatformSourceNotPresent, s.kind) << s.where;
    }
    // The list is reset after each use: asking again gives the same.
    EXPECT_EQ((uint32_t)c.hz, hw.getProcSpeed());
  }
}

// A /proc/cpuinfo that may not be read: the clock (with no cpufreq figure) and the processor's
// name need privilege; the processors themselves still come from the online list.
TEST_F(HardwareTest, UnreadableCpuinfoNeedsPrivilege) {
  // The maximum of 0 leaves "cpu MHz" in /proc/cpuinfo as the only clock figure, and the next step
  // makes that file unreadable.
  cpus(2, "GenuineIntel", 6, 15, 0, "2596.096");
  ASSERT_EQ(0, chmod((root + "/proc/cpuinfo").c_str(), 0000));
  EXPECT_EQ(0, asUnprivileged([] {
              QKHardware hw;
              if (hw.getCPUCount() != 2) return 1;
              if (hw.getProcSpeed64() != 0) return 2;
              QKHardwareSource s = hw.getSource(kQKHardwareProcSpeed);
              if (s.kind != kQKPlatformSourceNeedsPrivilege || s.where != "/proc/cpuinfo") return 3;
              return 0;
            }));
}

// Copies share the processor list; each releases only its own reference, so the survivor of
// a copy keeps a working list.
TEST_F(HardwareTest, CopiesShareTheProcessorListAndReleaseItOnce) {
  cpus(2, "GenuineIntel", 6, 14, 1830000);
  // On the heap so that it can be destroyed while the copies are still in use.
  QKHardware *original = new QKHardware;
  EXPECT_EQ(2u, original->getCPUCount());
  QKHardware copy(*original);
  QKHardware assigned;
  EXPECT_EQ(2u, assigned.getCPUCount());  // its own list, released by the assignment
  assigned = *original;
  // Self-assignment must not drop the list: releasing the old reference before taking the new one
  // could free it when it is the last.
  assigned = assigned;
  // From here on the list lives only through the copies, so the reads below fail if the destructor
  // released more than its own reference.
  delete original;
  EXPECT_EQ(1830000000u, copy.getProcSpeed());
  EXPECT_EQ("Intel Core Duo", str(copy.copyProcType()));
  {
    // A copy of a copy that ends with this block; the reads after it show that its end left the
    // list intact for the others.
    QKHardware inner(copy);
    EXPECT_EQ(2u, inner.getCPUCount());
  }
  EXPECT_EQ(1830000000u, copy.getProcSpeed());
  EXPECT_EQ(1830000000u, assigned.getProcSpeed());
}

// ---- Memory ----

TEST_F(HardwareTest, MemoryFromOnlineBlocksWithTheWrapAndTheFullFigure) {
  const uint64_t MiB = 1024ULL * 1024;
  struct {
    const char *what;
    int online, offline;
    uint64_t block;
    uint64_t bytes;
  } cases[] = {
      {"1 GiB", 8, 0, 128 * MiB, 1024 * MiB},
      {"exactly 4 GiB wraps to 0", 32, 0, 128 * MiB, 4096 * MiB},
      {"5 GiB with offline blocks between", 40, 3, 128 * MiB, 5120 * MiB},
      {"blocks of 2 GiB", 12, 0, 2048 * MiB, 24576 * MiB},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // Half of the online blocks, then the offline ones, then the rest. In the 5 GiB case blocks
    // 0-19 are online, 20-22 offline and 23-42 online, so a count that stops at the first offline
    // block gives 20 instead of 40.
    memoryBlocks(0, c.online / 2, c.block);
    memoryBlocks(c.online / 2, c.offline, c.block, "offline");
    memoryBlocks(c.online / 2 + c.offline, c.online - c.online / 2, c.block);
    file("/proc/meminfo", "MemTotal:        1000 kB\n");  // not used while blocks exist
    QKHardware hw;
    // Low 32 bits only: 5 GiB gives 1 GiB, while 4 GiB and 24 GiB are whole multiples of 2^32 and
    // give 0. The 64-bit call below tells these apart.
    EXPECT_EQ((uint32_t)c.bytes, hw.getTotalMem());
    EXPECT_EQ(c.bytes, hw.getTotalMem64());
    QKHardwareSource s = hw.getSource(kQKHardwareTotalMem);
    EXPECT_EQ(kQKPlatformSourceRead, s.kind);
    EXPECT_EQ(0u, s.where.find("/sys/devices/system/memory (" + std::to_string(c.online) +
                               " online blocks"))
        << s.where;
  }
}

TEST_F(HardwareTest, MemoryFromMemTotalWhenThereAreNoBlocks) {
  file("/proc/meminfo", "MemTotal:       24678056 kB\nMemFree:  1 kB\n");
  QKHardware hw;
  // 24678056 kB is 25270329344 bytes; the 32-bit call keeps 3795492864 of them.
  EXPECT_EQ(24678056ULL * 1024, hw.getTotalMem64());
  EXPECT_EQ((uint32_t)(24678056ULL * 1024), hw.getTotalMem());
  EXPECT_EQ("/proc/meminfo (MemTotal)", hw.getSource(kQKHardwareTotalMem).where);
}

// Figures no machine has (a block size of 2^64 - 1, a MemTotal of 2^52 kB, a device tree size
// of 2^64 - 1, a processor list naming 0-65536 twenty thousand times) are no reading: the next
// source answers, and nothing is built in pieces of 2 GiB or one entry per listed processor
// until memory runs out (these used to end the process with std::bad_alloc).
TEST_F(HardwareTest, FiguresBeyondAnyMachineAreNoReading) {
  if (qktest::kSanitizerBuild) GTEST_SKIP() << qktest::kSanitizerBuildMessage;
  struct Case {
    const char *what;
    void (*build)(HardwareTest &t);
    // 0 stands for a call that returns no figure without raising. The MemTotal row's 2^52 - 1 kB
    // is 2^62 - 1024 bytes, which fits in 64 bits, so it must be refused for its size and not
    // because the product overflows.
    uint64_t memory;  // getTotalMem64
    unsigned cpus;    // getCPUCount
  } cases[] = {
      {"block size 2^64 - 1: MemTotal answers",
       [](HardwareTest &t) {
         t.memoryBlocks(0, 1, ~0ULL);
         t.file("/proc/meminfo", "MemTotal:        1000 kB\n");
       },
       1024000, 0},
      {"MemTotal of 2^52 - 1 kB: no figure",
       [](HardwareTest &t) { t.file("/proc/meminfo", "MemTotal: 4503599627370495 kB\n"); }, 0, 0},
      {"device tree size of 2^64 - 1: MemTotal answers",
       [](HardwareTest &t) {
         // Cells are big-endian 32-bit words, so both files say 2: an address and a size take 8
         // bytes each. The reg below is then address 0 with size 2^64 - 1. The explicit lengths
         // keep the NUL bytes.
         t.file("/proc/device-tree/#address-cells", std::string("\0\0\0\x02", 4));
         t.file("/proc/device-tree/#size-cells", std::string("\0\0\0\x02", 4));
         t.file("/proc/device-tree/memory@0/reg", std::string(8, '\0') + std::string(8, '\xff'));
         t.file("/proc/meminfo", "MemTotal:        2000 kB\n");
       },
       2048000, 0},
      {"a processor list of 1.3 billion entries: /proc/cpuinfo answers",
       [](HardwareTest &t) {
         t.cpus(3, "GenuineIntel", 6, 85);
         std::string list;
         // Each range names 65537 processors, so 20000 of them make 1310740000 entries, all
         // repeats of the same numbers.
         for (int i = 0; i < 20000; ++i) list += "0-65536,";
         t.file("/sys/devices/system/cpu/online", list + "0\n");
         t.file("/proc/meminfo", "MemTotal:        1 kB\n");
       },
       1024, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.build(*this);
    // The address space limit and a possible failed allocation stay in the child, and the
    // remaining cases run without the limit.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // 1 GiB as both soft and hard limit: enough for a normal reading, but an attempt to store
      // the listed figures piece by piece runs into it.
      struct rlimit lim = {1ul << 30, 1ul << 30};
      setrlimit(RLIMIT_AS, &lim);
      try {
        QKHardware hw;
        // Status 3 means a wrong figure and 4 an exception. Both ways out use _exit, so the child
        // never goes on with the loop.
        _exit(hw.getTotalMem64() == c.memory && hw.getCPUCount() == c.cpus ? 0 : 3);
      } catch (...) {
        _exit(4);  // std::bad_alloc, or a raised report
      }
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
}

// A device tree node with one address and one size cell holding 20 bytes: two whole pairs
// count, the trailing word does not.
TEST_F(HardwareTest, RegOfTwentyBytesCountsTwoPairs) {
  // Packs a value as one device tree cell, most significant byte first.
  auto be = [](uint32_t v) {
    return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
  };
  file("/proc/device-tree/#address-cells", be(1));
  file("/proc/device-tree/#size-cells", be(1));
  // The pairs are address 0 with size 0x40000000 and address 0x80000000 with size 0x10000000,
  // together 0x50000000. The fifth word would be an address without a size. The sum fits in 32
  // bits, so both calls agree.
  file("/proc/device-tree/memory@0/reg",
       be(0) + be(0x40000000) + be(0x80000000) + be(0x10000000) + be(0x7fffffff));
  QKHardware hw;
  EXPECT_EQ(0x50000000u, hw.getTotalMem());
  EXPECT_EQ(0x50000000u, hw.getTotalMem64());
  EXPECT_EQ("/proc/device-tree/memory@0/reg", hw.getSource(kQKHardwareTotalMem).where);
}

// Separates two kinds of absence: with no source at all the call raises, but a /proc/meminfo
// without a MemTotal line gives 0 quietly.
TEST_F(HardwareTest, MemoryWithoutAnySourceRaisesAndWithoutRegIsZero) {
  QKHardware hw;
  testing::internal::CaptureStderr();
  try {
    hw.getTotalMem();
    ADD_FAILURE() << "no exception";
  } catch (const char *msg) {
    // The exception is a plain C string, so a handler for std::exception would not catch it.
    EXPECT_STREQ("QKHardware: Memory service can not be found", msg);
  }
  std::string err = testing::internal::GetCapturedStderr();
  // Only the start is compared, because a line number follows that may change.
  EXPECT_EQ(0u, err.find("EXCEPTION: QKHardware: Memory service can not be found. In "
                         "hardware/QKHardware, line "))
      << err;
  // Asking for the source in the same state does not raise; it reports the absence.
  EXPECT_EQ(kQKPlatformSourceNotPresent, hw.getSource(kQKHardwareTotalMem).kind);

  file("/proc/meminfo", "MemFree:  1 kB\n");
  EXPECT_EQ(0u, hw.getTotalMem());
  EXPECT_EQ(0u, hw.getTotalMem64());
  EXPECT_EQ(kQKPlatformSourceNotPresent, hw.getSource(kQKHardwareTotalMem).kind);
}

// ---- Startup volume ----

TEST_F(HardwareTest, StartupVolumeIsTheLabelOfTheRootFileSystem) {
  QKHardware hw;
  EXPECT_EQ("<null>", str(hw.copyStartupVolumeName()));  // no mount table
  EXPECT_EQ(kQKPlatformSourceNotPresent, hw.getSource(kQKHardwareStartupVolume).kind);

  rootMount("/dev/sda2");
  file("/dev/sda1", "");
  file("/dev/sda2", "");
  // A label exists, but its link leads to sda1 while the root is on sda2; taking the first label
  // found would wrongly give "EFI".
  symlinkAt("/dev/disk/by-label/EFI", "../../sda1");
  EXPECT_EQ("<null>", str(hw.copyStartupVolumeName()));  // an empty label is no name
  QKHardwareSource s = hw.getSource(kQKHardwareStartupVolume);
  EXPECT_EQ(kQKPlatformSourceNotPresent, s.kind);
  EXPECT_NE(std::string::npos, s.where.find("no label for /dev/sda2 on /")) << s.where;

  // The link name holds the four characters \x20, the escaped form of a space. The volume name
  // must come back decoded, while the source below keeps the path as it is on disk.
  symlinkAt("/dev/disk/by-label/Macintosh\\x20HD", "../../sda2");
  EXPECT_EQ("Macintosh HD", str(hw.copyStartupVolumeName()));
  s = hw.getSource(kQKHardwareStartupVolume);
  EXPECT_EQ(kQKPlatformSourceRead, s.kind);
  EXPECT_EQ("/dev/disk/by-label/Macintosh\\x20HD", s.where);
}

}  // namespace

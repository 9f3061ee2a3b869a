// QKSysctlHelper: reads against procps' `sysctl -n`, the shortcuts against the named calls,
// the failure lines of each step, and writes only on a fixture tree under the system root.
#include "qkcore/sysctl/QKSysctlHelper.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/procps.h"
#include "common/scoped_temp_dir.h"
#include "qkcore/platform/SystemRoot.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> procps(const std::string &name) { return qktest::procpsFields(name); }

// Runs f, which must throw; gives the thrown text and what was printed on stderr.
void expectThrow(const std::function<void()> &f, const char *text, const std::string &lines) {
  testing::internal::CaptureStderr();
  const char *thrown = nullptr;
  try {
    f();
  } catch (const char *msg) {
    thrown = msg;
  }
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(thrown, nullptr);
  EXPECT_STREQ(thrown, text);
  EXPECT_EQ(err.rfind(lines, 0), 0u) << err;
  EXPECT_NE(err.find(std::string("EXCEPTION: ") + text + ". In sysctl/QKSysctlHelper, line "),
            std::string::npos)
      << err;
}

TEST(QKSysctlHelper, ReadsMatchProcps) {
  if (!qktest::sysctlTool()) GTEST_SKIP() << qktest::kNoSysctlMessage;
  QKSysctlHelper h;
  int compared = 0;
  for (const char *name : {"kernel.pid_max", "net.core.somaxconn", "net.core.wmem_default",
                           "vm.overcommit_memory", "kernel.threads-max"}) {
    std::vector<std::string> expected = procps(name);
    if (expected.size() != 1) continue;  // not in this kernel or namespace
    EXPECT_EQ(std::to_string(h.getSysctlIntValue(name)), expected[0]) << name;
    ++compared;
  }
  EXPECT_GE(compared, 2);
}

TEST(QKSysctlHelper, ShortcutsMatchTheNamedCallsAndTheLinuxSettings) {
  if (!qktest::sysctlTool()) GTEST_SKIP() << qktest::kNoSysctlMessage;
  QKSysctlHelper h;
  std::vector<std::string> wmem = procps("net.ipv4.tcp_wmem");
  std::vector<std::string> rmem = procps("net.ipv4.tcp_rmem");
  if (wmem.size() != 3 || rmem.size() != 3) GTEST_SKIP() << "no TCP settings here";
  EXPECT_EQ(h.getInetTcpSendspace(), h.getSysctlIntValue("net.inet.tcp.sendspace"));
  EXPECT_EQ(h.getInetTcpRecvspace(), h.getSysctlIntValue("net.inet.tcp.recvspace"));
  EXPECT_EQ(std::to_string(h.getInetTcpSendspace()), wmem[1]);
  EXPECT_EQ(std::to_string(h.getInetTcpRecvspace()), rmem[1]);
}

TEST(QKSysctlHelper, UnknownNamesFailAtTheConversion) {
  const std::string conversion = "Error convert name to mib: : No such file or directory\n";
  QKSysctlHelper h;
  expectThrow([&] { h.getSysctlIntValue("kernel.no_such_setting"); }, "Error convert name to mib",
              conversion);
  expectThrow([&] { h.setSysctlIntValue("kernel.no_such_setting", 1); },
              "Error convert name to mib", conversion);
  expectThrow([&] { h.getInetTcpSlowlinkWSize(); }, "Error convert name to mib", conversion);
  expectThrow([&] { h.setInetTcpSlowlinkWSize(4); }, "Error convert name to mib", conversion);
  // Deeper than the four levels of the object's path.
  expectThrow([&] { h.getSysctlIntValue("net.ipv4.conf.all.forwarding"); },
              "Error convert name to mib", "Error convert name to mib: : Cannot allocate memory\n");
}

TEST(QKSysctlHelper, RefusedWriteAndNonIntegerRead) {
  QKSysctlHelper h;
  // The kernel refuses every write to kernel.ostype, so the machine's settings stay as they are.
  expectThrow([&] { h.setSysctlIntValue("kernel.ostype", 1); }, "Error set sysctl int value",
              "Error set sysctl int value: : Permission denied\n");
  // Text is no integer value.
  expectThrow([&] { h.getSysctlIntValue("kernel.ostype"); }, "Error get sysctl integer value",
              "Error get sysctl integer value: : ");
}

class QKSysctlHelperFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    write("net/ipv4/tcp_wmem", "4096\t16384\t4194304\n");
    write("net/ipv4/tcp_rmem", "4096\t131072\t6291456\n");
    write("net/core/rmem_default", "212992\n");
    write("kernel/pid_max", "32768\n");
    write("kernel/printk", "4\t4\t1\t7\n");
    QKPlatformSetSystemRoot(root_.c_str());
  }
  void TearDown() override { QKPlatformSetSystemRoot(NULL); }
  void write(const std::string &rel, const std::string &text) {
    fs::path p = root_ / "proc/sys" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string read(const std::string &rel) {
    std::ifstream in(root_ / "proc/sys" / rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  qktest::ScopedTempDir tmp_{"sysctlhelper"};
  fs::path root_;
};

TEST_F(QKSysctlHelperFixture, WritesReachTheirLinuxSettings) {
  QKSysctlHelper h;
  h.setInetTcpSendspace(65536);
  h.setInetTcpRecvspace(262144);
  EXPECT_EQ(h.getInetTcpSendspace(), 65536);
  EXPECT_EQ(h.getInetTcpRecvspace(), 262144);
  EXPECT_EQ(read("net/ipv4/tcp_wmem"), "4096\t65536\t4194304\n");
  EXPECT_EQ(read("net/ipv4/tcp_rmem"), "4096\t262144\t6291456\n");
  h.setSysctlIntValue("net.local.stream.recvspace", -3);
  EXPECT_EQ(read("net/core/rmem_default"), "-3\n");
  EXPECT_EQ(h.getSysctlIntValue("net.local.stream.recvspace"), -3);
  h.setSysctlIntValue("kernel.pid_max", 99999);
  EXPECT_EQ(h.getSysctlIntValue("kernel.pid_max"), 99999);
}

// A setting of several integers takes an integer as `sysctl -w` gives it (decimal text, which
// the kernel puts in the first field); reading one integer of it fails clearly.
TEST_F(QKSysctlHelperFixture, SettingOfSeveralIntegers) {
  QKSysctlHelper h;
  expectThrow([&] { h.getSysctlIntValue("kernel.printk"); }, "Error get sysctl integer value",
              "Error get sysctl integer value: : ");
  h.setSysctlIntValue("kernel.printk", 5);
  EXPECT_EQ(read("kernel/printk"), "5\n");
  h.setSysctlIntValue("kernel.printk", -12);
  EXPECT_EQ(read("kernel/printk"), "-12\n");
}

// An integer written to a text setting is its decimal text, whatever its bytes spell: 65 is
// "65", not "A"; 0 is "0", not an empty text; 6513249 (the bytes of "abc") is "6513249".
TEST_F(QKSysctlHelperFixture, IntegersWrittenToTextSettingsAreDecimal) {
  struct Case {
    int value;
    const char *text;
  } cases[] = {{65, "65\n"}, {0, "0\n"}, {0x00636261, "6513249\n"}, {-1, "-1\n"}};
  QKSysctlHelper h;
  for (const Case &c : cases) {
    write("kernel/hostname", "box\n");
    h.setSysctlIntValue("kernel.hostname", c.value);
    EXPECT_EQ(read("kernel/hostname"), c.text) << c.value;
  }
}

// Text whose bytes with their NUL are exactly 4 long is still no integer: the read fails as for
// any other text instead of giving those bytes as a number (ping_group_range "1\t0" would read
// as 3148081, tcp_congestion_control "bbr" as 7496290).
TEST_F(QKSysctlHelperFixture, FourByteTextIsNoInteger) {
  struct Case {
    const char *file, *name, *text;
  } cases[] = {
      {"net/ipv4/ping_group_range", "net.ipv4.ping_group_range", "1\t0\n"},
      {"net/ipv4/tcp_congestion_control", "net.ipv4.tcp_congestion_control", "bbr\n"},
      {"kernel/signed", "kernel.signed", "+42\n"},
  };
  QKSysctlHelper h;
  for (const Case &c : cases) {
    write(c.file, c.text);
    SCOPED_TRACE(c.name);
    expectThrow([&] { h.getSysctlIntValue(c.name); }, "Error get sysctl integer value",
                "Error get sysctl integer value: : Invalid argument\n");
  }
  // A one-integer setting of three digits still reads.
  write("kernel/three", "123\n");
  EXPECT_EQ(h.getSysctlIntValue("kernel.three"), 123);
}

}  // namespace

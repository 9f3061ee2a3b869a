// Kernel settings by name: reads of the real /proc/sys against procps' `sysctl -n`, the BSD
// name mapping, numeric paths, names that must not resolve, and writes on fixture trees under
// the settable system root (never on the machine's own settings).
#include "qkcore/platform/Sysctl.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/procps.h"
#include "common/scoped_temp_dir.h"
#include "qkcore/platform/SystemRoot.h"

namespace fs = std::filesystem;

namespace {

bool procpsValue(const std::string &name, std::string &out) {
  return qktest::procpsValue(name, out);
}

std::vector<std::string> fields(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// One decimal integer as the kernel prints it (no leading zero: "0010" is a hex mask).
bool isInteger(const std::string &text) {
  std::vector<std::string> f = fields(text);
  if (f.size() != 1 || f[0].find_first_not_of("-0123456789") != std::string::npos) return false;
  std::string digits = f[0][0] == '-' ? f[0].substr(1) : f[0];
  return !digits.empty() && (digits == "0" || digits[0] != '0');
}

// The value of a setting as text: an int or 64-bit integer when the setting holds one integer,
// else its NUL-terminated text.
std::string valueText(const void *buf, size_t size, bool integer) {
  if (integer && size == 4) return std::to_string(*(const int32_t *)buf);
  if (integer && size == 8) return std::to_string(*(const int64_t *)buf);
  if (integer) return "<integer of " + std::to_string(size) + " bytes>";
  if (size == 0 || ((const char *)buf)[size - 1] != '\0') return "<unterminated text>";
  return std::string((const char *)buf);
}

std::string readText(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const fs::path &p, const std::string &text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A fake system under a temporary folder; the system root points at it while a test runs.
class SysctlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    sys_ = root_ / "proc/sys";
    writeText(sys_ / "net/ipv4/tcp_wmem", "4096\t16384\t4194304\n");
    writeText(sys_ / "net/ipv4/tcp_rmem", "4096\t131072\t6291456\n");
    writeText(sys_ / "net/core/wmem_default", "212992\n");
    writeText(sys_ / "net/core/rmem_default", "200000\n");
    writeText(sys_ / "kernel/pid_max", "4194304\n");
    writeText(sys_ / "kernel/ostype", "Linux\n");
    writeText(sys_ / "kernel/printk", "4\t4\t1\t7\n");
    writeText(sys_ / "fs/file-max", "9223372036854775807\n");
    writeText(sys_ / "kernel/shmmax", "18446744073692774399\n");
    writeText(sys_ / "kernel/negative", "-5\n");
    writeText(sys_ / "net/ipv4/conf/eth0.100/forwarding", "1\n");
    writeText(sys_ / "kernel/hostname", "12345\n");
    writeText(sys_ / "net/core/rps_default_mask", "0010\n");
    writeText(sys_ / "net/core/one_cpu_mask", "4\n");
    writeText(root_ / "proc/secret", "7\n");
    QKPlatformSetSystemRoot(root_.c_str());
  }
  void TearDown() override { QKPlatformSetSystemRoot(NULL); }
  qktest::ScopedTempDir tmp_{"sysctl"};
  fs::path root_, sys_;
};

int readInt(const char *name, int *value) {
  size_t size = sizeof *value;
  int rc = QKPlatformSysctlByName(name, value, &size, NULL, 0);
  if (rc == 0 && size != sizeof *value) return -2;
  return rc;
}

// ---- The real system ----

TEST(SysctlRealSystem, ValuesMatchProcps) {
  if (!qktest::sysctlTool()) GTEST_SKIP() << qktest::kNoSysctlMessage;
  const char *names[] = {"kernel.pid_max", "kernel.ostype",       "kernel.osrelease",
                         "fs.file-max",    "net.core.somaxconn",  "net.ipv4.tcp_wmem",
                         "kernel.printk",  "vm.overcommit_memory"};
  int compared = 0;
  for (const char *name : names) {
    SCOPED_TRACE(name);
    std::string expected;
    if (!procpsValue(name, expected)) continue;  // not in this kernel or namespace
    char buf[4096];
    size_t size = sizeof buf;
    ASSERT_EQ(QKPlatformSysctlByName(name, buf, &size, NULL, 0), 0) << strerror(errno);
    std::string got = valueText(buf, size, isInteger(expected));
    // procps separates fields with tabs, as the kernel does; compare field by field.
    EXPECT_EQ(fields(got), fields(expected));
    ++compared;
  }
  EXPECT_GE(compared, 3);
}

TEST(SysctlRealSystem, BsdNamesAnswerFromTheirLinuxSettings) {
  if (!qktest::sysctlTool()) GTEST_SKIP() << qktest::kNoSysctlMessage;
  struct Case {
    const char *bsd, *linuxName;
    int field;
  } cases[] = {
      {"net.inet.tcp.sendspace", "net.ipv4.tcp_wmem", 1},
      {"net.inet.tcp.recvspace", "net.ipv4.tcp_rmem", 1},
      {"net.local.stream.sendspace", "net.core.wmem_default", 0},
      {"net.local.stream.recvspace", "net.core.rmem_default", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bsd);
    std::string expected;
    if (!procpsValue(c.linuxName, expected)) continue;
    int value = 0;
    ASSERT_EQ(readInt(c.bsd, &value), 0) << strerror(errno);
    EXPECT_EQ(std::to_string(value), fields(expected).at(c.field));
  }
  int value;
  errno = 0;
  EXPECT_EQ(readInt("net.inet.tcp.slowlink_wsize", &value), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(SysctlRealSystem, WriteToReadOnlySettingIsRefused) {
  // The kernel refuses any write to kernel.ostype (even for root), so this changes nothing.
  int value = 1;
  errno = 0;
  EXPECT_EQ(QKPlatformSysctlByName("kernel.ostype", NULL, NULL, &value, sizeof value), -1);
  EXPECT_EQ(errno, EACCES);
  const char text[] = "Other";
  EXPECT_EQ(QKPlatformSysctlByName("kernel.ostype", NULL, NULL, text, sizeof text), -1);
  EXPECT_EQ(errno, EACCES);
}

// ---- Names and numeric paths ----

TEST_F(SysctlFixture, NumericPathsFollowTheNamesPrefixes) {
  int a[8], b[8];
  size_t na = 8, nb = 8;
  ASSERT_EQ(QKPlatformSysctlNameToMIB("net.ipv4.tcp_wmem", a, &na), 0);
  ASSERT_EQ(QKPlatformSysctlNameToMIB("net.core.wmem_default", b, &nb), 0);
  EXPECT_EQ(na, 3u);
  EXPECT_EQ(nb, 3u);
  EXPECT_EQ(a[0], b[0]);  // both below "net"
  EXPECT_NE(a[1], b[1]);
  // The same name converts to the same path again.
  int c[8];
  size_t nc = 8;
  ASSERT_EQ(QKPlatformSysctlNameToMIB("net.ipv4.tcp_wmem", c, &nc), 0);
  EXPECT_EQ(std::vector<int>(a, a + na), std::vector<int>(c, c + nc));

  char buf[64];
  size_t size = sizeof buf;
  ASSERT_EQ(QKPlatformSysctl(a, (unsigned)na, buf, &size, NULL, 0), 0);
  EXPECT_STREQ(buf, "4096\t16384\t4194304");
  int v = 0;
  size = sizeof v;
  ASSERT_EQ(QKPlatformSysctl(b, (unsigned)nb, &v, &size, NULL, 0), 0);
  EXPECT_EQ(v, 212992);

  // Paths that are not one name's chain of prefixes.
  int mixed[3] = {a[0], b[1], a[2]};
  int partial[1] = {a[2]};
  int unknown[2] = {a[0], 12345};
  struct {
    const int *mib;
    unsigned len;
    int err;
  } bad[] = {{mixed, 3, ENOENT},
             {partial, 1, ENOENT},
             {unknown, 2, ENOENT},
             {a, 0, EINVAL},
             {NULL, 3, EINVAL}};
  for (auto &c2 : bad) {
    size = sizeof buf;
    errno = 0;
    EXPECT_EQ(QKPlatformSysctl(c2.mib, c2.len, buf, &size, NULL, 0), -1);
    EXPECT_EQ(errno, c2.err);
  }

  // A path longer than the caller's capacity.
  int small[2];
  size_t ns = 2;
  errno = 0;
  EXPECT_EQ(QKPlatformSysctlNameToMIB("net.ipv4.tcp_wmem", small, &ns), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(ns, 2u);
}

// The typed read gives an integer only for a setting that holds one; on every failure the
// caller's variable keeps what it held.
TEST_F(SysctlFixture, TypedIntegerReadRefusesTextAndLeavesTheValue) {
  writeText(sys_ / "net/ipv4/tcp_congestion_control", "bbr\n");  // 4 bytes with its NUL
  struct Case {
    const char *name;
    int rc, err, value;
  } cases[] = {
      {"kernel.pid_max", 0, 0, 4194304},
      {"kernel.negative", 0, 0, -5},
      {"net.ipv4.tcp_congestion_control", -1, EINVAL, 77},
      {"kernel.printk", -1, EINVAL, 77},
      {"fs.file-max", -1, ENOMEM, 77},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int mib[8];
    size_t n = 8;
    ASSERT_EQ(QKPlatformSysctlNameToMIB(c.name, mib, &n), 0);
    int value = 77;
    errno = 0;
    EXPECT_EQ(QKPlatformSysctlReadInt(mib, (unsigned)n, &value), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(SysctlFixture, PathsMeanTheSameNameUnderAnotherRoot) {
  int mib[4];
  size_t n = 4;
  ASSERT_EQ(QKPlatformSysctlNameToMIB("kernel.pid_max", mib, &n), 0);
  fs::path other = root_ / "other";
  writeText(other / "proc/sys/kernel/pid_max", "99\n");
  QKPlatformSetSystemRoot(other.c_str());
  int v = 0;
  size_t size = sizeof v;
  ASSERT_EQ(QKPlatformSysctl(mib, (unsigned)n, &v, &size, NULL, 0), 0);
  EXPECT_EQ(v, 99);
  // The same path under a root where the setting does not exist.
  fs::remove(other / "proc/sys/kernel/pid_max");
  errno = 0;
  EXPECT_EQ(QKPlatformSysctl(mib, (unsigned)n, &v, &size, NULL, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SysctlFixture, NamesThatAreNoSetting) {
  const char *names[] = {
      "",                             // empty
      ".",                            // empty components
      "kernel.",                      //
      ".kernel",                      //
      "kernel..ostype",               //
      "kernel.nosuch",                // no such file
      "kernel.ostype.more",           // below a file
      "net.inet.tcp.slowlink_wsize",  // a BSD setting Linux does not have
      "net.inet.ip.forwarding",       // nor this one
      "//.secret",                    // would be /proc/sys/../secret
      "kernel./",                     // would be /proc/sys/kernel/.
      "net.ipv4.conf.eth0.100",       // the dot belongs to the component: eth0/100
  };
  for (const char *name : names) {
    SCOPED_TRACE(name);
    int mib[8];
    size_t n = 8;
    errno = 0;
    EXPECT_EQ(QKPlatformSysctlNameToMIB(name, mib, &n), -1);
    EXPECT_EQ(errno, ENOENT);
    int v;
    size_t size = sizeof v;
    errno = 0;
    EXPECT_EQ(QKPlatformSysctlByName(name, &v, &size, NULL, 0), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  int v = 0;
  EXPECT_EQ(readInt("net.ipv4.conf.eth0/100.forwarding", &v), 0);
  EXPECT_EQ(v, 1);
  errno = 0;
  EXPECT_EQ(QKPlatformSysctlByName(NULL, &v, NULL, NULL, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

// ---- Values ----

TEST_F(SysctlFixture, ValueFormsAndBufferSizes) {
  struct Case {
    const char *name;
    size_t size;
    std::string text;
  } cases[] = {
      {"kernel.pid_max", 4, "4194304"},          {"kernel.negative", 4, "-5"},
      {"fs.file-max", 8, "9223372036854775807"}, {"kernel.ostype", 6, "Linux"},
      {"kernel.printk", 8, "4\t4\t1\t7"},        {"net.inet.tcp.sendspace", 4, "16384"},
      {"net.inet.tcp.recvspace", 4, "131072"},   {"net.local.stream.recvspace", 4, "200000"},
      {"net.core.rps_default_mask", 5, "0010"},  {"net.core.one_cpu_mask", 4, "4"},
      {"kernel.hostname", 4, "12345"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t size = 0;
    ASSERT_EQ(QKPlatformSysctlByName(c.name, NULL, &size, NULL, 0), 0);
    EXPECT_EQ(size, c.size);
    char buf[64];
    size = sizeof buf;
    ASSERT_EQ(QKPlatformSysctlByName(c.name, buf, &size, NULL, 0), 0);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(valueText(buf, size, isInteger(c.text)), c.text);
    // One byte short: as much as fits, and ENOMEM.
    size = c.size - 1;
    errno = 0;
    EXPECT_EQ(QKPlatformSysctlByName(c.name, buf, &size, NULL, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
  }
  uint64_t big = 0;
  size_t size = sizeof big;
  ASSERT_EQ(QKPlatformSysctlByName("kernel.shmmax", &big, &size, NULL, 0), 0);
  EXPECT_EQ(big, 18446744073692774399ull);

  int v;
  errno = 0;
  EXPECT_EQ(QKPlatformSysctlByName("kernel.pid_max", &v, NULL, NULL, 0), -1);  // no length
  EXPECT_EQ(errno, EINVAL);
  size = sizeof v;
  errno = 0;
  EXPECT_EQ(QKPlatformSysctlByName("kernel", &v, &size, NULL, 0), -1);  // a node has no value
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(QKPlatformSysctlByName("net.inet.tcp", &v, &size, NULL, 0), -1);
  EXPECT_EQ(errno, EISDIR);
  int mib[4];
  size_t n = 4;
  EXPECT_EQ(QKPlatformSysctlNameToMIB("net.inet.tcp", mib, &n), 0);  // but it is a name
  EXPECT_EQ(n, 3u);
}

TEST_F(SysctlFixture, MalformedMappedSettingIsInvalid) {
  writeText(sys_ / "net/ipv4/tcp_wmem", "4096\n");
  int v;
  errno = 0;
  EXPECT_EQ(readInt("net.inet.tcp.sendspace", &v), -1);
  EXPECT_EQ(errno, EINVAL);
}

// ---- Writes (fixture tree only) ----

TEST_F(SysctlFixture, WritesChangeOnlyTheirSetting) {
  int v = 32768;
  ASSERT_EQ(QKPlatformSysctlByName("kernel.pid_max", NULL, NULL, &v, sizeof v), 0);
  EXPECT_EQ(readText(sys_ / "kernel/pid_max"), "32768\n");

  v = 65536;
  ASSERT_EQ(QKPlatformSysctlByName("net.inet.tcp.sendspace", NULL, NULL, &v, sizeof v), 0);
  EXPECT_EQ(fields(readText(sys_ / "net/ipv4/tcp_wmem")),
            (std::vector<std::string>{"4096", "65536", "4194304"}));
  v = 1000;
  ASSERT_EQ(QKPlatformSysctlByName("net.local.stream.sendspace", NULL, NULL, &v, sizeof v), 0);
  EXPECT_EQ(readText(sys_ / "net/core/wmem_default"), "1000\n");

  // Old and new value in one call: the old one comes back.
  int old = 0;
  size_t size = sizeof old;
  v = 7;
  ASSERT_EQ(QKPlatformSysctlByName("net.inet.tcp.recvspace", &old, &size, &v, sizeof v), 0);
  EXPECT_EQ(old, 131072);
  EXPECT_EQ(readInt("net.inet.tcp.recvspace", &old), 0);
  EXPECT_EQ(old, 7);

  int64_t big = 5000000000LL;
  ASSERT_EQ(QKPlatformSysctlByName("fs.file-max", NULL, NULL, &big, sizeof big), 0);
  EXPECT_EQ(readText(sys_ / "fs/file-max"), "5000000000\n");
  uint64_t ubig = 18446744073709551615ull;
  ASSERT_EQ(QKPlatformSysctlByName("kernel.shmmax", NULL, NULL, &ubig, sizeof ubig), 0);
  EXPECT_EQ(readText(sys_ / "kernel/shmmax"), "18446744073709551615\n");

  const char text[] = "Other";
  ASSERT_EQ(QKPlatformSysctlByName("kernel.ostype", NULL, NULL, text, sizeof text), 0);
  EXPECT_EQ(readText(sys_ / "kernel/ostype"), "Other\n");

  // Through a numeric path.
  int mib[4];
  size_t n = 4;
  ASSERT_EQ(QKPlatformSysctlNameToMIB("net.local.stream.recvspace", mib, &n), 0);
  v = 4242;
  ASSERT_EQ(QKPlatformSysctl(mib, (unsigned)n, NULL, NULL, &v, sizeof v), 0);
  EXPECT_EQ(readText(sys_ / "net/core/rmem_default"), "4242\n");
}

// What is written follows the new value, not how the setting's text looks now: an integer is
// decimal text (for a setting of several integers too), text is text even for a setting that
// holds digits now.
TEST_F(SysctlFixture, WritesFollowTheNewValueNotTheCurrentText) {
  struct Case {
    const char *name;
    std::string bytes;
    const char *file;
    const char *after;
  } cases[] = {
      {"kernel.printk", std::string("\x05\0\0\0", 4), "kernel/printk", "5\n"},
      {"kernel.printk", std::string("\x07\0\0\0\0\0\0\0", 8), "kernel/printk", "7\n"},
      {"kernel.ostype", std::string("\x05\0\0\0", 4), "kernel/ostype", "5\n"},
      {"kernel.hostname", std::string("myhost\0", 7), "kernel/hostname", "myhost\n"},
      {"kernel.hostname", std::string("99\0", 3), "kernel/hostname", "99\n"},
      {"kernel.hostname", std::string("abc\0\0", 5), "kernel/hostname", "abc\n"},
      {"kernel.pid_max", std::string("123\0\0", 5), "kernel/pid_max", "123\n"},
      {"net.core.rps_default_mask", std::string("00ff", 4), "net/core/rps_default_mask", "00ff\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " <- " + std::to_string(c.bytes.size()) + " bytes");
    EXPECT_EQ(QKPlatformSysctlByName(c.name, NULL, NULL, c.bytes.data(), c.bytes.size()), 0)
        << strerror(errno);
    EXPECT_EQ(readText(sys_ / c.file), c.after);
  }
  // An integer read of a setting of several integers fails as for any value too large for
  // its buffer; it never gives one field as the whole value.
  writeText(sys_ / "kernel/printk", "4\t4\t1\t7\n");
  int v = -1;
  errno = 0;
  EXPECT_EQ(readInt("kernel.printk", &v), -1);
  EXPECT_EQ(errno, ENOMEM);
}

TEST_F(SysctlFixture, WritesOfTheWrongSizeChangeNothing) {
  struct Case {
    const char *name;
    size_t len;
    fs::path file;
  } cases[] = {
      {"kernel.pid_max", 2, "kernel/pid_max"},
      {"kernel.pid_max", 5, "kernel/pid_max"},
      {"net.inet.tcp.sendspace", 8, "net/ipv4/tcp_wmem"},
      {"kernel", 4, ""},
  };
  int64_t value = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = c.file.empty() ? "" : readText(sys_ / c.file);
    errno = 0;
    EXPECT_EQ(QKPlatformSysctlByName(c.name, NULL, NULL, &value, c.len), -1);
    EXPECT_TRUE(errno == EINVAL || errno == EISDIR) << errno;
    if (!c.file.empty()) {
      EXPECT_EQ(readText(sys_ / c.file), before);
    }
  }
}

TEST_F(SysctlFixture, ConcurrentFieldWritesKeepTheOtherFields) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        int v = 1000 * t + i;
        const char *name = (i % 2) ? "net.inet.tcp.sendspace" : "net.inet.tcp.recvspace";
        EXPECT_EQ(QKPlatformSysctlByName(name, NULL, NULL, &v, sizeof v), 0);
        int mib[4];
        size_t n = 4;
        EXPECT_EQ(QKPlatformSysctlNameToMIB("kernel.pid_max", mib, &n), 0);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  std::vector<std::string> w = fields(readText(sys_ / "net/ipv4/tcp_wmem"));
  std::vector<std::string> r = fields(readText(sys_ / "net/ipv4/tcp_rmem"));
  ASSERT_EQ(w.size(), 3u);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(w[0], "4096");
  EXPECT_EQ(w[2], "4194304");
  EXPECT_EQ(r[0], "4096");
  EXPECT_EQ(r[2], "6291456");
}

// ---- The system root ----

TEST(SystemRoot, SetGetAndPaths) {
  struct Case {
    const char *set, *get;
  } cases[] = {{NULL, "/"},           {"", "/"},           {"/", "/"}, {"//", "/"},
               {"/tmp/x/", "/tmp/x"}, {"/tmp/x", "/tmp/x"}};
  for (const Case &c : cases) {
    QKPlatformSetSystemRoot(c.set);
    EXPECT_STREQ(QKPlatformGetSystemRoot(), c.get);
  }
  QKPlatformSetSystemRoot("/tmp/root-a");
  const char *a = QKPlatformGetSystemRoot();
  QKPlatformSetSystemRoot("/tmp/root-b");
  EXPECT_STREQ(a, "/tmp/root-a");  // an earlier answer stays valid
  EXPECT_EQ(QKPlatformSystemPath("/proc/sys"), "/tmp/root-b/proc/sys");
  char buf[12];
  EXPECT_EQ(QKPlatformCopySystemPath("/proc/sys", buf, sizeof buf), 20);
  EXPECT_STREQ(buf, "/tmp/root-b");  // cut to the buffer, NUL-terminated
  EXPECT_EQ(QKPlatformCopySystemPath("proc", buf, sizeof buf), -1);
  EXPECT_EQ(QKPlatformSystemPath("proc"), "");
  QKPlatformSetSystemRoot(NULL);
  EXPECT_EQ(QKPlatformSystemPath("/proc/sys"), "/proc/sys");
  EXPECT_EQ(QKPlatformCopySystemPath("/proc", buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "/proc");
}

}  // namespace

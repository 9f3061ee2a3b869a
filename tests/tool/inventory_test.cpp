// inventory_test.cpp: `qkcore inventory` and the processes-and-kernel-settings and hardware
// parts of `qkcore demo`, run as the built tool; values are checked against procps and the
// machine's own counts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/procps.h"
#include "common/scoped_temp_dir.h"
#include "tool/tool_runner.h"

namespace {

using qktooltest::ToolRun;

// Runs the built tool as a child process and compares its text and JSON output with values the
// test reads for itself: kernel settings through procpsFields, the processor count through sysconf
// and the child's pid from ToolRun. The fixture gives each test a temporary folder, which tool()
// hands to the runner and the JSON tests also use to save output for a Python script to check.
// Comparisons with kernel settings run only when the setting has the expected number of fields, so
// a machine without it skips them.
std::vector<std::string> procps(const std::string &name) { return qktest::procpsFields(name); }

// Runs a Python program (written inside single quotes: none in it) over the JSON document in
// file, which it names sys.argv[1]; gives what it printed, errors included, and sets *status
// to 0 when it exited 0.
std::string pythonOverJson(const std::string &program, const std::string &file, int *status) {
  const std::string command = "python3 -c 'import json,sys\n" + program + "' " + file + " 2>&1";
  FILE *p = popen(command.c_str(), "r");
  std::string out;
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

class InventoryToolTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on with an empty dir,
  // where dir + "/inv.json" would name a file in the root folder.
  void SetUp() override {
    dir = tmp_.path();
    ASSERT_FALSE(dir.empty());
  }

  // env holds NAME=value entries for the child; standard input is empty for every run made here.
  ToolRun tool(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    return qktooltest::runTool(dir, args, "", env);
  }
  qktest::ScopedTempDir tmp_{"invtool"};
  std::string dir;
};

TEST_F(InventoryToolTest, TextShowsThisProcessAndTheTcpSettings) {
  ToolRun r = tool({"inventory"});
  ASSERT_EQ(0, r.status) << r.err;
  std::string self = "pid " + std::to_string(r.pid) + " (qkcore)";
  EXPECT_NE(std::string::npos, r.out.find(self)) << r.out;
  // This setting has no value to report, which the text shows as "none" and the JSON as null.
  EXPECT_NE(std::string::npos, r.out.find("net.inet.tcp.slowlink_wsize  none\n")) << r.out;
  std::vector<std::string> wmem = procps("net.ipv4.tcp_wmem");
  std::vector<std::string> rmem = procps("net.ipv4.tcp_rmem");
  // Both settings hold three numbers, minimum, default and maximum, so index 1 is the default:
  // "4096 16384 4194304" gives 16384. The line break in the search text ends the number, so 163840
  // would not pass for 16384.
  if (wmem.size() == 3 && rmem.size() == 3) {
    EXPECT_NE(std::string::npos, r.out.find("net.inet.tcp.sendspace       " + wmem[1] + "\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("net.inet.tcp.recvspace       " + rmem[1] + "\n"))
        << r.out;
  }
  EXPECT_EQ("", r.err);
}

// The tool's own short name is the name it was started by: bytes that are no UTF-8 there (a
// lead byte F5, an encoded surrogate) come out as U+FFFD in the JSON and '?' in the text.
TEST_F(InventoryToolTest, ShortNameThatIsNoUtf8StaysValidOutput) {
  std::string link = dir + "/q\xf5\xed\xa0\x80k";
  ASSERT_EQ(0, symlink(QK_TOOL_PATH, link.c_str()));
  auto run = [&](const char *arg) {
    std::string cmd = "'" + link + "' inventory " + arg + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p != nullptr) pclose(p);
    return out;
  };
  std::string text = run("");
  EXPECT_NE(std::string::npos, text.find("(q????k)")) << text;
  std::string file = dir + "/inv.json";
  std::ofstream(file, std::ios::binary) << run("--json");
  int status = -1;
  std::string out = pythonOverJson(
      "d=json.loads(open(sys.argv[1],\"rb\").read().decode(\"utf-8\"))\n"
      "print(d[\"processes\"][\"self\"][\"name\"] == \"q\\ufffd\\ufffd\\ufffd\\ufffdk\")",
      file, &status);
  EXPECT_EQ("True\n", out);
}

// The hardware section: every answer on a line of its own with its source, the processor
// count as the machine counts its online processors, memory with its full and 32-bit figures.
TEST_F(InventoryToolTest, TextShowsTheHardwareWithSources) {
  ToolRun r = tool({"inventory"});
  ASSERT_EQ(0, r.status) << r.err;
  // The hardware heading must be the very first output, so the text up to the processes heading is
  // the whole section.
  ASSERT_EQ(0u, r.out.find("Hardware\n")) << r.out;
  std::string section = r.out.substr(0, r.out.find("Processes\n"));
  const char *labels[] = {"identifier",      "model",           "serial number", "processor type",
                          "processor count", "processor clock", "memory",        "startup volume"};
  for (const char *label : labels) {
    // The line break and two spaces tie the label to the start of an item line, so the same word
    // inside another item's text does not match.
    size_t at = section.find("\n  " + std::string(label) + " ");
    ASSERT_NE(std::string::npos, at) << label << "\n" << section;
    // at is the line break before the item. With at = 8 and the next break at 60, this takes 51
    // characters from 9, leaving out both breaks.
    std::string line = section.substr(at + 1, section.find('\n', at + 1) - at - 1);
    // Which items can be read depends on the machine and the user's rights, so a source or any one
    // of the three stated reasons is accepted.
    EXPECT_TRUE(line.find(" (from ") != std::string::npos ||
                line.find(" (not present on this machine: ") != std::string::npos ||
                line.find(" (not readable without privilege: ") != std::string::npos ||
                line.find(" (not applicable: ") != std::string::npos)
        << line;
  }
  std::string count =
      "  processor count              " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " (from ";
  EXPECT_NE(std::string::npos, section.find(count)) << section;
  size_t mem = section.find("  memory ");
  if (section.compare(mem, 40, "  memory                       none (", 0, 40) != 0) {
    EXPECT_NE(std::string::npos, section.find(" bytes (32-bit result ", mem)) << section;
  }
}

// The JSON document parses, and holds the values the text shows: this process, the TCP
// settings as procps reads them, and every hardware answer with its source.
TEST_F(InventoryToolTest, JsonParsesAndHoldsTheSameValues) {
  ToolRun r = tool({"inventory", "--json"});
  ASSERT_EQ(0, r.status) << r.err;
  std::string file = dir + "/inv.json";
  std::ofstream(file) << r.out;
  std::vector<std::string> wmem = procps("net.ipv4.tcp_wmem");
  std::vector<std::string> rmem = procps("net.ipv4.tcp_rmem");
  const bool tcp = wmem.size() == 3 && rmem.size() == 3;
  struct Case {
    const char *what;
    std::string program;  // prints one line
    std::string expected;
  } cases[] = {
      {"this process",
       "s=json.load(open(sys.argv[1]))[\"processes\"][\"self\"]\n"
       "print(s[\"pid\"], s[\"name\"])",
       std::to_string(r.pid) + " qkcore\n"},
      // The first process named qkcore may be an older one running at the same time.
      {"the processes by name",
       "p=json.load(open(sys.argv[1]))[\"processes\"]\n"
       "print([q[\"pid\"] for q in p[\"by_name\"] if q[\"name\"] == \"qkcore\"][0] <= "
       "p[\"self\"][\"pid\"])",
       "True\n"},
      // The TCP settings hold procps's figures where it reads them; they are there in any case.
      {"the kernel settings",
       "k=json.load(open(sys.argv[1]))[\"kernel_settings\"]\n"
       "s,r=k[\"net.inet.tcp.sendspace\"],k[\"net.inet.tcp.recvspace\"]\n"
       "print(k[\"net.inet.tcp.slowlink_wsize\"], " +
           std::string(tcp ? "s, r)" : "s is not None, r is not None)"),
       "None " + (tcp ? wmem[1] + " " + rmem[1] : std::string("True True")) + "\n"},
      // "ok <count>" when every item has a value, a source and a known status, and the 32-bit
      // figures are the full ones modulo 2^32.
      {"the hardware",
       "h=json.load(open(sys.argv[1]))[\"hardware\"]\n"
       "keys=[\"identifier\",\"model\",\"serial_number\",\"processor_type\","
       "\"processor_count\",\"processor_clock\",\"memory\",\"startup_volume\"]\n"
       "assert sorted(h)==sorted(keys), sorted(h)\n"
       "for k in keys:\n"
       "  assert h[k][\"status\"] in (\"read\",\"not_present\",\"needs_privilege\","
       "\"not_applicable\"), k\n"
       "  assert isinstance(h[k][\"source\"], str) and h[k][\"source\"], k\n"
       "  assert (h[k][\"value\"] is None) == (h[k][\"status\"] != \"read\") or "
       "k in (\"processor_count\", \"identifier\"), k\n"
       "for k in (\"processor_clock\",\"memory\"):\n"
       "  if h[k][\"value\"] is not None: assert h[k][\"value32\"] == h[k][\"value\"] % 2**32, k\n"
       "assert len(h[\"identifier\"][\"value\"]) == 12\n"
       "print(\"ok\", h[\"processor_count\"][\"value\"])",
       "ok " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + "\n"},
  };
  for (const Case &c : cases) {
    int status = -1;
    std::string out = pythonOverJson(c.program, file, &status);
    EXPECT_EQ(0, status) << c.what << ": " << out << r.out;
    EXPECT_EQ(c.expected, out) << c.what << "\n" << r.out;
  }
}

TEST_F(InventoryToolTest, UnknownArgumentIsAUsageError) {
  ToolRun r = tool({"inventory", "--hardware-only"});
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("usage: qkcore inventory [--json]")) << r.err;
}

TEST_F(InventoryToolTest, DemoSectionShowsTrueValues) {
  // The demo writes files, so all its standard folders are moved into the test folder, away from
  // the user's own.
  std::vector<std::string> env = {
      "HOME=" + dir, "XDG_DATA_HOME=" + dir + "/data", "XDG_CONFIG_HOME=" + dir + "/config",
      "XDG_CACHE_HOME=" + dir + "/cache", "XDG_RUNTIME_DIR=" + dir + "/run"};
  // The exit status is not checked: only the two sections below matter here, and another section's
  // failure does not fail this test.
  ToolRun r = tool({"demo"}, env);
  size_t at = r.out.find("== Processes and kernel settings ==\n");
  ASSERT_NE(std::string::npos, at) << r.out;
  // The section ends at the next heading. If there is none, find gives npos, and the huge length
  // makes substr run to the end of the output.
  std::string section = r.out.substr(at, r.out.find("\n== ", at + 1) - at);
  EXPECT_EQ(std::string::npos, r.err.find("section 'Processes and kernel settings' failed"));
  std::string pid = std::to_string(r.pid);
  EXPECT_NE(std::string::npos, section.find("this process: pid " + pid + ", short name \"qkcore\""))
      << section;
  EXPECT_NE(std::string::npos, section.find("count-down executor: 8 of 8 tasks")) << section;
  std::vector<std::string> wmem = procps("net.ipv4.tcp_wmem");
  if (wmem.size() == 3) {
    EXPECT_NE(std::string::npos, section.find("(net.inet.tcp.sendspace): " + wmem[1] + " bytes"))
        << section;
  }
  size_t hw = r.out.find("== Hardware ==\n");
  ASSERT_NE(std::string::npos, hw) << r.out;
  std::string hardware = r.out.substr(hw, r.out.find("\n== ", hw + 1) - hw);
  EXPECT_EQ(std::string::npos, r.err.find("section 'Hardware' failed")) << r.err;
  EXPECT_NE(std::string::npos,
            hardware.find("  processor count              " +
                          std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " (from "))
      << hardware;
  EXPECT_NE(std::string::npos, hardware.find("  identifier ")) << hardware;
  // This setting is a single number, and it is looked up in the processes section, not in the
  // hardware one.
  std::vector<std::string> local = procps("net.core.wmem_default");
  if (local.size() == 1) {
    EXPECT_NE(std::string::npos,
              section.find("(net.local.stream.sendspace): " + local[0] + " bytes"))
        << section;
  }
}

}  // namespace

// Process lookup against processes the test starts itself (a copied executable whose name is
// longer than the kernel's short name, two names that differ only in case), against
// `ps -o comm=` for the test's own process, and on fixture trees under the system root.
#include "qkcore/processes/QKProcesses.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/scoped_temp_dir.h"
#include "qkcore/platform/SystemRoot.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

// Processes started from copies of sleep(1) under chosen names, for the whole suite.
class QKProcessesRunning : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_.reset(new qktest::ScopedTempDir("processes"));
    ASSERT_FALSE(tmp_->path().empty());
    dir_ = tmp_->path();
    std::random_device rd;
    char t[8];
    snprintf(t, sizeof t, "%06x", rd() & 0xffffff);
    tag_ = t;
    longName_ = "qk" + tag_ + "_long_executable_name";  // 29 bytes; the kernel keeps 15
    upperName_ = "qk" + tag_ + "Case";
    lowerName_ = "qk" + tag_ + "case";
    longPid_ = start(longName_);
    upperPid_ = start(upperName_);
    lowerPid_ = start(lowerName_);
  }
  static void TearDownTestSuite() {
    for (pid_t pid : {longPid_, upperPid_, lowerPid_}) {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    tmp_.reset();
  }
  // posix_spawn returns once the child has executed the copy, so its short name is set.
  static pid_t start(const std::string &name) {
    fs::path exe = dir_ / name;
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    std::string path = exe.string();
    char arg[] = "60";
    char *argv[] = {&path[0], arg, nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  }

  static std::unique_ptr<qktest::ScopedTempDir> tmp_;
  static fs::path dir_;
  static std::string tag_, longName_, upperName_, lowerName_;
  static pid_t longPid_, upperPid_, lowerPid_;
};

std::unique_ptr<qktest::ScopedTempDir> QKProcessesRunning::tmp_;
fs::path QKProcessesRunning::dir_;
std::string QKProcessesRunning::tag_, QKProcessesRunning::longName_, QKProcessesRunning::upperName_,
    QKProcessesRunning::lowerName_;
pid_t QKProcessesRunning::longPid_ = -1, QKProcessesRunning::upperPid_ = -1,
      QKProcessesRunning::lowerPid_ = -1;

TEST_F(QKProcessesRunning, LongNameIsKnownByItsFirstFifteenBytes) {
  ASSERT_GT(longPid_, 0);
  QKProcesses p;
  std::string shortName = longName_.substr(0, 15);
  EXPECT_EQ(p.getPidProcessWithName(longName_.c_str()), -1);
  EXPECT_EQ(p.getPidProcessWithName(shortName.c_str()), longPid_);
  EXPECT_STREQ(p.getNameProcessWithPid(longPid_), shortName.c_str());
  // Any part of the short name finds it; a part beyond it does not.
  for (const std::string &part : {shortName, tag_ + "_long_e", "qk" + tag_ + "_"}) {
    EXPECT_EQ(p.getPidProcessLikeName(part.c_str()), longPid_) << part;
  }
  EXPECT_EQ(p.getPidProcessLikeName((tag_ + "_long_executable").c_str()), -1);
}

TEST_F(QKProcessesRunning, NamesAreCaseSensitive) {
  ASSERT_GT(upperPid_, 0);
  ASSERT_GT(lowerPid_, 0);
  QKProcesses p;
  EXPECT_EQ(p.getPidProcessWithName(upperName_.c_str()), upperPid_);
  EXPECT_EQ(p.getPidProcessWithName(lowerName_.c_str()), lowerPid_);
  std::string allUpper = upperName_;
  for (char &c : allUpper) c = (char)toupper((unsigned char)c);
  EXPECT_EQ(p.getPidProcessWithName(allUpper.c_str()), -1);
  EXPECT_EQ(p.getPidProcessLikeName((tag_ + "C").c_str()), upperPid_);
  EXPECT_EQ(p.getPidProcessLikeName((tag_ + "c").c_str()), lowerPid_);
  EXPECT_STREQ(p.getNameProcessWithPid(lowerPid_), lowerName_.c_str());
}

TEST_F(QKProcessesRunning, NoMatch) {
  QKProcesses p;
  EXPECT_EQ(p.getPidProcessWithName(("qk" + tag_ + "none").c_str()), -1);
  EXPECT_EQ(p.getPidProcessLikeName(("qk" + tag_ + "none").c_str()), -1);
  EXPECT_EQ(p.getNameProcessWithPid(2147483647), nullptr);  // above any pid_max
  EXPECT_EQ(p.getNameProcessWithPid(-1), nullptr);
  EXPECT_EQ(p.getPidProcessWithName(nullptr), -1);
}

TEST(QKProcesses, OwnNameMatchesPs) {
  std::string cmd = "ps -o comm= -p " + std::to_string(getpid());
  FILE *ps = popen(cmd.c_str(), "r");
  ASSERT_NE(ps, nullptr);
  char buf[256] = {0};
  ASSERT_NE(fgets(buf, sizeof buf, ps), nullptr);
  pclose(ps);
  std::string expected = buf;
  while (!expected.empty() && isspace((unsigned char)expected.back())) expected.pop_back();
  ASSERT_FALSE(expected.empty());

  QKProcesses p;
  const char *name = p.getNameProcessWithPid(getpid());
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(expected, name);
  EXPECT_LE(strlen(name), 15u);
  // The walk stops at the first process of that name, which may be an older one.
  int32_t found = p.getPidProcessWithName(expected.c_str());
  EXPECT_GT(found, 0);
  EXPECT_LE(found, getpid());
}

// `ps` shows some kernel threads by a name longer than the kernel's 15-byte short name; the
// lookup knows them by their first 15 bytes only.
TEST(QKProcesses, NamesLongerInPsAreTheirFirstFifteenBytes) {
  FILE *ps = popen("ps -e -o pid=,comm= 2>/dev/null", "r");
  ASSERT_NE(ps, nullptr);
  std::vector<std::pair<int, std::string>> longer;
  char line[512];
  while (fgets(line, sizeof line, ps)) {
    int pid;
    char name[400];
    if (sscanf(line, "%d %399s", &pid, name) == 2 && strlen(name) > 15)
      longer.emplace_back(pid, name);
  }
  pclose(ps);
  if (longer.empty()) GTEST_SKIP() << "ps shows no name longer than 15 bytes here";
  QKProcesses p;
  int checked = 0;
  for (const auto &[pid, shown] : longer) {
    // A pooled kernel worker renames itself after the work it runs ("kworker/4:1-events", then
    // "kworker/4:1-mm_percpu_wq"): its name is no fixed point to compare with. The rescuers
    // ("kworker/R-...") and other kernel threads keep theirs.
    if (shown.rfind("kworker/", 0) == 0 && shown.rfind("kworker/R-", 0) != 0) continue;
    const char *found = p.getNameProcessWithPid(pid);
    if (found == nullptr) continue;  // ended since ps ran
    std::string name = found;
    std::string shortName = shown.substr(0, 15);
    EXPECT_EQ(name, shortName) << shown;
    EXPECT_EQ(p.getPidProcessWithName(shown.c_str()), -1) << shown;
    int32_t first = p.getPidProcessLikeName(shortName.c_str());
    EXPECT_TRUE(first > 0 && first <= pid) << shown;  // the first holding that short name
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no process with a fixed name longer than 15 bytes here";
}

TEST(QKProcesses, EmptyTextFindsTheFirstProcess) {
  int lowest = 0;
  DIR *d = opendir("/proc");
  ASSERT_NE(d, nullptr);
  while (struct dirent *e = readdir(d)) {
    char *end;
    long pid = strtol(e->d_name, &end, 10);
    if (*end == '\0' && pid > 0 && (lowest == 0 || pid < lowest)) lowest = (int)pid;
  }
  closedir(d);
  QKProcesses p;
  EXPECT_EQ(p.getPidProcessLikeName(""), lowest);
}

// ---- Fixture trees ----

class QKProcessesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    QKPlatformSetSystemRoot(root_.c_str());
  }
  void TearDown() override { QKPlatformSetSystemRoot(NULL); }
  void addProcess(int pid, const char *comm) {
    fs::path d = root_ / "proc" / std::to_string(pid);
    fs::create_directories(d);
    if (comm) std::ofstream(d / "comm") << comm << "\n";
  }
  qktest::ScopedTempDir tmp_{"procfix"};
  fs::path root_;
};

TEST_F(QKProcessesFixture, FirstInAscendingOrderWinsAndEndedProcessesAreSkipped) {
  addProcess(90, "dup");
  addProcess(9, "dup");
  addProcess(40, "dupe");
  addProcess(5, NULL);  // ended during the walk
  QKProcesses p;
  EXPECT_EQ(p.getPidProcessWithName("dup"), 9);
  EXPECT_EQ(p.getPidProcessLikeName("upe"), 40);
  EXPECT_EQ(p.getPidProcessLikeName(""), 9);
  EXPECT_EQ(p.getNameProcessWithPid(5), nullptr);
  EXPECT_STREQ(p.getNameProcessWithPid(90), "dup");
}

TEST_F(QKProcessesFixture, UnreadableListThrows) {
  QKPlatformSetSystemRoot((root_ / "nowhere").c_str());
  QKProcesses p;
  testing::internal::CaptureStderr();
  const char *thrown = nullptr;
  try {
    p.getPidProcessWithName("init");
  } catch (const char *msg) {
    thrown = msg;
  }
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(thrown, nullptr);
  EXPECT_STREQ(thrown, "Error get list of processes.");
  EXPECT_EQ(err.rfind("EXCEPTION: Error get list of processes. In processes/QKProcesses, line ", 0),
            0u)
      << err;
}

TEST_F(QKProcessesFixture, CopiesShareNoName) {
  addProcess(3, "three");
  QKProcesses a;
  ASSERT_STREQ(a.getNameProcessWithPid(3), "three");
  QKProcesses b(a);
  QKProcesses c;
  c.getNameProcessWithPid(3);
  c = a;  // frees c's own name
  // b and c hold a's pid and no name: each frees only its own (ASan sees a double free).
  EXPECT_STREQ(b.getNameProcessWithPid(3), "three");
  EXPECT_STREQ(a.getNameProcessWithPid(3), "three");
}

// The predicates are public, so a caller may walk with them directly. A walk with isEqualPid
// right after a name query replaces the name that query left (LeakSanitizer sees it kept).
TEST_F(QKProcessesFixture, DirectPidWalkAfterANameQueryReplacesTheName) {
  addProcess(7, "seven");
  QKProcesses p;
  ASSERT_EQ(p.getPidProcessWithName("seven"), 7);  // name "seven", pid 7
  p.processes(&QKProcesses::isEqualPid, NULL);     // name := a new copy of "seven"
  EXPECT_STREQ(p.getNameProcessWithPid(7), "seven");
}

}  // namespace

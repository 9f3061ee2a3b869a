// The process list: order, short names and vanished processes on fixture trees under the
// settable system root, the size-then-read convention, and the real /proc.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/scoped_temp_dir.h"
#include "qkcore/platform/ProcessList.h"
#include "qkcore/platform/SystemRoot.h"

namespace fs = std::filesystem;

namespace {

std::vector<QKPlatformProcessRecord> readList() {
  size_t size = 0;
  EXPECT_EQ(QKPlatformGetProcessList(NULL, &size), 0);
  std::vector<QKPlatformProcessRecord> list(size / sizeof(QKPlatformProcessRecord) + 16);
  size = list.size() * sizeof(QKPlatformProcessRecord);
  EXPECT_EQ(QKPlatformGetProcessList(list.data(), &size), 0) << strerror(errno);
  EXPECT_EQ(size % sizeof(QKPlatformProcessRecord), 0u);
  list.resize(size / sizeof(QKPlatformProcessRecord));
  return list;
}

class ProcessListFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    proc_ = root_ / "proc";
    fs::create_directories(proc_);
    QKPlatformSetSystemRoot(root_.c_str());
  }
  void TearDown() override { QKPlatformSetSystemRoot(NULL); }
  void addProcess(const std::string &pid, const char *comm) {
    fs::create_directories(proc_ / pid);
    if (comm) std::ofstream(proc_ / pid / "comm") << comm;
  }
  qktest::ScopedTempDir tmp_{"proclist"};
  fs::path root_, proc_;
};

TEST_F(ProcessListFixture, AscendingPidsShortNamesVanishedSkipped) {
  addProcess("100", "hundred\n");
  addProcess("20", "twenty\n");
  addProcess("3", "three\n");
  addProcess("1000", "a_name_longer_than_fifteen\n");
  addProcess("55", NULL);  // ended between the listing and the read of its name
  addProcess("7", "no-newline");
  fs::create_directories(proc_ / "sys");  // not processes
  fs::create_directories(proc_ / "12abc");
  std::ofstream(proc_ / "uptime") << "1.0 2.0\n";
  fs::create_directory_symlink("100", proc_ / "self");

  std::vector<QKPlatformProcessRecord> list = readList();
  std::vector<std::pair<int, std::string>> got;
  for (const auto &r : list) got.emplace_back(r.p_pid, r.p_comm);
  std::vector<std::pair<int, std::string>> want = {
      {3, "three"}, {7, "no-newline"}, {20, "twenty"}, {100, "hundred"}, {1000, "a_name_longer_t"}};
  EXPECT_EQ(got, want);
}

// A name that fails to read with an error of its own (here a folder where the file should be:
// EISDIR) leaves that process out, not the whole list. (A FIFO there is in fifo_test.cpp.)
TEST_F(ProcessListFixture, ANameThatCannotBeReadLeavesOnlyThatProcessOut) {
  addProcess("1", "init\n");
  addProcess("2", NULL);
  fs::create_directories(proc_ / "2" / "comm");
  addProcess("5", "last\n");
  std::vector<QKPlatformProcessRecord> list = readList();
  std::vector<std::pair<int, std::string>> got;
  for (const auto &r : list) got.emplace_back(r.p_pid, r.p_comm);
  std::vector<std::pair<int, std::string>> want = {{1, "init"}, {5, "last"}};
  EXPECT_EQ(got, want);
}

TEST_F(ProcessListFixture, TooSmallBufferAndMissingProc) {
  addProcess("1", "init\n");
  addProcess("2", "kthreadd\n");
  size_t size = 0;
  ASSERT_EQ(QKPlatformGetProcessList(NULL, &size), 0);
  EXPECT_EQ(size, 2 * sizeof(QKPlatformProcessRecord));
  // A process started after the size was asked for.
  addProcess("3", "late\n");
  std::vector<QKPlatformProcessRecord> buf(2);
  errno = 0;
  EXPECT_EQ(QKPlatformGetProcessList(buf.data(), &size), -1);
  EXPECT_EQ(errno, ENOMEM);

  errno = 0;
  EXPECT_EQ(QKPlatformGetProcessList(buf.data(), NULL), -1);
  EXPECT_EQ(errno, EINVAL);

  QKPlatformSetSystemRoot((root_ / "nowhere").c_str());
  errno = 0;
  EXPECT_EQ(QKPlatformGetProcessList(NULL, &size), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(ProcessListRealSystem, HoldsThisProcessInAscendingOrder) {
  std::vector<QKPlatformProcessRecord> list = readList();
  ASSERT_FALSE(list.empty());
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].p_pid, list[i].p_pid);
  std::ifstream in("/proc/self/comm");
  std::string comm;
  std::getline(in, comm);
  bool found = false;
  for (const auto &r : list) {
    if (r.p_pid == getpid()) {
      found = true;
      EXPECT_EQ(comm, r.p_comm);
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace

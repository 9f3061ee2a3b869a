// keychain_test_util.h: a temporary folder, quick keychain creation and the second program
// (keychain_peer) for the keychain tests.
#ifndef QKCORE_TESTS_SEC_KEYCHAIN_KEYCHAIN_TEST_UTIL_H_
#define QKCORE_TESTS_SEC_KEYCHAIN_KEYCHAIN_TEST_UTIL_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <qkcore/platform/Folders.h>
#include <qkcore/platform/Security.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_bytes.h"
#include "common/scoped_temp_dir.h"

namespace qkkctest {

using qktest::readFile;
using qktest::writeFile;

struct PeerRun {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
};

// What else a peer run may need: another copy of the program, variables added to its
// environment ("NAME=value"), and something to do while it runs (in this process, given its
// process id).
struct PeerOptions {
  std::string program = QK_PEER_PATH;
  std::vector<std::string> env;
  std::function<void(pid_t)> whileRunning;
};

// Runs keychain_peer with args; its standard output is caught in dir.
inline PeerRun runPeer(const std::string &dir, const std::vector<std::string> &args,
                       const PeerOptions &options = PeerOptions()) {
  PeerRun r;
  const std::string outFile = dir + "/.peer-out";
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    for (const std::string &kv : options.env) putenv(const_cast<char *>(kv.c_str()));
    std::vector<char *> argv{const_cast<char *>(options.program.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (options.whileRunning) options.whileRunning(pid);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = readFile(outFile);
  return r;
}

// A fresh temporary folder with the local domain's keychain and preferences folders pointed
// into it, and quick key derivations.
class KeychainFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    ASSERT_EQ(QKPlatformSecKeychainSetCreationKDF(10, 8, 1), errSecSuccess);
    ASSERT_EQ(QKPlatformSetFolder(kLocalDomain, kKeychainFolderType, (dir_ + "/keychains").c_str()),
              noErr);
    ASSERT_EQ(QKPlatformSetFolder(kLocalDomain, kPreferencesFolderType, (dir_ + "/etc").c_str()),
              noErr);
  }
  void TearDown() override {
    QKPlatformResetFolders();
    QKPlatformSecKeychainSetCreationKDF(15, 8, 1);
    tmp_.remove();
    ASSERT_NE(access(dir_.c_str(), F_OK), 0) << "left behind: " << dir_;
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  qktest::ScopedTempDir tmp_{"keychain"};
  std::string dir_;
};

}  // namespace qkkctest

#endif  // QKCORE_TESTS_SEC_KEYCHAIN_KEYCHAIN_TEST_UTIL_H_

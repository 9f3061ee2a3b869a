// keychain_test.cpp: `qkcore keychain` on a keychain file, run as a program: passwords and
// secrets from files or standard input only, find printing the secret alone, list printing no
// secret, the exit statuses, and the work keychain's setup and dumps.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "common/scoped_temp_dir.h"
#include "tool/tool_runner.h"

namespace {

using qktooltest::runTool;

class KeychainToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
    kc_ = dir_ + "/k.keychain";
    write("pw", "tool password\n");
    write("secret", "top secret\n");
  }
  void TearDown() override {
    tmp_.remove();
    EXPECT_NE(access(dir_.c_str(), F_OK), 0) << dir_ << " is still there";
  }
  void write(const std::string &name, const std::string &text) {
    FILE *f = fopen((dir_ + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    ASSERT_EQ(chmod((dir_ + "/" + name).c_str(), 0600), 0);  // secrets kept as they should be
  }
  qktooltest::ToolRun kc(std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), {"keychain", "--keychain", kc_});
    return runTool(dir_, args, input);
  }
  // Below /tmp whatever $TMPDIR says: the cases that run as another user must reach it.
  qktest::ScopedTempDir tmp_{"keychaintool", "/tmp"};
  std::string dir_, kc_;
};

TEST_F(KeychainToolTest, CreateAddFindListDelete) {
  const std::string pw = dir_ + "/pw";
  ASSERT_EQ(kc({"create"}, "tool password\n").status, 0);
  EXPECT_EQ(kc({"create"}, "tool password\n").status, 1);  // exists already
  ASSERT_EQ(
      kc({"--password-file", pw, "--secret-file", dir_ + "/secret", "add", "web", "me"}).status, 0);
  ASSERT_EQ(kc({"--password-file", pw, "add", "mail", "me"}, "second\n").status, 0);
  qktooltest::ToolRun r = kc({"--password-file", pw, "find", "web", "me"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "top secret");  // the secret alone, without the line break of its file
  r = kc({"--password-file", pw, "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "mail\tme\nweb\tme\n");
  r = kc({"--password-file", pw, "add", "web", "me"}, "again");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "qkcore: keychain: add: the item exists already (status -25299); add --replace gives "
            "it the new secret\n");
  r = kc({"find", "web", "me"}, "wrong password\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("status -25293"), std::string::npos);
  ASSERT_EQ(kc({"--password-file", pw, "delete", "web", "me"}).status, 0);
  r = kc({"--password-file", pw, "find", "web", "me"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qkcore: keychain: find: no such item (status -25300)\n");
  for (const std::string &text : {r.out, kc({"--password-file", pw, "list"}).out})
    EXPECT_EQ(text.find("second"), std::string::npos);
}

// add --replace gives an existing item its new secret (and makes a missing one), as
// `secret-tool store` does; the other items stay as they are.
TEST_F(KeychainToolTest, AddReplaceGivesAnExistingItemItsNewSecret) {
  const std::string pw = dir_ + "/pw";
  ASSERT_EQ(kc({"create"}, "tool password\n").status, 0);
  ASSERT_EQ(kc({"--password-file", pw, "add", "web", "me"}, "first\n").status, 0);
  ASSERT_EQ(kc({"--password-file", pw, "add", "mail", "me"}, "other\n").status, 0);
  qktooltest::ToolRun r = kc({"--password-file", pw, "add", "--replace", "web", "me"}, "second\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kc({"--password-file", pw, "find", "web", "me"}).out, "second");
  EXPECT_EQ(kc({"--password-file", pw, "find", "mail", "me"}).out, "other");
  r = kc({"--password-file", pw, "add", "--replace", "new", "me"}, "third\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kc({"--password-file", pw, "find", "new", "me"}).out, "third");
  EXPECT_EQ(kc({"--password-file", pw, "list"}).out, "mail\tme\nnew\tme\nweb\tme\n");
  EXPECT_EQ(kc({"--password-file", pw, "--replace", "find", "web", "me"}).status, 2);
}

TEST_F(KeychainToolTest, UsageErrors) {
  // Each case is the full argument list.
  const std::vector<std::vector<std::string>> cases = {
      {"keychain", "find", "a", "b"},                              // no keychain named
      {"keychain", "--keychain", "k", "--work", "list"},           // both
      {"keychain", "--keychain", "k", "--password", "x", "list"},  // a password in argv
      {"keychain", "--keychain", "k", "--secret=x", "add", "a", "b"},
      {"keychain", "--keychain", "k", "add", "a", "b"},  // both from stdin
      {"keychain", "--keychain", "k", "find", "a"},      // no account
      {"keychain", "--keychain", "k", "list", "a"},
      {"keychain", "--keychain", "k", "rename"},
      {"keychain", "--work", "--password-file", "pw", "list"},
  };
  for (const auto &args : cases) {
    qktooltest::ToolRun r = runTool(dir_, args);
    // The last argument labels a failing case.
    EXPECT_EQ(r.status, 2) << args[args.size() - 1] << ": " << r.err;
    EXPECT_NE(r.err.find("usage: qkcore keychain"), std::string::npos);
  }
}

// The work keychain's folders are fixed system folders: these cases run the tool in a mount
// namespace of its own, with folders of the test bound over /var/lib and /etc, so they need
// root. user: who the tool then runs as.
std::function<void()> inOwnSystemFolders(const std::string &varLib, const std::string &etc,
                                         uid_t user) {
  return [=] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount(varLib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) != 0 ||
        mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
      _exit(120);
    if (user != 0 && (setgid(user) != 0 || setuid(user) != 0)) _exit(121);
  };
}

// `keychain --work create` on a machine without derivation inputs writes random ones (root's,
// 0600) and says so, then makes the work keychain, which add and find then use; a second
// create changes nothing.
TEST_F(KeychainToolTest, WorkCreateWritesRandomInputsOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace over /etc and /var/lib";
  for (const char *folder : {"/var-lib", "/etc", "/etc/qkcore"})
    ASSERT_EQ(mkdir((dir_ + folder).c_str(), 0755), 0);
  const auto system = inOwnSystemFolders(dir_ + "/var-lib", dir_ + "/etc", 0);
  qktooltest::ToolRun r = runTool(dir_, {"keychain", "--work", "create"}, "", {}, system);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "wrote new random derivation inputs to /etc/qkcore/work-keychain.plist (mode 0600)\n"
            "created the work keychain /var/lib/qkcore/keychains/hadrom.keychain\n");
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/etc/qkcore/work-keychain.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(access((dir_ + "/var-lib/qkcore/keychains/hadrom.keychain").c_str(), F_OK), 0);
  ASSERT_EQ(runTool(dir_, {"keychain", "--work", "add", "s", "a"}, "work\n", {}, system).status, 0);
  r = runTool(dir_, {"keychain", "--work", "find", "s", "a"}, "", {}, system);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "work");
  r = runTool(dir_, {"keychain", "--work", "create"}, "", {}, system);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "qkcore: keychain: create: the work keychain "
            "/var/lib/qkcore/keychains/hadrom.keychain exists already\n");
}

// Every work keychain action turns core dumps off, as the keychain file's do: a find blocked
// while it writes a large secret to a full pipe is not dumpable (its /proc files are root's
// although it runs as another user).
TEST_F(KeychainToolTest, WorkActionsAreNotDumpable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace over /etc and /var/lib";
  const uid_t nobody = 65534;
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  for (const char *folder : {"/var-lib", "/var-lib/qkcore", "/etc", "/etc/qkcore"})
    ASSERT_EQ(mkdir((dir_ + folder).c_str(), 0755), 0);
  ASSERT_EQ(chown((dir_ + "/var-lib/qkcore").c_str(), nobody, nobody), 0);
  write("big", std::string(200 * 1024, 'x'));
  ASSERT_EQ(chown((dir_ + "/big").c_str(), nobody, nobody), 0);
  const auto asNobody = inOwnSystemFolders(dir_ + "/var-lib", dir_ + "/etc", nobody);
  // The user runs a copy of the tool in the test folder: the build tree may lie below a folder
  // only its owner can enter (a clone in /root).
  const std::string tool = qktooltest::copyToolTo(dir_ + "/bin");
  ASSERT_FALSE(tool.empty()) << "cannot copy the tool into " << dir_ << "/bin";
  const std::string libraryPath = "LD_LIBRARY_PATH=" + dir_ + "/bin";
  pid_t probe = fork();
  if (probe == 0) {
    if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
    _exit(access(tool.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int probed = 0;
  ASSERT_EQ(waitpid(probe, &probed, 0), probe);
  if (!WIFEXITED(probed) || WEXITSTATUS(probed) != 0)
    GTEST_SKIP() << "user " << nobody << " cannot reach " << tool
                 << ": a folder above the test folder is closed to other users";
  qktooltest::ToolRun r =
      runTool(dir_, {"keychain", "--work", "--secret-file", dir_ + "/big", "add", "s", "a"}, "",
              {libraryPath}, asNobody, tool);
  ASSERT_EQ(r.status, 0) << r.err;

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    asNobody();
    putenv(const_cast<char *>(libraryPath.c_str()));
    execl(tool.c_str(), tool.c_str(), "keychain", "--work", "find", "s", "a", (char *)nullptr);
    _exit(127);
  }
  close(out[1]);
  int queued = 0;
  for (int i = 0; i < 5000 && queued < 60 * 1024; ++i) {  // the pipe fills: the tool waits
    usleep(1000);
    ASSERT_EQ(ioctl(out[0], FIONREAD, &queued), 0);
  }
  struct stat st;
  const int found = stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  ASSERT_GE(queued, 60 * 1024) << "the find wrote no secret";
  ASSERT_EQ(found, 0);
  EXPECT_EQ(st.st_uid, 0u) << "the tool ran dumpable";
}

}  // namespace

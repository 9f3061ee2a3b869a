// stream_test.cpp: `qkcore stream encrypt|decrypt`, run as a program: the bytes it writes, its
// exit statuses, and its progress indicator on a terminal.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_bytes.h"
#include "common/scoped_temp_dir.h"
#include "common/wait_until.h"

namespace {

using qktest::readFile;

// Private to the user, as a key file must be (others' access draws a warning).
void writeFile(const std::string &path, const std::string &bytes) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  chmod(path.c_str(), 0600);
}

// text(n): the bytes (i * 31 + 7) & 0xFF, as in the crypto service tests.
std::string text(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (char)((i * 31 + 7) & 0xFF);
  return s;
}

class StreamToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
    writeFile(path("key"), "qkcore-test-key\n");  // one trailing line break is not key
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // Runs the tool with args; stdin from the file `in` ("" for /dev/null); stdout and stderr
  // into out_ and err_. With `terminal`, stderr is a pseudo-terminal whose output goes to err_.
  int run(const std::vector<std::string> &args, const std::string &in = "", bool terminal = false) {
    const std::string outPath = path("stdout"), errPath = path("stderr");
    int master = -1, slave = -1;
    if (terminal && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      int i = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
      int o = appendTo_.empty() ? open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                : open(appendTo_.c_str(), O_WRONLY | O_APPEND);
      int e = terminal ? slave : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(i, 0);
      dup2(o, 1);
      dup2(e, 2);
      chdir(dir_.c_str());
      std::vector<char *> argv;
      argv.push_back(const_cast<char *>(QK_TOOL_PATH));
      argv.push_back(const_cast<char *>("stream"));
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(QK_TOOL_PATH, argv.data());
      _exit(127);
    }
    std::string ttyText;
    if (terminal) {
      close(slave);
      char buf[4096];
      ssize_t n;
      while ((n = read(master, buf, sizeof buf)) > 0) ttyText.append(buf, (size_t)n);
      close(master);  // read ends with EIO once the child has closed the terminal
    }
    int status = 0;
    waitpid(pid, &status, 0);
    out_ = appendTo_.empty() ? readFile(outPath) : "";
    err_ = terminal ? ttyText : readFile(errPath);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  qktest::ScopedTempDir tmp_{"streamtool"};
  std::string dir_, out_, err_;
  std::string appendTo_;  // non-empty: standard output appends to this file (`>> FILE`)
};

// The ciphertext of text(5000) under "qkcore-test-key" was made with
//   openssl enc -bf-cbc -provider legacy -provider default
//       -K 2998335972A68A52F63B807CA1AB7D74 -iv 3A9C51E7C6B2D448 -in p5000 | xxd -p
// (the key: openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt pass:qkcore-test-key
//  -kdfopt salt:pakulomi -kdfopt iter:1000 PBKDF2); the test holds its first block and its last
// two blocks, and when the openssl command is installed it also has it decrypt the tool's file.
TEST_F(StreamToolTest, FilesRoundTripInTheOpensslFormat) {
  writeFile(path("plain"), text(5000));
  ASSERT_EQ(run({"encrypt", "--key-file", "key", "plain", "cipher"}), 0) << err_;
  EXPECT_EQ(err_, "") << "no progress indicator when stderr is not a terminal";
  const std::string cipher = readFile(path("cipher"));
  ASSERT_EQ(cipher.size(), 5008u);
  // The openssl vector's first block (text(5000) starts like text(8)) and last two blocks.
  EXPECT_EQ(cipher.substr(0, 8), std::string("\x7e\x18\xfa\x9e\xed\x87\x93\x95", 8));
  EXPECT_EQ(cipher.substr(4992),
            std::string("\x4c\xde\x09\xd3\xd4\x9a\x75\x8e\xe2\xd1\x17\x32\xe5\x60\x07\x27", 16));
  if (system("command -v openssl >/dev/null 2>&1") == 0) {
    const std::string cmd = "cd '" + dir_ +
                            "' && openssl enc -d -bf-cbc -provider legacy -provider default "
                            "-K 2998335972A68A52F63B807CA1AB7D74 -iv 3A9C51E7C6B2D448 "
                            "-in cipher -out by-openssl 2>/dev/null";
    if (system(cmd.c_str()) == 0) {
      EXPECT_TRUE(readFile(path("by-openssl")) == text(5000));
    }
  }
  ASSERT_EQ(run({"decrypt", "--key-file=key", "cipher", "back"}), 0) << err_;
  EXPECT_TRUE(readFile(path("back")) == text(5000));
}

TEST_F(StreamToolTest, StandardInputAndOutput) {
  for (size_t n : {0, 7, 8, 3000}) {
    SCOPED_TRACE(n);
    writeFile(path("plain"), text(n));
    ASSERT_EQ(run({"encrypt", "--key-file", "key"}, path("plain")), 0) << err_;
    EXPECT_EQ(out_.size(), (n & ~size_t(7)) + 8);
    writeFile(path("cipher"), out_);
    ASSERT_EQ(run({"decrypt", "--key-file", "key", "-", "-"}, path("cipher")), 0) << err_;
    EXPECT_TRUE(out_ == text(n));
  }
}

TEST_F(StreamToolTest, WrongKeyOrDamagedInputFailsWithoutOutput) {
  writeFile(path("plain"), text(100));
  ASSERT_EQ(run({"encrypt", "--key-file", "key", "plain", "cipher"}), 0);
  const std::string cipher = readFile(path("cipher"));
  writeFile(path("other"), "not-the-key");
  EXPECT_EQ(run({"decrypt", "--key-file", "other", "cipher", "out"}), 1);
  EXPECT_NE(err_.find("wrong key or damaged data"), std::string::npos) << err_;
  EXPECT_NE(access(path("out").c_str(), F_OK), 0) << "no output file for a failed decryption";
  // Through a pipe the last block is found wrong only at the end: the same reason.
  const std::string piped = "cat '" + path("cipher") + "' | '" + QK_TOOL_PATH +
                            "' stream decrypt --key-file '" + path("other") + "' - '" +
                            path("out") + "' 2>'" + path("stderr") + "'";
  EXPECT_EQ(WEXITSTATUS(system(piped.c_str())), 1);
  EXPECT_EQ(
      readFile(path("stderr")),
      "qkcore: standard input: wrong key or damaged data (the last block does not decrypt)\n");
  EXPECT_NE(access(path("out").c_str(), F_OK), 0);

  writeFile(path("short"), cipher.substr(0, 13));
  EXPECT_EQ(run({"decrypt", "--key-file", "key", "short", "out"}), 1);
  EXPECT_NE(err_.find("not in the encrypted-stream format"), std::string::npos) << err_;
  writeFile(path("empty"), "");
  EXPECT_EQ(run({"decrypt", "--key-file", "key", "empty", "out"}), 1);

  // Decrypting onto the input would truncate it while it is read.
  EXPECT_EQ(run({"decrypt", "--key-file", "key", "cipher", "./cipher"}), 1);
  EXPECT_EQ(readFile(path("cipher")), cipher);
  writeFile(path("blank"), "\n");
  EXPECT_EQ(run({"encrypt", "--key-file", "blank", "plain", "c2"}), 1) << "an empty key";
}

TEST_F(StreamToolTest, UsageErrors) {
  writeFile(path("plain"), "x");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"encrypt", "plain"},                                 // no key file
      {"encrypt", "--key", "secret", "plain"},              // a key on the command line
      {"encrypt", "--key-file"},                            // no file after the option
      {"scramble", "--key-file", "key", "plain"},           // no such mode
      {"encrypt", "--key-file", "key", "plain", "a", "b"},  // too many files
      {"encrypt", "--key-file", "-"},                       // key and input both on stdin
      {"encrypt", "--key-file", "key", "--verbose", "plain"},
  };
  for (const auto &args : cases) {
    std::string joined;
    for (const auto &a : args) joined += a + " ";
    EXPECT_EQ(run(args), 2) << joined;
    EXPECT_NE(err_.find("usage: qkcore stream"), std::string::npos) << joined << err_;
  }
  EXPECT_EQ(run({"encrypt", "--key-file", "missing-key", "plain"}), 1);
  EXPECT_EQ(run({"encrypt", "--key-file", ".", "plain"}), 1);
  EXPECT_EQ(err_, "qkcore: .: a folder, not a file\n");
}

// OUT named by one of the process's descriptors is that descriptor, written in place with its
// append mode; OUT named through a link updates the file the link names and keeps the link; OUT
// with the longest name a folder holds is written beside itself as any other.
TEST_F(StreamToolTest, OutputThroughDescriptorNamesLinksAndLongNames) {
  writeFile(path("plain"), text(100));
  ASSERT_EQ(run({"encrypt", "--key-file", "key", "plain", "cipher"}), 0) << err_;
  const std::string cipher = readFile(path("cipher"));
  for (const char *name : {"/dev/fd/1", "/proc/self/fd/1"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(run({"encrypt", "--key-file", "key", "plain", name}), 0) << err_;
    EXPECT_TRUE(out_ == cipher);
  }
  // A descriptor that is not open is an error, never a file made in /dev or /proc.
  for (const char *name : {"/dev/fd/97", "/proc/self/fd/97"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run({"encrypt", "--key-file", "key", "plain", name}), 1);
    EXPECT_EQ(err_, std::string("qkcore: ") + name + ": no such open descriptor\n");
  }
  writeFile(path("log"), "kept\n");
  appendTo_ = path("log");
  ASSERT_EQ(run({"encrypt", "--key-file", "key", "plain", "/dev/fd/1"}), 0) << err_;
  appendTo_.clear();
  EXPECT_TRUE(readFile(path("log")) == "kept\n" + cipher) << "appended, not replaced";

  // The longest name a folder holds is written beside itself too.
  const std::string longName(255, 'n');
  ASSERT_EQ(run({"encrypt", "--key-file", "key", "plain", longName}), 0) << err_;
  EXPECT_TRUE(readFile(path(longName)) == cipher);

  writeFile(path("target"), "old");
  ASSERT_EQ(symlink("target", path("link").c_str()), 0);
  ASSERT_EQ(run({"encrypt", "--key-file", "key", "plain", "link"}), 0) << err_;
  struct stat st;
  ASSERT_EQ(lstat(path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_TRUE(readFile(path("target")) == cipher);
}

// IN and OUT as one file by any name: refused, and the file keeps its bytes. Standard output
// appending to IN would otherwise grow the file while it is read, up to the size limit.
TEST_F(StreamToolTest, InputAsOutputIsRefusedByAnyName) {
  writeFile(path("plain"), text(70000));
  ASSERT_EQ(link(path("plain").c_str(), path("hard").c_str()), 0);
  ASSERT_EQ(symlink("plain", path("soft").c_str()), 0);
  for (const char *out : {"plain", "./plain", "hard", "soft"}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(run({"encrypt", "--key-file", "key", "plain", out}), 1);
    EXPECT_NE(err_.find("input and output are the same file"), std::string::npos) << err_;
  }
  appendTo_ = path("plain");
  EXPECT_EQ(run({"encrypt", "--key-file", "key", "plain"}), 1);
  EXPECT_NE(err_.find("input and output are the same file"), std::string::npos) << err_;
  appendTo_.clear();
  EXPECT_TRUE(readFile(path("plain")) == text(70000));
  // A FIFO named as both would wait for itself; a device may be both.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(run({"encrypt", "--key-file", "key", "fifo", "fifo"}), 1);
  EXPECT_NE(err_.find("input and output are the same file"), std::string::npos) << err_;
  EXPECT_EQ(run({"encrypt", "--key-file", "key", "/dev/null", "/dev/null"}), 0) << err_;
}

// The tool writes its output itself: the folder it writes into keeps its mode.
TEST_F(StreamToolTest, OutputFolderKeepsItsMode) {
  ASSERT_EQ(mkdir(path("private").c_str(), 0700), 0);
  writeFile(path("plain"), text(64));
  ASSERT_EQ(run({"encrypt", "--key-file", "key", "plain", "private/cipher"}), 0) << err_;
  struct stat st;
  ASSERT_EQ(stat(path("private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(StreamToolTest, ProgressShowsOnATerminalForLargeInputs) {
  const std::string big = text(3u << 20);
  writeFile(path("plain"), big);
  ASSERT_EQ(run({"encrypt", "--key-file", "key", "plain", "cipher"}, "", true), 0) << err_;
  EXPECT_NE(err_.find("qkcore stream: encrypt 100% (3.0 MiB of 3.0 MiB)"), std::string::npos)
      << err_;
  ASSERT_EQ(run({"decrypt", "--key-file", "key", "cipher", "back"}, "", true), 0) << err_;
  EXPECT_NE(err_.find("qkcore stream: decrypt 100%"), std::string::npos) << err_;
  EXPECT_TRUE(readFile(path("back")) == big);

  writeFile(path("small"), text(1000));
  ASSERT_EQ(run({"encrypt", "--key-file", "key", "small", "c"}, "", true), 0);
  EXPECT_EQ(err_, "") << "small inputs show no progress";
}

// A run ended by a signal (Ctrl-C, a kill, a closed terminal) removes its temporary file: no
// partial output stays beside OUT, and OUT is not made.
// A run that ends before its output is complete, by a signal it catches or by SIGKILL, leaves
// no file: not OUT, and no hidden temporary one beside it (where the file system allows, the
// output has no name at all until it is complete).
TEST_F(StreamToolTest, InterruptedOrKilledRunLeavesNoTemporaryFile) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer delays a signal's handler to the thread's next call it marks "
                  "as blocking, so a tool waiting in a read may never take the signal";
#endif
  auto temporaryFiles = [&] {
    std::vector<std::string> found;
    if (DIR *d = opendir(dir_.c_str())) {
      while (dirent *e = readdir(d))
        if (strncmp(e->d_name, ".out.qkcore-", 12) == 0) found.push_back(e->d_name);
      closedir(d);
    }
    return found;
  };
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
      int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, 1);
      dup2(quiet, 2);
      signal(sig, SIG_DFL);  // whatever the test runner left ignored
      if (chdir(dir_.c_str()) != 0) _exit(126);
      execl(QK_TOOL_PATH, QK_TOOL_PATH, "stream", "encrypt", "--key-file", "key", "-", "out",
            (char *)nullptr);
      _exit(127);
    }
    close(in[0]);
    const std::string piece = text(60000);
    ASSERT_EQ(write(in[1], piece.data(), piece.size()), (ssize_t)piece.size());
    // The output is opened before the input is read: once the piece is taken, it is being
    // written.
    EXPECT_TRUE(qktest::waitUntil([&] {
      int left = 0;
      return ioctl(in[1], FIONREAD, &left) == 0 && left == 0;
    }));
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    close(in[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(temporaryFiles().empty()) << temporaryFiles()[0];
    EXPECT_NE(access(path("out").c_str(), F_OK), 0);
  }
}

// Where the output must have a name while it is written (no O_TMPFILE), a killed run leaves a
// hidden file with its pid in the name: the next run into the folder removes those of
// processes that are gone, and leaves those of live ones (they may be writing) and other names.
TEST_F(StreamToolTest, StaleTemporaryFilesOfDeadRunsAreRemoved) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string ofDead = ".out.qkcore-" + std::to_string(dead) + "-aB3xYz";
  const std::string ofLive = ".out.qkcore-" + std::to_string(getpid()) + "-aB3xYz";
  const std::string ofOther = ".out.qkcore-notapid";
  const std::string ofOtherOut = ".other.qkcore-" + std::to_string(dead) + "-aB3xYz";
  for (const std::string &n : {ofDead, ofLive, ofOther, ofOtherOut}) writeFile(path(n), "part");
  writeFile(path("in"), "some text");
  ASSERT_EQ(run({"encrypt", "--key-file", "key", "in", "out"}), 0) << err_;
  EXPECT_NE(access(path(ofDead).c_str(), F_OK), 0) << "the dead run's file stayed";
  for (const std::string &n : {ofLive, ofOther, ofOtherOut})
    EXPECT_EQ(access(path(n).c_str(), F_OK), 0) << n << " was removed";
}

}  // namespace

// security_test.cpp: the tool under hostile conditions: planted temporary-items folders (a
// library failure ends with one message and exit 1, never a crash), key and passphrase files
// other users own or can change, a full disk under `stream`'s output, the output's mode, and
// the demo's folders (where it prints is where it writes; a folder that is not private never
// holds its passphrase).
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/scoped_temp_dir.h"
#include "tool/tool_runner.h"

namespace {

using qktooltest::slurp;
using qktooltest::ToolRun;

class ToolSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp_.path();
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(mkdir(path("run").c_str(), 0700), 0);
    write("key", "a key\n", 0600);
  }

  std::string path(const std::string &rel) const { return dir + "/" + rel; }
  void write(const std::string &rel, const std::string &text, mode_t mode) {
    std::ofstream(path(rel), std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(chmod(path(rel).c_str(), mode), 0);
  }
  // The user's folders all inside the test folder; the temporary-items folder is run/qkcore.
  std::vector<std::string> env() const {
    return {"HOME=" + dir, "XDG_CONFIG_HOME=" + path("config"), "XDG_DATA_HOME=" + path("data"),
            "XDG_CACHE_HOME=" + path("cache"), "XDG_RUNTIME_DIR=" + path("run")};
  }
  ToolRun tool(const std::vector<std::string> &args, const std::string &input = "",
               const std::function<void()> &inChild = nullptr) {
    return qktooltest::runTool(dir, args, input, env(), inChild);
  }
  // Names in a folder that start with prefix.
  std::vector<std::string> entries(const std::string &rel, const std::string &prefix) {
    std::vector<std::string> found;
    DIR *d = opendir(path(rel).c_str());
    if (d == nullptr) return found;
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.compare(0, prefix.size(), prefix) == 0) found.push_back(n);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    return found;
  }

  qktest::ScopedTempDir tmp_{"tool_security"};
  std::string dir;
};

// Whatever sits at the temporary-items folder instead of a private folder of this user is left
// alone, and the tool works through a private folder of its own beside it, which it removes
// when it ends.
TEST_F(ToolSecurity, PlantedTemporaryFolderIsLeftAloneAndAPrivateOneUsed) {
  struct Plant {
    const char *what;
    void (*make)(const std::string &at, const std::string &elsewhere);
    bool needsRoot;
  } plants[] = {
      {"a link to another folder",
       [](const std::string &at, const std::string &elsewhere) {
         mkdir(elsewhere.c_str(), 0700);
         (void)!symlink(elsewhere.c_str(), at.c_str());
       },
       false},
      {"a file", [](const std::string &at, const std::string &) { close(creat(at.c_str(), 0600)); },
       false},
      {"a folder everyone may enter",
       [](const std::string &at, const std::string &) {
         mkdir(at.c_str(), 0700);
         chmod(at.c_str(), 0777);
       },
       false},
      {"a folder of another user",
       [](const std::string &at, const std::string &) {
         mkdir(at.c_str(), 0700);
         (void)!chown(at.c_str(), 65534, 65534);
       },
       true},
  };
  write("in", "some plain text", 0600);
  const std::vector<std::vector<std::string>> commands = {
      {"stream", "encrypt", "--key-file", path("key"), path("in"), path("out")},
      {"registry", "--path", path("reg.plist"), "--key-file", path("key"), "set", "a", "b"},
      {"demo"},
  };
  for (const Plant &p : plants) {
    if (p.needsRoot && geteuid() != 0) {
      printf("skipped '%s': needs root to give a folder to another user\n", p.what);
      continue;
    }
    p.make(path("run/qkcore"), path("elsewhere"));
    struct stat planted;
    ASSERT_EQ(lstat(path("run/qkcore").c_str(), &planted), 0);
    for (const auto &args : commands) {
      ToolRun r = tool(args);
      EXPECT_EQ(r.status, 0) << p.what << ", " << args[0] << "\n" << r.err;
      EXPECT_EQ(entries("run", "qkcore."), std::vector<std::string>{})
          << p.what << ", " << args[0] << ": the private folder is removed at the end";
    }
    struct stat after;
    ASSERT_EQ(lstat(path("run/qkcore").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, planted.st_mode) << p.what;
    EXPECT_EQ(after.st_uid, planted.st_uid) << p.what;
    EXPECT_EQ(access(path("out").c_str(), F_OK), 0) << p.what << ": the output was made";
    (void)!system(("rm -rf '" + path("run/qkcore") + "' '" + path("elsewhere") + "' '" +
                   path("out") + "' '" + path("reg.plist") + "'")
                      .c_str());
  }
}

// Keys and passphrases come only from the user's own files that nobody else can change; a file
// others can read is used with one warning line.
TEST_F(ToolSecurity, KeyFilesOthersOwnOrCanChangeAreRefused) {
  struct Case {
    const char *what;
    mode_t mode;
    bool foreign;  // owned by another user (needs root)
    int status;
    const char *err;  // part of standard error; "" for none at all
  } cases[] = {
      {"private", 0600, false, 0, ""},
      {"group may read", 0640, false, 0, "other users can read it (mode 0640)"},
      {"all may read", 0644, false, 0, "other users can read it (mode 0644)"},
      {"group may write", 0620, false, 1, "other users can change it (mode 0620)"},
      {"all may write", 0606, false, 1, "other users can change it (mode 0606)"},
      {"another user's", 0600, true, 1, "owned by another user (uid 65534)"},
  };
  write("in", "some plain text", 0600);
  for (const Case &c : cases) {
    if (c.foreign && geteuid() != 0) {
      printf("skipped '%s': needs root to give a file to another user\n", c.what);
      continue;
    }
    write("k", "a key long enough for a passphrase\n", c.mode);
    if (c.foreign) {
      ASSERT_EQ(chown(path("k").c_str(), 65534, 65534), 0);
    }
    unlink(path("out").c_str());
    const std::vector<std::vector<std::string>> commands = {
        {"stream", "encrypt", "--key-file", path("k"), path("in"), path("out")},
        {"registry", "--path", path("reg.plist"), "--key-file", path("k"), "set", "a", "b"},
        {"db", "--passphrase-file", path("k"), path("k.db"), "SELECT 1"},
    };
    for (const auto &args : commands) {
      ToolRun r = tool(args);
      EXPECT_EQ(r.status, c.status) << c.what << ", " << args[0] << "\n" << r.err;
      if (c.err[0] == '\0') {
        EXPECT_EQ(r.err, "") << c.what << ", " << args[0];
        continue;
      }
      {
        EXPECT_NE(r.err.find(c.err), std::string::npos)
            << c.what << ", " << args[0] << ": " << r.err;
        if (c.status == 0) {  // one line, and the work was done
          EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
      }
    }
    EXPECT_EQ(access(path("out").c_str(), F_OK) == 0, c.status == 0) << c.what;
    unlink(path("reg.plist").c_str());
    unlink(path("k.db").c_str());
  }
}

// A full disk (a file-size limit, with SIGXFSZ ignored) while OUT is written: the command fails,
// an existing OUT keeps its content, and no partial file is left beside it.
TEST_F(ToolSecurity, FullDiskLeavesTheOldOutputAndNoPartialFile) {
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = (char)('a' + i % 26);
  write("in", big, 0600);
  ASSERT_EQ(
      tool({"stream", "encrypt", "--key-file", path("key"), path("in"), path("cipher")}).status, 0);
  auto limited = [] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &rl);
  };
  for (const char *mode : {"encrypt", "decrypt"}) {
    write("out", "the old content", 0600);
    const std::string in = std::string(mode) == "encrypt" ? path("in") : path("cipher");
    ToolRun r = tool({"stream", mode, "--key-file", path("key"), in, path("out")}, "", limited);
    EXPECT_EQ(r.status, 1) << mode << ": " << r.err;
    EXPECT_NE(r.err.find("qkcore: "), std::string::npos) << r.err;
    EXPECT_EQ(slurp(path("out")), "the old content") << mode;
    EXPECT_EQ(entries("", ".out.qkcore"), std::vector<std::string>()) << mode;
  }
}

// An encrypted registry saved on a full disk: the save fails, the old file stays, and the lines
// say why (the encrypted form's own line has no room for the cause).
TEST_F(ToolSecurity, FullDiskUnderAnEncryptedRegistrySaysWhy) {
  const std::string reg = path("reg.plist");
  ASSERT_EQ(
      tool({"registry", "--path", reg, "--key-file", path("key"), "set", "a", "small"}).status, 0);
  const std::string before = slurp(reg);
  write("big", std::string(200 * 1024, 'v'), 0600);
  ToolRun r = tool({"registry", "--path", reg, "--key-file", path("key"), "--value-file",
                    path("big"), "set", "b"},
                   "", [] {
                     signal(SIGXFSZ, SIG_IGN);
                     struct rlimit rl = {64 * 1024, 64 * 1024};
                     setrlimit(RLIMIT_FSIZE, &rl);
                   });
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Error write registry to stream. File too large"), std::string::npos)
      << r.err;
  EXPECT_EQ(slurp(reg), before);
}

// Decrypted output is private whatever the umask; encrypted output follows the umask, or keeps
// the mode of the file it replaces.
TEST_F(ToolSecurity, OutputModes) {
  write("in", "plain text", 0600);
  auto openUmask = [] { umask(0); };
  ASSERT_EQ(tool({"stream", "encrypt", "--key-file", path("key"), path("in"), path("cipher")}, "",
                 [] { umask(022); })
                .status,
            0);
  struct stat st;
  ASSERT_EQ(stat(path("cipher").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(chmod(path("cipher").c_str(), 0640), 0);
  ASSERT_EQ(tool({"stream", "encrypt", "--key-file", path("key"), path("in"), path("cipher")}, "",
                 openUmask)
                .status,
            0);
  ASSERT_EQ(stat(path("cipher").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (bool existing : {false, true}) {
    if (existing) write("plain", "", 0666);
    ToolRun r =
        tool({"stream", "decrypt", "--key-file", path("key"), path("cipher"), path("plain")}, "",
             openUmask);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat(path("plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << (existing ? "over an existing file" : "new");
    EXPECT_EQ(slurp(path("plain")), "plain text");
  }
}

// The folder that holds the demo's passphrase must be this user's own private folder: the
// demo refuses a link, a folder others may enter, and (as root) another user's folder with
// the passphrase it planted, and keys nothing with it.
TEST_F(ToolSecurity, DemoRefusesAFolderThatIsNotPrivate) {
  struct Plant {
    const char *what;
    mode_t mode;
    bool link, foreign;
  } plants[] = {
      {"a folder everyone may enter", 0777, false, false},
      {"a link to a private folder", 0700, true, false},
      {"another user's folder with its passphrase", 0755, false, true},
  };
  ASSERT_EQ(mkdir(path("data").c_str(), 0700), 0);
  for (const Plant &p : plants) {
    if (p.foreign && geteuid() != 0) {
      printf("skipped '%s': needs root to give a folder to another user\n", p.what);
      continue;
    }
    const std::string folder = p.link ? path("target") : path("data/qkcore");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), p.mode), 0);
    if (p.link) {
      ASSERT_EQ(symlink(folder.c_str(), path("data/qkcore").c_str()), 0);
    }
    if (p.foreign) {
      write("data/qkcore/demo-db.passphrase", "the attacker's passphrase", 0644);
      ASSERT_EQ(chown(path("data/qkcore/demo-db.passphrase").c_str(), 65534, 65534), 0);
      ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    }
    ToolRun r = tool({"demo"});
    EXPECT_EQ(r.status, 1) << p.what;
    EXPECT_NE(r.err.find("section 'Encrypted database' failed"), std::string::npos)
        << p.what << ": " << r.err;
    EXPECT_NE(r.err.find("it would hold a secret"), std::string::npos) << p.what << ": " << r.err;
    EXPECT_NE(access((folder + "/demo.db").c_str(), F_OK), 0) << p.what;
    (void)!system(("rm -rf '" + path("data/qkcore") + "' '" + path("target") + "'").c_str());
  }
}

// With a relative HOME (and no XDG variables) the demo takes its folders from the folder
// table, which then uses the password database's home: what it prints is where it writes,
// and nothing lands under the current folder. Needs a user whose home lies in the test folder.
// That user runs a copy of the tool in the test folder: the build may lie below a folder only
// its owner can enter.
TEST_F(ToolSecurity, DemoWithARelativeHomeWritesWhereItPrints) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a user whose home is a test folder";
  const std::string user = "qkdemo" + std::to_string(getpid() % 100000);
  const std::string home = path("home");
  ASSERT_EQ(system(("useradd -M -d '" + home + "' -s /bin/false " + user + " 2>/dev/null").c_str()),
            0);
  struct UserGone {
    std::string name;
    ~UserGone() { (void)!system(("userdel " + name + " 2>/dev/null").c_str()); }
  } gone{user};
  struct passwd *pw = getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const std::string toolCopy = qktooltest::copyToolTo(path("bin"));
  ASSERT_FALSE(toolCopy.empty()) << "cannot copy the tool into " << path("bin");
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path("cwd").c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
  ASSERT_EQ(chown(path("cwd").c_str(), uid, gid), 0);
  const std::string cwd = path("cwd");
  auto becomeUser = [&] {
    (void)!chdir(cwd.c_str());
    (void)!setgroups(0, nullptr);
    (void)!setgid(gid);
    (void)!setuid(uid);
  };
  // The test folder itself may lie below one closed to others (a TMPDIR of root's own).
  pid_t probe = fork();
  if (probe == 0) {
    becomeUser();
    _exit(access(toolCopy.c_str(), X_OK) == 0 && getuid() == uid ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(probe, &st, 0), probe);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
    GTEST_SKIP() << "user " << user << " cannot reach " << toolCopy
                 << ": a folder above the test folder is closed to other users";
  ToolRun r = qktooltest::runTool(dir, {"demo"}, "",
                                  {"HOME=rel", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                   "XDG_RUNTIME_DIR", "LD_LIBRARY_PATH=" + path("bin")},
                                  becomeUser, toolCopy);
  const std::string registry = home + "/.config/qkcore/registry.plist";
  EXPECT_NE(r.out.find("default registry: " + registry + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(access(registry.c_str(), F_OK), 0) << r.err;
  EXPECT_EQ(access((home + "/.local/share/qkcore/demo.db").c_str(), F_OK), 0) << r.err;
  EXPECT_EQ(entries("cwd", ""), (std::vector<std::string>{".", ".."})) << "nothing under cwd";
}

// A key file's name swapped in a tight loop with a file that others can change: every run either
// refuses the file or encrypts under the key that passed the check, never under the other
// file's bytes (the checks and the read use one descriptor).
TEST_F(ToolSecurity, KeyFileSwappedAfterItsCheckIsNeverUsed) {
  write("in", "some plain text", 0600);
  write("good", "the checked key\n", 0600);
  const ToolRun good = tool({"stream", "encrypt", "--key-file", path("good"), path("in")});
  ASSERT_EQ(good.status, 0) << good.err;
  const std::string goodCipher = good.out;
  write("k", "the checked key\n", 0600);
  write("evil", "a planted key\n", 0666);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string a = path("k"), b = path("evil");
    while (!stop.load()) renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int used = 0, refused = 0, wrong = 0;
  for (int i = 0; i < 60; ++i) {
    ToolRun r = tool({"stream", "encrypt", "--key-file", path("k"), path("in")});
    if (r.status == 0) {
      ++used;
      if (r.out != goodCipher) ++wrong;
    } else {
      ++refused;
      EXPECT_NE(r.err.find("other users can change it"), std::string::npos) << r.err;
    }
  }
  stop.store(true);
  swapper.join();
  EXPECT_EQ(wrong, 0) << "runs that used the planted key, of " << used << " that ran (" << refused
                      << " refused)";
}

// A link that another user planted at OUT's name is not followed to what it names: a file of
// the victim's keeps its bytes, and a device (a FIFO the planter reads would be the same) gets
// nothing; the output is a file in the link's place, in a sticky shared folder and in one that
// is not sticky. (Here the tool runs as root, which may replace the link even in a sticky
// folder; another user's rename over it there is refused.)
TEST_F(ToolSecurity, PlantedLinkAtTheOutputIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
  write("in", "some plain text", 0600);
  write("victim", "the victim's own file", 0600);
  for (const std::string &target : {path("victim"), std::string("/dev/null")}) {
    for (mode_t folderMode : {01777, 0777}) {
      SCOPED_TRACE(target + " " + std::to_string(folderMode));
      const std::string rel = std::string(folderMode == 01777 ? "sticky" : "open") +
                              (target == "/dev/null" ? "-device" : "-file");
      const std::string shared = path(rel);
      ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
      ASSERT_EQ(chmod(shared.c_str(), folderMode), 0);
      const std::string link = shared + "/out";
      ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
      ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
      ToolRun r = tool({"stream", "encrypt", "--key-file", path("key"), path("in"), link});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(slurp(path("victim")), "the victim's own file") << r.err;
      struct stat st;
      ASSERT_EQ(lstat(link.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "the output took the link's place";
      EXPECT_GT(st.st_size, 0);
      EXPECT_TRUE(entries(rel, ".out").empty()) << "no temporary file is left";
    }
  }
}

// A key file is a regular file or a pipe of the caller's own, opened without blocking: a FIFO
// nobody writes to, a device that never ends and a link another user made are refused (or
// read empty) at once; the run never hangs in open (alarm ends a tool that would).
TEST_F(ToolSecurity, KeyFilesThatAreNoFilesAreRefusedWithoutWaiting) {
  write("plain", "some plain text", 0600);
  ASSERT_EQ(tool({"stream", "encrypt", "--key-file", path("key"), path("plain"), path("c")}).status,
            0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(path("key").c_str(), path("link").c_str()), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mkfifo(path("their-fifo").c_str(), 0666), 0);
    ASSERT_EQ(chown(path("their-fifo").c_str(), 65534, 65534), 0);
    ASSERT_EQ(lchown(path("link").c_str(), 65534, 65534), 0);
  }
  struct Case {
    std::string key;
    bool needsRoot;
    int status;
    std::string err;  // part of standard error
  } cases[] = {
      {path("fifo"), false, 1, "the key file is empty"},
      {"/dev/zero", false, 1, "/dev/zero: neither a regular file nor a pipe"},
      {path("their-fifo"), true, 1, "a pipe owned by another user (uid 65534)"},
      {path("link"), true, 1, "a link owned by another user (uid 65534)"},
      {"/dev/fd/5", false, 0, ""},  // a pipe of the caller's own, as a shell's <(cmd) gives it
  };
  for (const Case &c : cases) {
    if (c.needsRoot && !root) {
      printf("skipped '%s': needs root to plant it as another user\n", c.key.c_str());
      continue;
    }
    ToolRun r = tool({"stream", "decrypt", "--key-file", c.key, path("c")}, "", [] {
      int p[2];
      if (pipe(p) != 0 || ::write(p[1], "a key\n", 6) != 6) _exit(126);
      close(p[1]);
      dup2(p[0], 5);
      alarm(10);
    });
    EXPECT_EQ(r.status, c.status) << c.key << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.key << ": " << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, "some plain text");
    }
  }
}

// Decrypted text goes to a regular file, a terminal, or a FIFO or device of the user's own (or
// root's): a FIFO another user planted at OUT, or given as standard output, would hand the
// plain text to that user. Checked on what was opened, before a byte is written.
TEST_F(ToolSecurity, DecryptedTextGoesNowhereAnotherUserReads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a FIFO as another user";
  write("plain", "some plain text", 0600);
  ASSERT_EQ(tool({"stream", "encrypt", "--key-file", path("key"), path("plain"), path("c")}).status,
            0);
  ASSERT_EQ(mkfifo(path("their-fifo").c_str(), 0666), 0);
  ASSERT_EQ(chown(path("their-fifo").c_str(), 65534, 65534), 0);
  const std::string fifo = path("their-fifo");
  // Named as OUT: refused before it is opened for writing (no reader is there: it would wait).
  ToolRun named = tool({"stream", "decrypt", "--key-file", path("key"), path("c"), fifo}, "",
                       [] { alarm(10); });
  EXPECT_EQ(named.status, 1) << named.err;
  EXPECT_NE(named.err.find(fifo + ": a FIFO owned by another user (uid 65534)"), std::string::npos)
      << named.err;
  // As standard output (a reader holds it open): refused too, and nothing arrives.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ToolRun asStdout = tool({"stream", "decrypt", "--key-file", path("key"), path("c")}, "", [&] {
    int w = open(fifo.c_str(), O_WRONLY);
    dup2(w, 1);
    alarm(10);
  });
  EXPECT_EQ(asStdout.status, 1) << asStdout.err;
  EXPECT_NE(asStdout.err.find("standard output: a FIFO owned by another user"), std::string::npos)
      << asStdout.err;
  char buf[64];
  EXPECT_LE(read(reader, buf, sizeof buf), 0) << "plain text reached the FIFO";
  close(reader);
  // A pipe without a name is the caller's choice whoever made it (`sudo qkcore ... | less`).
  ToolRun piped = tool({"stream", "decrypt", "--key-file", path("key"), path("c")}, "", [] {
    int p[2];
    if (pipe(p) != 0 || fchown(p[1], 65534, 65534) != 0) _exit(126);
    if (fork() == 0) {  // the reader, which hands what it reads on to the tool's own output
      close(p[1]);
      char b[256];
      ssize_t k;
      while ((k = read(p[0], b, sizeof b)) > 0) (void)!::write(1, b, (size_t)k);
      _exit(0);
    }
    close(p[0]);
    dup2(p[1], 1);
    alarm(10);
  });
  EXPECT_EQ(piped.status, 0) << piped.err;
  // The same through a FIFO of the caller's own, and into a device of root's, works.
  ASSERT_EQ(chown(fifo.c_str(), 0, 0), 0);
  reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ToolRun own = tool({"stream", "decrypt", "--key-file", path("key"), path("c"), fifo}, "",
                     [] { alarm(10); });
  EXPECT_EQ(own.status, 0) << own.err;
  ssize_t n = read(reader, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "some plain text");
  close(reader);
  EXPECT_EQ(tool({"stream", "decrypt", "--key-file", path("key"), path("c"), "/dev/null"}).status,
            0);
}

}  // namespace

// registry_test.cpp: `qkcore registry` and the registry part of `qkcore demo`, run as the built
// tool on files in a temporary folder (the user's standard folders point there too).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/scoped_temp_dir.h"
#include "tool/tool_runner.h"

namespace {

using qktooltest::slurp;
using qktooltest::ToolRun;

class RegistryTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp_.path();
    ASSERT_FALSE(dir.empty());
    file = dir + "/reg.plist";
  }

  // Runs the tool with args and input on standard input; the user's standard folders are
  // inside the test folder.
  ToolRun tool(const std::vector<std::string> &args, const std::string &input = "") {
    return qktooltest::runTool(
        dir, args, input,
        {"HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/config", "XDG_DATA_HOME=" + dir + "/data",
         "XDG_CACHE_HOME=" + dir + "/cache"});
  }

  ToolRun reg(std::vector<std::string> args) {
    args.insert(args.begin(), {"registry", "--path", file});
    return tool(args);
  }

  qktest::ScopedTempDir tmp_{"registry_tool"};
  std::string dir, file;
};

TEST_F(RegistryTool, SetGetTypedValues) {
  struct Case {
    std::vector<std::string> set;
    std::string shown, inFile;
  } cases[] = {
      {{"set", "app/name",
        "Gr\xC3\xBC\xC3\x9F"
        "e <&>"},
       "Gr\xC3\xBC\xC3\x9F"
       "e <&>\n",
       "<string>Gr\xC3\xBC\xC3\x9F"
       "e &lt;&amp;&gt;</string>"},
      {{"set", "app/count", "-42", "--type", "int"}, "-42\n", "<integer>-42</integer>"},
      {{"set", "app/big", "9000000000", "--type", "int"},
       "9000000000\n",
       "<integer>9000000000</integer>"},
      {{"set", "app/on", "yes", "--type", "bool"}, "1\n", "<integer>1</integer>"},
      {{"set", "app/ratio", "0.25", "--type", "double"}, "0.25\n", "<real>0.25</real>"},
  };
  for (const Case &c : cases) {
    ToolRun r = reg(c.set);
    EXPECT_EQ(r.status, 0) << r.err;
    ToolRun g = reg({"get", c.set[1]});
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(g.out, c.shown);
    EXPECT_NE(slurp(file).find(c.inFile), std::string::npos) << slurp(file);
  }
  // A container is shown as a property list.
  ToolRun d = reg({"dump", "app"});
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u) << d.out;
  EXPECT_NE(d.out.find("<key>count</key>\n\t<integer>-42</integer>"), std::string::npos) << d.out;
  ToolRun all = reg({"dump"});
  EXPECT_EQ(all.out, slurp(file));  // the whole tree is the file's text
}

TEST_F(RegistryTool, AddRemoveAndFailures) {
  EXPECT_EQ(reg({"add", "k", "one"}).status, 0);
  ToolRun again = reg({"add", "k", "two"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Value already exists (code 12)"), std::string::npos) << again.err;
  EXPECT_EQ(reg({"get", "k"}).out, "one\n");
  EXPECT_EQ(reg({"remove", "k"}).status, 0);
  ToolRun missing = reg({"get", "k"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no value at k"), std::string::npos);
  EXPECT_EQ(reg({"remove", "k"}).status, 1);
  // A value that is not storable where the tree cannot take it: a path through a string.
  EXPECT_EQ(reg({"set", "s", "text"}).status, 0);
  ToolRun through = reg({"set", "s/deeper", "x"});
  EXPECT_EQ(through.status, 1);
  EXPECT_NE(through.err.find("Fatal error (code 13)"), std::string::npos) << through.err;
}

TEST_F(RegistryTool, UsageErrorsGiveStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"registry"},
      {"registry", "frobnicate"},
      {"registry", "get"},
      {"registry", "set", "k"},
      {"registry", "set", "k", "v", "extra"},
      {"registry", "set", "k", "12x", "--type", "int"},
      {"registry", "set", "k", "maybe", "--type", "bool"},
      {"registry", "set", "k", "v", "--type", "date"},
      {"registry", "get", "k", "--type", "int"},
      {"registry", "--path"},
      {"registry", "--bogus", "get", "k"},
      // An empty value is no value: unencrypted, or the default registry, were the wrong save.
      {"registry", "--key-file=", "--path", file, "set", "token", "secret"},
      {"registry", "--path", "", "set", "k", "v"},
      {"registry", "--path", file, "set", "k", "--value-file="},
  };
  for (const auto &args : cases) {
    ToolRun r = tool(args);
    EXPECT_EQ(r.status, 2) << args.back() << ": " << r.err;
    EXPECT_NE(r.err.find("usage: qkcore registry"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(access(file.c_str(), F_OK) == 0);  // nothing was written
  EXPECT_FALSE(access((dir + "/config/qkcore/registry.plist").c_str(), F_OK) == 0);
}

TEST_F(RegistryTool, EncryptedWithKeyFileAndWrongKeyIsRefused) {
  std::ofstream(dir + "/key", std::ios::binary) << "tool key";
  std::ofstream(dir + "/other", std::ios::binary) << "other key";
  ToolRun s = reg({"--key-file", dir + "/key", "set", "secret/value", "hidden text"});
  ASSERT_EQ(s.status, 0) << s.err;
  std::string cipher = slurp(file);
  EXPECT_EQ(cipher.find("hidden"), std::string::npos);
  EXPECT_EQ(cipher.size() % 8, 0u);
  EXPECT_EQ(reg({"--key-file", dir + "/key", "get", "secret/value"}).out, "hidden text\n");
  // The key from standard input works the same.
  std::vector<std::string> viaStdin = {"registry", "--path", file,          "--key-file",
                                       "-",        "get",    "secret/value"};
  EXPECT_EQ(tool(viaStdin, "tool key").out, "hidden text\n");
  // Another key: refused, and the file stays where and as it is.
  ToolRun wrong = reg({"--key-file", dir + "/other", "get", "secret/value"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("wrong key or damaged file"), std::string::npos) << wrong.err;
  ToolRun wrongSet = reg({"--key-file", dir + "/other", "set", "x", "y"});
  EXPECT_EQ(wrongSet.status, 1);
  EXPECT_EQ(slurp(file), cipher);
  EXPECT_FALSE(access((file + ".corrupt").c_str(), F_OK) == 0);
  // Without a key the encrypted file is no registry either.
  EXPECT_EQ(reg({"get", "secret/value"}).status, 1);
  EXPECT_EQ(slurp(file), cipher);
  ToolRun noKey = reg({"--key-file", dir + "/missing", "get", "x"});
  EXPECT_EQ(noKey.status, 1);
  EXPECT_NE(noKey.err.find("cannot read the key file"), std::string::npos);
}

TEST_F(RegistryTool, DefaultRegistryAndTheDemoUseTheStandardFolder) {
  const std::string def = dir + "/config/qkcore/registry.plist";
  EXPECT_EQ(tool({"registry", "set", "who", "me"}).status, 0);
  EXPECT_NE(slurp(def).find("<string>me</string>"), std::string::npos);
  ToolRun demo = tool({"demo"});
  EXPECT_NE(demo.out.find("== Registry ==\ndefault registry: " + def), std::string::npos)
      << demo.out;
  EXPECT_NE(demo.out.find("demo/runs = 1"), std::string::npos) << demo.out;
  tool({"demo"});
  ToolRun runs = tool({"registry", "get", "demo/runs"});
  EXPECT_EQ(runs.out, "2\n");
  EXPECT_EQ(tool({"registry", "get", "who"}).out, "me\n");  // the demo kept what was there
}

// Every file and folder below dir, with its mode, one per line.
std::string treeOf(const std::string &dir) {
  std::string out;
  // (not the runner's own output files)
  FILE *p = popen(
      ("cd '" + dir + "' && find . ! -name .out ! -name .err -printf '%p %m\\n' | sort").c_str(),
      "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST_F(RegistryTool, ReadCommandsOnAMissingRegistryWriteNothing) {
  const std::string deep = dir + "/a/b/c/reg.plist";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"registry", "--path", deep, "get", "k"}, 1, ""},
      {{"registry", "--path", deep, "dump"}, 0, "<dict/>"},
      {{"registry", "--path", deep, "dump", "k"}, 1, ""},
      {{"registry", "--path", deep, "remove", "k"}, 1, ""},
      {{"registry", "get", "k"}, 1, ""},  // the default registry: its folders are missing too
      {{"registry", "dump"}, 0, "<dict/>"},
      {{"registry", "remove", "k"}, 1, ""},
  };
  const std::string before = treeOf(dir);
  for (const Case &c : cases) {
    ToolRun r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (c.status == 1) {
      EXPECT_NE(r.err.find("no value at k"), std::string::npos) << r.err;
    }
    EXPECT_EQ(treeOf(dir), before) << c.args.back();
  }
  // A change creates the file and its folders.
  EXPECT_EQ(tool({"registry", "--path", deep, "set", "k", "v"}).status, 0);
  EXPECT_EQ(slurp(deep).find("<string>v</string>") != std::string::npos, true);
}

TEST_F(RegistryTool, ValueFromStandardInputOrAFile) {
  std::ofstream(dir + "/secret", std::ios::binary) << "from a file\n";
  struct Case {
    std::vector<std::string> args;
    std::string input, shown;
  } cases[] = {
      {{"set", "a", "-"}, "typed in\n", "typed in\n"},
      {{"add", "b", "-"}, "no line break", "no line break\n"},
      {{"set", "c", "--value-file", dir + "/secret"}, "", "from a file\n"},
      {{"set", "n", "-", "--type", "int"}, "42\n", "42\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"registry", "--path", file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = tool(args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    ToolRun g = reg({"get", c.args[1]});
    EXPECT_EQ(g.out, c.shown);
  }
  EXPECT_EQ(slurp(file).find("<key>a</key>\n\t<string>typed in</string>") != std::string::npos,
            true)
      << slurp(file);
  // Both secrets from standard input, or a value file with a VALUE too: usage errors.
  std::ofstream(dir + "/key", std::ios::binary) << "k";
  EXPECT_EQ(tool({"registry", "--path", file, "--key-file", "-", "set", "x", "-"}, "k\nv").status,
            2);
  EXPECT_EQ(reg({"set", "x", "v", "--value-file", dir + "/secret"}).status, 2);
  EXPECT_EQ(reg({"get", "x", "--value-file", dir + "/secret"}).status, 2);
  EXPECT_EQ(reg({"set", "x", "--value-file", dir + "/missing"}).status, 1);
  // A zero byte in the value is refused, never cut off silently.
  for (const char *type : {"string", "int"}) {
    ToolRun z =
        tool({"registry", "--path", file, "set", "z", "-", "--type", type}, std::string("4\0"
                                                                                        "2",
                                                                                        3));
    EXPECT_EQ(z.status, 2) << type;
    EXPECT_EQ(z.err.find("qkcore registry: VALUE holds a zero byte\n"), 0u) << z.err;
    EXPECT_EQ(reg({"get", "z"}).status, 1) << "nothing stored";
  }
}

TEST_F(RegistryTool, FailedSavePrintsTheLibrarysErrorOnce) {
  ToolRun r = reg({"set", "bad", "bell\x07"});
  EXPECT_EQ(r.status, 1);
  const std::string line =
      "Error write registry to stream. string holds a character XML cannot carry";
  size_t first = r.err.find(line);
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(line, first + 1), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("saving the registry failed: Write stream error (code 6)"),
            std::string::npos)
      << r.err;
}

// Tool runs that change one registry at once take turns: each set and each remove is in the file
// at the end, none lost to another run's save of the whole file.
TEST_F(RegistryTool, ParallelChangesAreAllKept) {
  constexpr int kSets = 9, kRemoves = 3;
  ASSERT_EQ(reg({"set", "first", "1"}).status, 0);
  for (int i = 0; i < kRemoves; ++i)
    ASSERT_EQ(reg({"set", "old" + std::to_string(i), "x"}).status, 0);
  std::vector<std::thread> runs;
  std::vector<int> status(kSets + kRemoves, -1);
  for (int i = 0; i < kSets + kRemoves; ++i) {
    const std::string out = dir + "/run" + std::to_string(i);
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    std::vector<std::string> args = {"registry", "--path", file};
    if (i < kSets) {
      args.insert(args.end(), {"set", "k" + std::to_string(i), "v"});
    } else {
      args.insert(args.end(), {"remove", "old" + std::to_string(i - kSets)});
    }
    runs.emplace_back(
        [&status, i, out, args] { status[i] = qktooltest::runTool(out, args).status; });
  }
  for (std::thread &t : runs) t.join();
  const std::string dump = reg({"dump"}).out;
  EXPECT_NE(dump.find("<key>first</key>"), std::string::npos) << dump;
  for (int i = 0; i < kSets + kRemoves; ++i) {
    EXPECT_EQ(status[i], 0) << i;
    const std::string key = i < kSets ? "k" + std::to_string(i) : "old" + std::to_string(i - kSets);
    EXPECT_EQ(dump.find("<key>" + key + "</key>") != std::string::npos, i < kSets) << key << dump;
  }
}

// Runs that start before the registry's folders exist take turns too: the lock does not
// depend on which folders exist yet (each run used to lock the nearest existing folder, and
// once the first run made the registry's folder the later ones locked that one instead).
TEST_F(RegistryTool, ParallelSetsIntoFoldersNotMadeYetAreAllKept) {
  constexpr int kTrials = 6, kRuns = 20;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    const std::string deep = dir + "/new" + std::to_string(trial) + "/a/b/reg.plist";
    std::vector<std::thread> runs;
    std::vector<int> status(kRuns, -1);
    for (int i = 0; i < kRuns; ++i) {
      const std::string out = dir + "/run" + std::to_string(trial) + "-" + std::to_string(i);
      ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
      std::vector<std::string> args = {"registry", "--path", deep, "set", "k" + std::to_string(i),
                                       "v"};
      runs.emplace_back(
          [&status, i, out, args] { status[i] = qktooltest::runTool(out, args).status; });
      usleep(1000);  // starts spread over the time the first runs take, folders made or not
    }
    for (std::thread &t : runs) t.join();
    const std::string dump = tool({"registry", "--path", deep, "dump"}).out;
    for (int i = 0; i < kRuns; ++i) {
      EXPECT_EQ(status[i], 0) << i;
      EXPECT_NE(dump.find("<key>k" + std::to_string(i) + "</key>"), std::string::npos) << i << dump;
    }
  }
}

// A read changes no mode: a get or a dump of an existing 0640 settings file leaves it 0640 (it
// used to leave it -rwxrwxrwx in a shared folder); a set gives the new file no wider mode.
TEST_F(RegistryTool, ReadsLeaveTheModeAndSavesNeverWidenIt) {
  ASSERT_EQ(reg({"set", "k", "1"}).status, 0);
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  auto mode = [&] {
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(reg({"get", "k"}).out, "1\n");
  EXPECT_EQ(reg({"dump"}).status, 0);
  EXPECT_EQ(mode(), 0640u);
  EXPECT_EQ(reg({"set", "k", "2"}).status, 0);
  EXPECT_EQ(mode() & ~0640u, 0u) << std::oct << mode();  // narrowed (0600 here), never wider
}

// A lock on the registry's folder held by someone else (anyone who can read a shared folder
// can take it) makes a change give up after its bounded wait, changing nothing, instead of
// waiting for ever; reads take no lock.
TEST_F(RegistryTool, ALockHeldElsewhereEndsTheWaitWithoutAChange) {
  ASSERT_EQ(reg({"set", "kept", "1"}).status, 0);
  const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(flock(folder, LOCK_EX), 0);
  ToolRun held = reg({"set", "kept", "2"});
  EXPECT_EQ(held.status, 1);
  EXPECT_NE(held.err.find("has held the lock of " + dir), std::string::npos) << held.err;
  EXPECT_NE(held.err.find("nothing was changed"), std::string::npos) << held.err;
  EXPECT_EQ(reg({"get", "kept"}).out, "1\n");
  close(folder);  // released
  EXPECT_EQ(reg({"set", "kept", "2"}).status, 0);
  EXPECT_EQ(reg({"get", "kept"}).out, "2\n");
}

// `watch` prints one line per save that changes the watched subtree, from any other run, and
// ends with status 0 at SIGTERM; it holds no lock, so the changes it watches go on.
TEST_F(RegistryTool, WatchPrintsEachChangeOfItsSubtree) {
  ASSERT_EQ(reg({"set", "app/a", "1"}).status, 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const std::string errFile = dir + "/.watch-err";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(e, 2);
    execl(QK_TOOL_PATH, QK_TOOL_PATH, "registry", "--path", file.c_str(), "watch", "app",
          (char *)nullptr);
    _exit(127);
  }
  close(out[1]);
  FILE *lines = fdopen(out[0], "r");
  // A line per change; the watch is in place once a first change shows.
  auto nextLine = [&]() {
    char buf[256];
    return fgets(buf, sizeof buf, lines) ? std::string(buf) : std::string("(end)");
  };
  std::string first;
  for (int i = 2; first.empty() && i < 2000; ++i) {
    ASSERT_EQ(reg({"set", "app/a", std::to_string(i)}).status, 0);
    struct pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, 50) == 1) first = nextLine();
  }
  EXPECT_EQ(first, "changed app/a\n");
  // Lines of the sets before the first one read may still come: skip to a marker's.
  ASSERT_EQ(reg({"set", "app/sync", "1"}).status, 0);
  std::string line;
  while ((line = nextLine()) == "changed app/a\n") {
  }
  EXPECT_EQ(line, "changed app/sync\n");
  ASSERT_EQ(reg({"set", "other/b", "1"}).status, 0);  // not watched: no line
  ASSERT_EQ(reg({"set", "app/c", "1"}).status, 0);
  EXPECT_EQ(nextLine(), "changed app/c\n");
  ASSERT_EQ(reg({"remove", "app/c"}).status, 0);
  EXPECT_EQ(nextLine(), "changed app/c\n");
  kill(pid, SIGTERM);
  EXPECT_EQ(nextLine(), "(end)");
  fclose(lines);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << ": " << slurp(errFile);

  EXPECT_EQ(reg({"--path", dir + "/none.plist", "watch"}).status, 1);
}

}  // namespace

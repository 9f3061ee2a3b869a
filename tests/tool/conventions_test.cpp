// conventions_test.cpp: what every qkcore command does alike, as a user of command-line tools
// expects it: each option form, "--", help everywhere, LF line ends in CSV, pipes and FIFOs as
// inputs, and memory that stays bounded whatever the size of the data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "common/sanitizer_build.h"
#include "common/scoped_temp_dir.h"
#include "tool/tool_runner.h"

namespace {

using qktooltest::runTool;
using qktooltest::slurp;
using qktooltest::ToolRun;

// The bytes (i * 31 + 7) & 0xFF, as the stream tests use them.
unsigned char patternByte(uint64_t i) { return (unsigned char)((i * 31 + 7) & 0xFF); }

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (char)patternByte(i);
  return s;
}

// The read end of a pipe that a child fills with an SQL script of n statements, each giving one
// row, then closes. A string with a ';' and a comment cross the pipe's pieces now and then.
int scriptSource(int n, std::vector<pid_t> &children) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    FILE *out = fdopen(p[1], "w");
    for (int i = 0; i < n; ++i)
      fprintf(out, "SELECT %d, 'text; of a row' /* a comment; */ -- and one more;\n;\n", i);
    _exit(fclose(out) == 0 ? 0 : 1);
  }
  children.push_back(pid);
  close(p[1]);
  return p[0];
}

// The read end of a pipe that a child fills with n pattern bytes, then closes.
int patternSource(uint64_t n, std::vector<pid_t> &children) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);  // a reader that dies ends the writer (EPIPE), instead of leaving it blocked
    std::vector<unsigned char> block(1 << 16);
    for (uint64_t done = 0; done < n;) {
      size_t k = (size_t)std::min<uint64_t>(block.size(), n - done);
      for (size_t i = 0; i < k; ++i) block[i] = patternByte(done + i);
      if (write(p[1], block.data(), k) != (ssize_t)k) _exit(1);
      done += k;
    }
    _exit(0);
  }
  children.push_back(pid);
  close(p[1]);
  return p[0];
}

class ToolConventions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp_.path();
    ASSERT_FALSE(dir.empty());
    write("key", "conventions key\n");
    write("pass", "a passphrase of some length\n");
  }
  void TearDown() override {
    for (pid_t c : children) waitpid(c, nullptr, 0);
  }

  std::string file(const std::string &name) const { return dir + "/" + name; }
  void write(const std::string &name, const std::string &bytes) {
    std::ofstream(file(name), std::ios::binary) << bytes;
    chmod(file(name).c_str(), 0600);
  }
  ToolRun tool(const std::vector<std::string> &args, const std::string &input = "") {
    return runTool(dir, args, input);
  }

  qktest::ScopedTempDir tmp_{"toolconv"};
  std::string dir;
  std::vector<pid_t> children;
};

// Each option form, "--", and help before, between and after the operands.
TEST_F(ToolConventions, OptionFormsEndOfOptionsAndHelp) {
  const std::string db = file("c.db");
  const std::string reg = file("r.plist");
  const std::string kc = file("c.keychain");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole standard output, or its start when it ends in "..."
    std::string err;  // a part of standard error ("" : nothing is printed there)
  } cases[] = {
      {{"db", db, "SELECT 5"}, 0, "5\n", ""},
      {{"db", "--csv", db, "SELECT 5"}, 0, "5\n", ""},
      {{"db", db, "SELECT 5", "--csv"}, 0, "5\n", ""},
      {{"db", db, "--header", "SELECT 5 AS five"}, 0, "five\n5\n", ""},
      {{"db", "--passphrase-file", file("pass"), file("k.db"), "SELECT 6"}, 0, "6\n", ""},
      {{"db", "--passphrase-file=" + file("pass"), file("k.db"), "SELECT 7"}, 0, "7\n", ""},
      {{"db", "--json", db, "SELECT 1 AS a, 'x\"' AS b, NULL AS c, 2.5 AS d"},
       0,
       "[{\"a\":1,\"b\":\"x\\\"\",\"c\":null,\"d\":2.5}]\n",
       ""},
      {{"db", "--json", db, "SELECT 1 WHERE 0"}, 0, "[]\n", ""},
      {{"db", db, "--", "-- a comment first\nSELECT 8"}, 0, "8\n", ""},
      // Help anywhere, also where an operand could be; nothing runs.
      {{"db", db, "--help"}, 0, "usage: qkcore db...", ""},
      {{"db", "-h"}, 0, "usage: qkcore db...", ""},
      {{"stream", "encrypt", "--key-file", file("key"), "--help"},
       0,
       "usage: qkcore stream...",
       ""},
      {{"registry", "--path", reg, "set", "k", "--help"}, 0, "usage: qkcore registry...", ""},
      {{"demo", "--help"}, 0, "usage: qkcore demo...", ""},
      {{"help", "db"}, 0, "usage: qkcore db...", ""},
      {{"help", "inventory"}, 0, "usage: qkcore inventory...", ""},
      // After "--", "--help" is an operand.
      {{"registry", "--path", reg, "set", "--", "h", "--help"}, 0, "", ""},
      {{"registry", "--path", reg, "get", "h"}, 0, "--help\n", ""},
      // Values that start with "-": a negative number as it is, anything else after "--".
      {{"registry", "--path", reg, "set", "n", "-5", "--type", "int"}, 0, "", ""},
      {{"registry", "--path", reg, "get", "n"}, 0, "-5\n", ""},
      {{"registry", "--path", reg, "set", "--type=string", "--", "s", "-x"}, 0, "", ""},
      {{"registry", "--path", reg, "get", "s"}, 0, "-x\n", ""},
      // keychain and http take the same forms.
      {{"keychain", "--keychain=" + kc, "--password-file=" + file("pass"), "create"}, 0, "", ""},
      {{"keychain", "--keychain", kc, "--password-file", file("pass"), "--secret-file", file("key"),
        "add", "--", "-service", "account"},
       0,
       "",
       ""},
      {{"keychain", "find", "-service", "account", "--keychain", kc, "--password-file",
        file("pass")},
       2,
       "",
       "unknown option '-s'"},
      {{"keychain", "find", "--keychain", kc, "--password-file", file("pass"), "--", "-service",
        "account"},
       0,
       "conventions key",
       ""},
      {{"keychain", "--password=secret", "list"}, 2, "", "never from the command line"},
      {{"http", "--method=GET", "--timeout=5"}, 2, "", "no BASE address given"},
      {{"http", "--meth", "GET", "127.0.0.1:9"}, 2, "", "unknown option '--meth'"},
      // Usage errors: exit 2, the message and the usage on standard error.
      {{"db", "--csv=1", db}, 2, "", "qkcore db: --csv takes no value\nusage: qkcore db"},
      {{"db", "--csv", "--json", db}, 2, "", "--csv and --json are two output modes: choose one"},
      {{"db", "--passphrase", "secret", db}, 2, "", "never from the command line"},
      {{"db", "--passphrase=secret", db}, 2, "", "never from the command line"},
      {{"stream", "encrypt", "--key-f", file("key")}, 2, "", "unknown option '--key-f'"},
      {{"db", "--hel", db, "SELECT 5"}, 2, "", "unknown option '--hel'"},
      {{"stream", "encrypt", "--key-file"}, 2, "", "--key-file needs a value"},
      {{"stream", "encrypt", "-x", "--key-file", file("key")}, 2, "", "unknown option '-x'"},
      {{"registry", "--path", reg, "set", "--", "k", "v", "--type", "int"}, 2, "", "usage:"},
      {{"help", "nosuch"}, 2, "", "unknown command 'nosuch'"},
  };
  for (const Case &c : cases) {
    std::string joined;
    for (const std::string &a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ToolRun r = tool(c.args);
    EXPECT_EQ(c.status, r.status) << r.err;
    if (c.out.size() > 3 && c.out.compare(c.out.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(0u, r.out.find(c.out.substr(0, c.out.size() - 3))) << r.out;
    } else {
      EXPECT_EQ(c.out, r.out);
    }
    if (c.err.empty()) {
      EXPECT_EQ("", r.err);
    } else {
      EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    }
  }
  // "qkcore db FILE --help" used to run "--help" as SQL on a new FILE.
  EXPECT_NE(0, access(file("help.db").c_str(), F_OK));
  EXPECT_EQ(0, tool({"db", file("help.db"), "--help"}).status);
  EXPECT_NE(0, access(file("help.db").c_str(), F_OK)) << "help creates nothing";
}

// Each command's help says what a user needs: options, secrets, exit statuses, an example.
TEST_F(ToolConventions, EveryHelpHasOptionsSecretsExitStatusAndAnExample) {
  struct Case {
    const char *command;
    std::vector<std::string> mentions;
  } cases[] = {
      {"db",
       {"--passphrase-file", "--csv", "--table", "--json", "8 to 128 bytes", "trailing line break",
        "Exit status", "Examples"}},
      {"stream",
       {"--key-file", "trailing line break", "cannot detect every", "Exit status", "Examples"}},
      {"registry",
       {"--path", "--key-file", "--type", "--value-file", "trailing line break", "Exit status",
        "Examples"}},
      {"demo", {"Exit status", "Example"}},
      {"keychain",
       {"--keychain", "--work", "--password-file", "--secret-file", "trailing line break",
        "Exit status", "Examples"}},
      {"http",
       {"--method", "--data-file", "--path", "--timeout", "--cacert", "--fail", "Exit status",
        "Examples"}},
      {"inventory", {"--json", "--extensions", "--modules", "Exit status", "Examples"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    ToolRun viaHelp = tool({"help", c.command});
    ToolRun viaOption = tool({c.command, "--help"});
    ASSERT_EQ(0, viaHelp.status);
    EXPECT_EQ(viaHelp.out, viaOption.out);
    for (const std::string &m : c.mentions) EXPECT_NE(std::string::npos, viaHelp.out.find(m)) << m;
  }
}

// Standard output on a full disk: every command that prints fails with exit 1 and one line,
// never exit 0 with its output lost.
TEST_F(ToolConventions, OutputOnAFullDiskIsAFailure) {
  const std::string reg = file("full.plist");
  ASSERT_EQ(0, tool({"registry", "--path", reg, "set", "a/b", "value"}).status);
  const std::vector<std::vector<std::string>> cases = {
      {"registry", "--path", reg, "get", "a/b"},
      {"registry", "--path", reg, "dump"},
      {"db", file("full.db"), "SELECT 1"},
      {"help", "stream"},
      {"--version"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0] + " " + args.back());
    ToolRun r = runTool(dir, args, "", {}, [] {
      int full = open("/dev/full", O_WRONLY);
      if (full >= 0) dup2(full, 1);
    });
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ(0u, r.err.find("qkcore: standard output: ")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
}

// CSV lines end in LF, so a shell's $(...) gives the bare value.
TEST_F(ToolConventions, CsvEndsLinesWithLineFeedsForTheShell) {
  const std::string cmd = std::string("[ \"$('") + QK_TOOL_PATH + "' db '" + file("s.db") +
                          "' 'SELECT 5')\" = 5 ] && [ \"$('" + QK_TOOL_PATH + "' db '" +
                          file("s.db") + "' \"SELECT 'a,b', 2\")\" = '\"a,b\",2' ]";
  EXPECT_EQ(0, system(cmd.c_str()));
}

// A table sizes its columns on its first rows and still prints every row after them; a boxed
// one closes its box after the last.
TEST_F(ToolConventions, TablePrintsRowsPastThoseThatSizeIt) {
  const std::string sql =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 2500) SELECT x FROM c";
  ToolRun r = tool({"db", "--column", file("t.db"), sql});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.out.find("x\n----\n1\n2\n"));
  EXPECT_EQ(2502, std::count(r.out.begin(), r.out.end(), '\n'));
  EXPECT_NE(std::string::npos, r.out.find("\n2500\n"));
  r = tool({"db", "--table", file("t.db"), sql});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.out.find("+------+\n| x    |\n+------+\n| 1    |\n"));
  EXPECT_EQ(2504, std::count(r.out.begin(), r.out.end(), '\n'));
  const std::string end = "| 2500 |\n+------+\n";
  EXPECT_EQ(r.out.size() - end.size(), r.out.rfind(end));
}

// IN may be a regular file, standard input, a FIFO or a pipe named by /dev/fd/N (a shell's
// <(cmd)); every one gives the same bytes, larger than a pipe holds at once.
TEST_F(ToolConventions, StreamReadsPipesAndFifos) {
  const std::string plain = pattern(200000);
  write("plain", plain);
  ASSERT_EQ(
      0,
      tool({"stream", "encrypt", "--key-file", file("key"), file("plain"), file("cipher")}).status);
  const std::string cipher = slurp(file("cipher"));
  ASSERT_EQ((plain.size() & ~size_t(7)) + 8, cipher.size());

  enum Kind { kFile, kStdin, kFifo, kDevFd };
  for (const char *mode : {"encrypt", "decrypt"}) {
    const std::string &in = std::string(mode) == "encrypt" ? plain : cipher;
    const std::string &want = std::string(mode) == "encrypt" ? cipher : plain;
    write("in", in);
    for (Kind kind : {kFile, kStdin, kFifo, kDevFd}) {
      SCOPED_TRACE(std::string(mode) + " kind " + std::to_string(kind));
      std::string inArg = file("in");
      int keep = -1;  // a descriptor the tool inherits
      if (kind == kStdin) inArg = "-";
      if (kind == kFifo || kind == kDevFd) {
        int p[2] = {-1, -1};
        if (kind == kFifo) {
          unlink(file("fifo").c_str());
          ASSERT_EQ(0, mkfifo(file("fifo").c_str(), 0600));
          inArg = file("fifo");
        } else {
          ASSERT_EQ(0, pipe(p));
          inArg = "/dev/fd/" + std::to_string(p[0]);
          keep = p[0];
        }
        pid_t w = fork();
        if (w == 0) {
          if (p[0] >= 0) close(p[0]);
          int fd = kind == kFifo ? open(file("fifo").c_str(), O_WRONLY) : p[1];
          size_t done = 0;
          while (done < in.size()) {
            ssize_t n = ::write(fd, in.data() + done, in.size() - done);
            if (n <= 0) _exit(1);
            done += (size_t)n;
          }
          _exit(0);
        }
        children.push_back(w);
        if (p[1] >= 0) close(p[1]);
      }
      unlink(file("out").c_str());
      // Standard input through the runner's pipe holds only 64 KiB: that case reads the file
      // through a shell's redirection instead.
      ToolRun r;
      if (kind == kStdin) {
        const std::string cmd = std::string("'") + QK_TOOL_PATH + "' stream " + mode +
                                " --key-file '" + file("key") + "' - '" + file("out") + "' < '" +
                                file("in") + "'";
        r.status = WEXITSTATUS(system(cmd.c_str()));
      } else {
        r = tool({"stream", mode, "--key-file", file("key"), inArg, file("out")});
      }
      if (keep >= 0) close(keep);
      if (kind == kFifo) {
        // A tool that never opened the FIFO leaves the writer waiting for a reader: one comes
        // and goes, and the writer ends on its first write.
        int release = open(file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
        if (release >= 0) close(release);
      }
      for (pid_t c : children) waitpid(c, nullptr, 0);
      children.clear();
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_TRUE(slurp(file("out")) == want);
    }
  }
  // A wrong key found at the end of a pipe leaves no OUT.
  write("other", "not the key");
  const std::string cmd = std::string("cat '") + file("cipher") + "' | '" + QK_TOOL_PATH +
                          "' stream decrypt --key-file '" + file("other") + "' - '" +
                          file("wrong") + "' 2>/dev/null";
  EXPECT_EQ(1, WEXITSTATUS(system(cmd.c_str())));
  EXPECT_NE(0, access(file("wrong").c_str(), F_OK));
}

// The tool's peak address space while it runs with inFd as standard input and its output read
// here; every output byte is checked by check (false stops the check).
struct Measured {
  int status = -1;
  uint64_t outBytes = 0;
  uint64_t lines = 0;
  bool outRight = true;
  long peakKb = 0;  // VmPeak, the largest seen while the tool ran
};

long vmPeakKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 7, "VmPeak:") == 0) return atol(line.c_str() + 7);
  }
  return 0;
}

Measured runMeasured(const std::string &dir, const std::vector<std::string> &args, int inFd,
                     rlim_t addressLimit, bool checkPattern) {
  Measured m;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return m;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inFd, 0);
    dup2(out[1], 1);
    int e = open((dir + "/.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(e, 2);
    // One malloc arena: the limit then measures what the tool allocates, not the address
    // space that malloc reserves per thread.
    setenv("MALLOC_ARENA_MAX", "1", 1);
    if (addressLimit != 0) {
      struct rlimit r = {addressLimit, addressLimit};
      setrlimit(RLIMIT_AS, &r);
    }
    std::vector<char *> argv{const_cast<char *>(QK_TOOL_PATH)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(inFd);
  std::vector<unsigned char> buf(1 << 16);
  ssize_t n;
  while ((n = read(out[0], buf.data(), buf.size())) > 0) {
    m.peakKb = std::max(m.peakKb, vmPeakKb(pid));  // the tool waits for this read: alive
    for (ssize_t i = 0; i < n; ++i) {
      if (checkPattern && m.outRight && buf[(size_t)i] != patternByte(m.outBytes + (uint64_t)i))
        m.outRight = false;
      m.lines += buf[(size_t)i] == '\n';
    }
    m.outBytes += (uint64_t)n;
  }
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  m.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return m;
}

// Peak memory stays under 32 MB above what a small run needs, whatever the size: the large run
// goes under an address-space limit of the small run's peak + 32 MB, through pipes.
TEST_F(ToolConventions, MemoryStaysBoundedWhateverTheSize) {
  if (qktest::kSanitizerBuild)
    GTEST_SKIP() << "a sanitizer's shadow memory defeats an address limit";
  const rlim_t kHeadroom = 32ull << 20;
  const uint64_t kSmall = 1u << 20, kLarge = 96ull << 20;
  const std::string key = file("key");

  // Ciphertext of n pattern bytes, made by the tool itself in a child, through a pipe.
  auto cipherSource = [&](uint64_t n) {
    int plainFd = patternSource(n, children);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(plainFd, 0);
      dup2(p[1], 1);
      execl(QK_TOOL_PATH, QK_TOOL_PATH, "stream", "encrypt", "--key-file", key.c_str(),
            (char *)nullptr);
      _exit(127);
    }
    children.push_back(pid);
    close(plainFd);
    close(p[1]);
    return p[0];
  };

  {
    SCOPED_TRACE("stream encrypt");
    const std::vector<std::string> args = {"stream", "encrypt", "--key-file", key};
    Measured small = runMeasured(dir, args, patternSource(kSmall, children), 0, false);
    ASSERT_EQ(0, small.status) << slurp(file(".err"));
    ASSERT_GT(small.peakKb, 0);
    Measured large = runMeasured(dir, args, patternSource(kLarge, children),
                                 (rlim_t)small.peakKb * 1024 + kHeadroom, false);
    EXPECT_EQ(0, large.status) << slurp(file(".err"));
    EXPECT_EQ(kLarge + 8, large.outBytes);
  }
  {
    SCOPED_TRACE("stream decrypt");
    const std::vector<std::string> args = {"stream", "decrypt", "--key-file", key};
    Measured small = runMeasured(dir, args, cipherSource(kSmall), 0, true);
    ASSERT_EQ(0, small.status) << slurp(file(".err"));
    Measured large =
        runMeasured(dir, args, cipherSource(kLarge), (rlim_t)small.peakKb * 1024 + kHeadroom, true);
    EXPECT_EQ(0, large.status) << slurp(file(".err"));
    EXPECT_EQ(kLarge, large.outBytes);
    EXPECT_TRUE(large.outRight);
  }
  {
    SCOPED_TRACE("db");
    auto args = [&](int rows) {
      return std::vector<std::string>{
          "db", file("m.db"),
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT " +
              std::to_string(rows) + ") SELECT x, 'a row of some text' FROM c"};
    };
    Measured small = runMeasured(dir, args(10000), open("/dev/null", O_RDONLY), 0, false);
    ASSERT_EQ(0, small.status) << slurp(file(".err"));
    Measured large = runMeasured(dir, args(1000000), open("/dev/null", O_RDONLY),
                                 (rlim_t)small.peakKb * 1024 + kHeadroom, false);
    EXPECT_EQ(0, large.status) << slurp(file(".err"));
    EXPECT_EQ(1000000u, large.lines);
  }
  {
    SCOPED_TRACE("http");
    auto answerOf = [](uint64_t n) {
      std::string a = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) +
                      "\r\nConnection: close\r\n\r\n";
      const size_t head = a.size();
      a.resize(head + n);
      for (uint64_t i = 0; i < n; ++i) a[head + i] = (char)patternByte(i);
      return std::make_shared<const std::string>(std::move(a));
    };
    auto small = answerOf(kSmall), large = answerOf(kLarge);
    qkhttptest::Server server([&](const qkhttptest::Request &q) {
      qkhttptest::Reply r;
      r.shared = q.line.find("/large") != std::string::npos ? large : small;
      return r;
    });
    auto args = [&](const char *path) {
      return std::vector<std::string>{"http", "--path", path, server.base()};
    };
    Measured first = runMeasured(dir, args("small"), open("/dev/null", O_RDONLY), 0, true);
    ASSERT_EQ(0, first.status) << slurp(file(".err"));
    EXPECT_EQ(kSmall, first.outBytes);
    Measured big = runMeasured(dir, args("large"), open("/dev/null", O_RDONLY),
                               (rlim_t)first.peakKb * 1024 + kHeadroom, true);
    EXPECT_EQ(0, big.status) << slurp(file(".err"));
    EXPECT_EQ(kLarge, big.outBytes);
    EXPECT_TRUE(big.outRight);
  }
  {
    SCOPED_TRACE("db script on standard input");
    const std::vector<std::string> args = {"db", file("s.db")};
    Measured small = runMeasured(dir, args, scriptSource(10000, children), 0, false);
    ASSERT_EQ(0, small.status) << slurp(file(".err"));
    EXPECT_EQ(10000u, small.lines);
    Measured large = runMeasured(dir, args, scriptSource(1000000, children),
                                 (rlim_t)small.peakKb * 1024 + kHeadroom, false);
    EXPECT_EQ(0, large.status) << slurp(file(".err"));
    EXPECT_EQ(1000000u, large.lines);
  }
}

}  // namespace

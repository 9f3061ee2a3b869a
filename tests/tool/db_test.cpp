// db_test.cpp: `qkcore db` and the encrypted-database part of `qkcore demo`,
// run as the built tool on files in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/ioctl.h>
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

class DbToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp_.path();
    ASSERT_FALSE(dir.empty());
  }

  // Runs the tool with args, input on standard input and extra environment
  // entries; standard output and error go to files of the folder.
  ToolRun tool(const std::vector<std::string> &args, const std::string &input = "",
               const std::vector<std::string> &env = {}) {
    return qktooltest::runTool(dir, args, input, env);
  }

  // Runs the tool with a terminal as its standard output; returns what it
  // printed (line ends as the terminal gives them: "\r\n").
  std::string onTerminal(const std::vector<std::string> &args) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      std::vector<char *> argv{const_cast<char *>(QK_TOOL_PATH)};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(master);
    waitpid(pid, nullptr, 0);
    return out;
  }

  std::string file(const std::string &name) const { return dir + "/" + name; }
  // Private to the user, as a passphrase file must be (others' access draws a warning).
  void write(const std::string &name, const std::string &text) {
    std::ofstream(file(name), std::ios::binary) << text;
    chmod(file(name).c_str(), 0600);
  }

  qktest::ScopedTempDir tmp_{"dbtool"};
  std::string dir;
};

TEST_F(DbToolTest, CsvWhenNotATerminal) {
  std::string db = file("a.db");
  ToolRun r = tool({"db", "--header", db,
                    "CREATE TABLE t(a, b); INSERT INTO t VALUES(1, 'x,y'), (2, NULL), (3, x'00ff');"
                    "INSERT INTO t VALUES(4, 'say \"hi\"' || char(10) || 'bye')",
                    "SELECT a, b AS \"the b\" FROM t ORDER BY a; SELECT 'semi;colon' AS s",
                    "SELECT '' AS e, NULL AS n"});  // an empty text is not NULL
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "a,the b\n1,\"x,y\"\n2,\n3,X'00FF'\n4,\"say \"\"hi\"\"\nbye\"\n"
      "s\nsemi;colon\n"
      "e,n\n\"\",\n",
      r.out);
  EXPECT_EQ("", r.err);
}

TEST_F(DbToolTest, StatementsFromStandardInput) {
  std::string db = file("in.db");
  ToolRun r = tool({"db", db},
                   "CREATE TABLE t(x);\n"
                   "CREATE TABLE log(y);\n"
                   "-- a trigger keeps its inner semicolons\n"
                   "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES(new.x); END;\n"
                   "INSERT INTO t VALUES('a'';b'); ; /* nothing */ ;\n"
                   "SELECT y FROM log");  // the last statement needs no semicolon
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("a';b\n", r.out);
}

// Standard input that arrives a byte per read is split as the whole text would be: a piece
// may end inside a quote, just before a doubled quote, between the two characters that
// open a comment, or inside a trigger.
TEST_F(DbToolTest, StatementsFromStandardInputInPieces) {
  static const char kScript[] =
      "CREATE TABLE t(x);\n"
      "CREATE TABLE log(y);\n"
      "-- a comment; with a semicolon\n"
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES(new.x); END;\n"
      "INSERT INTO t VALUES('a'';b'), ('x'), ('y;'); /* ; */ ;\n"
      "SELECT 3-1, '--' || '/*', y FROM log JOIN t ON y = x ORDER BY 3;\n"
      "SELECT [x] FROM t WHERE \"x\" = 'x';\n"
      "SELECT 'a''''b'";
  const std::string db = file("pieces.db");
  ToolRun r = qktooltest::runTool(dir, {"db", db}, "", {}, [] {
    int p[2];
    if (pipe(p) != 0) _exit(126);
    if (fork() == 0) {
      close(p[0]);
      // One byte at a time, each once the tool has taken the one before: every read gets one.
      for (const char *c = kScript; *c != '\0'; ++c) {
        if (::write(p[1], c, 1) != 1) _exit(1);
        int left = 1;
        while (ioctl(p[1], FIONREAD, &left) == 0 && left > 0) usleep(100);
      }
      _exit(0);
    }
    dup2(p[0], 0);
    close(p[0]);
    close(p[1]);
  });
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("2,--/*,a';b\n2,--/*,x\n2,--/*,y;\nx\na''b\n", r.out);
}

TEST_F(DbToolTest, AlignedTableOnATerminal) {
  std::string db = file("tty.db");
  ASSERT_EQ(
      0,
      tool({"db", db,
            "CREATE TABLE p(id, name); INSERT INTO p VALUES(1, 'alice'), (22, NULL),"
            " (3, 'b' || char(27) || '[31m'), (4, 'zo\xc3\xab'), (5, '\xe6\x97\xa5\xe6\x9c\xac'),"
            " (6, char(0x9b) || '2J'), (7, CAST(x'ff41' AS TEXT))"})
          .status);
  // Columns are as wide as their widest cell in terminal columns (a CJK character takes two);
  // control characters, also the C1 ones such as U+009B (CSI), and bytes that are no UTF-8
  // show as escapes instead of reaching the terminal.
  std::string out = onTerminal({"db", db, "SELECT name, id FROM p ORDER BY rowid"});
  EXPECT_EQ(
      "name       id\r\n"
      "---------  --\r\n"
      "alice      1\r\n"
      "NULL       22\r\n"
      "b\\x1b[31m  3\r\n"
      "zo\xc3\xab        4\r\n"
      "\xe6\x97\xa5\xe6\x9c\xac       5\r\n"
      "\\u009b2J   6\r\n"
      "\\xffA      7\r\n",
      out);
}

TEST_F(DbToolTest, KeyedDatabaseWithPassphraseFile) {
  std::string db = file("k.db");
  write("pass", "a passphrase from a file\n");  // the line break is not part of it
  write("pass2", "a passphrase from a file");
  write("short", "short\n");
  ToolRun w = tool({"db", "--passphrase-file", file("pass"), db,
                    "CREATE TABLE s(v); INSERT INTO s VALUES('secret row')"});
  ASSERT_EQ(0, w.status) << w.err;
  EXPECT_EQ(std::string::npos, slurp(db).find("secret row"));

  ToolRun r = tool({"db", "--passphrase-file=" + file("pass2"), db, "SELECT v FROM s"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("secret row\n", r.out);

  ToolRun plain = tool({"db", db, "SELECT v FROM s"});
  EXPECT_EQ(1, plain.status);
  EXPECT_EQ("qkcore: Error execute query: file is encrypted or is not a database\n", plain.err);

  ToolRun shortPass = tool({"db", "--passphrase-file", file("short"), db, "SELECT 1"});
  EXPECT_EQ(1, shortPass.status);
  EXPECT_EQ("qkcore: Decrypt failed: Passphrase too short.\n.  Passphrase too short.\n",
            shortPass.err);

  // The passphrase can come from standard input when the SQL is given.
  ToolRun fromStdin = tool({"db", "--passphrase-file", "-", db, "SELECT count(*) FROM s"},
                           "a passphrase from a file\n");
  EXPECT_EQ(0, fromStdin.status) << fromStdin.err;
  EXPECT_EQ("1\n", fromStdin.out);
}

TEST_F(DbToolTest, UsageAndFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  } cases[] = {
      {{"db"}, 2, "qkcore db: no database FILE given\nusage: qkcore db [--passphrase-file F]"},
      {{"db", "--verbose", file("x.db")}, 2, "qkcore db: unknown option '--verbose'"},
      {{"db", "--passphrase-file"}, 2, "qkcore db: --passphrase-file needs a value"},
      {{"db", "--passphrase-file", "-", file("x.db")},
       2,
       "qkcore db: the passphrase and the statements cannot both come from standard input"},
      {{"db", "--passphrase-file", file("none"), file("x.db"), "SELECT 1"},
       1,
       "qkcore: " + file("none") + ": No such file or directory"},
      {{"db", file("no-folder/x.db"), "SELECT 1"}, 1, "qkcore: Unable to open database"},
      {{"db", "--timeout", "soon", file("x.db"), "SELECT 1"},
       2,
       "qkcore db: --timeout needs a number of seconds from 0 to 86400"},
      {{"db", "--timeout", "-1", file("x.db"), "SELECT 1"}, 2, "qkcore db: --timeout needs"},
      {{"db", "--timeout", "", file("x.db"), "SELECT 1"}, 2, "qkcore db: --timeout needs"},
  };
  for (const Case &c : cases) {
    ToolRun r = tool(c.args);
    EXPECT_EQ(c.status, r.status) << c.errStart;
    EXPECT_EQ(0u, r.err.find(c.errStart)) << r.err;
  }
  // A failing statement stops the run; what came before it is done.
  ToolRun r =
      tool({"db", file("f.db"), "CREATE TABLE t(x); SELECT * FROM nope; CREATE TABLE u(y)"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("qkcore: Error execute query: no such table: nope\n", r.err);
  EXPECT_EQ("t\n", tool({"db", file("f.db"), "SELECT name FROM sqlite_master"}).out);
}

TEST_F(DbToolTest, WaitsForALockAnotherConnectionHolds) {
  std::string db = file("busy.db");
  ASSERT_EQ(0, tool({"db", db, "CREATE TABLE t(x)"}).status);
  sqlite3 *holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(db.c_str(), &holder, SQLITE_OPEN_READWRITE, "unix"));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  // Told not to wait, the run fails while the lock is held.
  ToolRun now = tool({"db", "--timeout", "0", db, "INSERT INTO t VALUES(1)"});
  EXPECT_EQ(1, now.status);
  EXPECT_NE(std::string::npos, now.err.find("database is locked")) << now.err;
  // By default it waits: the lock goes a moment after the run started.
  std::thread release([holder] {
    usleep(300 * 1000);
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  ToolRun waited = tool({"db", db, "INSERT INTO t VALUES(2); SELECT group_concat(x) FROM t"});
  release.join();
  sqlite3_close(holder);
  EXPECT_EQ(0, waited.status) << waited.err;
  EXPECT_EQ("2\n", waited.out);
}

TEST_F(DbToolTest, DemoKeepsAKeyedDatabaseInTheDataFolder) {
  std::vector<std::string> env = {
      "HOME=" + dir, "XDG_DATA_HOME=" + dir + "/data", "XDG_CONFIG_HOME=" + dir + "/config",
      "XDG_CACHE_HOME=" + dir + "/cache", "XDG_RUNTIME_DIR=" + dir + "/run"};
  ToolRun first = tool({"demo"}, "", env);
  ToolRun second = tool({"demo"}, "", env);
  std::string dbFile = dir + "/data/qkcore/demo.db";
  std::string passFile = dir + "/data/qkcore/demo-db.passphrase";
  for (const ToolRun *r : {&first, &second}) {
    EXPECT_NE(std::string::npos, r->out.find("== Encrypted database ==")) << r->out;
    EXPECT_EQ(std::string::npos, r->err.find("section 'Encrypted database' failed")) << r->err;
    EXPECT_NE(std::string::npos, r->out.find("the note text does not appear in the file; no plain "
                                             "SQLite header"))
        << r->out;
    EXPECT_NE(std::string::npos, r->out.find("no key       Error execute query: file is encrypted "
                                             "or is not a database\n"))
        << r->out;
  }
  EXPECT_NE(std::string::npos, first.out.find("rows         1\n"));
  EXPECT_NE(std::string::npos, second.out.find("rows         2\n"));
  // The database reads back through `qkcore db` with the demo's passphrase file.
  ToolRun r =
      tool({"db", "--passphrase-file", passFile, dbFile, "SELECT count(*), min(note) FROM visits"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("2,written by qkcore demo\n", r.out);
}

}  // namespace

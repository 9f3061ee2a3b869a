// db_test.cpp: `qkcore db` and the encrypted-database part of `qkcore demo`,
// run as the built tool on files in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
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

// Reals in the shortest digits that read back to the same double (the engine's text keeps 15
// and turns 0.1+0.2 into 0.3), whole reals still as reals, and text that is not UTF-8 escaped
// so that the document stays JSON.
TEST_F(DbToolTest, JsonKeepsEveryDigitAndStaysValid) {
  ToolRun r = tool({"db", "--json", file("j.db"),
                    "SELECT 0.1+0.2 AS a, 2.0 AS b, 1e300 AS c, 9007199254740993 AS i,"
                    " CAST(x'41ff42' AS TEXT) AS t, 'z\xc3\xabq' AS u, 9e999 AS inf, NULL AS n"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "[{\"a\":0.30000000000000004,\"b\":2.0,\"c\":1e+300,\"i\":9007199254740993,"
      "\"t\":\"A\\ufffdB\",\"u\":\"z\xc3\xabq\",\"inf\":1e999,\"n\":null}]\n",
      r.out);
}

// The aligned modes, named as the engine's shell names them; the last row of a boxed mode is
// padded and closed like the others.
TEST_F(DbToolTest, AlignedModes) {
  const std::string db = file("modes.db");
  ASSERT_EQ(0, tool({"db", db,
                     "CREATE TABLE p(id, name); INSERT INTO p VALUES(1, 'alice'), (22, NULL),"
                     " (3, 'a|b')"})
                   .status);
  struct Case {
    const char *mode;
    std::string out;
  } cases[] = {
      {"--column", "id  name\n--  -----\n1   alice\n22  NULL\n3   a|b\n"},
      {"--table",
       "+----+-------+\n| id | name  |\n+----+-------+\n| 1  | alice |\n| 22 | NULL  |\n"
       "| 3  | a|b   |\n+----+-------+\n"},
      {"--box",
       "\u250c\u2500\u2500\u2500\u2500\u252c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2510\n"
       "\u2502 id \u2502 name  \u2502\n"
       "\u251c\u2500\u2500\u2500\u2500\u253c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2524\n"
       "\u2502 1  \u2502 alice \u2502\n\u2502 22 \u2502 NULL  \u2502\n\u2502 3  \u2502 a|b   "
       "\u2502\n"
       "\u2514\u2500\u2500\u2500\u2500\u2534\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2518\n"},
      {"--markdown",
       "| id | name  |\n|----|-------|\n| 1  | alice |\n| 22 | NULL  |\n| 3  | a\\|b  |\n"},
  };
  for (const Case &c : cases) {
    ToolRun r = tool({"db", c.mode, db, "SELECT id, name FROM p ORDER BY rowid"});
    EXPECT_EQ(0, r.status) << c.mode << r.err;
    EXPECT_EQ(c.out, r.out) << c.mode;
  }
  // A result without rows still shows its header, closed.
  EXPECT_EQ("+----+------+\n| id | name |\n+----+------+\n+----+------+\n",
            tool({"db", "--table", db, "SELECT id, name FROM p WHERE 0"}).out);
}

// A passphrase in command-line SQL is in every user's `ps`: refused before anything runs, with
// the way that works. PRAGMA key changes nothing in this library and is refused everywhere.
TEST_F(DbToolTest, PassphrasesInSqlAreRefused) {
  const std::string db = file("p.db");
  const char kPointer[] =
      "--passphrase-file F, and attach a keyed file with ATTACH ... KEY on "
      "standard input";
  struct Case {
    std::string sql;
    bool onCommandLine;
    int status;  // 0: runs
  };
  const std::string o = "'" + file("o.db") + "'", o2 = "'" + file("o2.db") + "'";
  const Case cases[] = {
      {"CREATE TABLE t(x); ATTACH " + o + " AS o KEY 'a secret key'", true, 2},
      {"ATTACH DATABASE " + o + " AS key KEY x'00112233445566778899'", true, 2},
      {"attach " + o + " as o key \"quoted id\" ;", true, 2},
      {"ATTACH_PASSPHRASE 'a secret key' " + o + " AS o", true, 2},
      {"PRAGMA key = 'a secret key'", true, 2},
      {"pragma main.\"rekey\"='x'", true, 2},
      {"PRAGMA key='a secret key'", false, 1},
      {"/* key */ PRAGMA  REKEY = 'x';", false, 1},
      // Not a passphrase: a name "key", KEY NULL, KEY inside a literal, other pragmas.
      {"ATTACH " + o + " AS key; DETACH key", true, 0},
      {"ATTACH " + o + " AS o KEY NULL; DETACH o", true, 0},
      {"SELECT 'ATTACH x AS y KEY z', 'PRAGMA key'", true, 0},
      {"PRAGMA user_version", true, 0},
      {"ATTACH " + o2 + " AS o KEY 'a secret key'; CREATE TABLE o.t(x); DETACH o", false, 0},
  };
  for (const Case &c : cases) {
    ToolRun r = c.onCommandLine ? tool({"db", db, c.sql}) : tool({"db", db}, c.sql);
    EXPECT_EQ(c.status, r.status) << c.sql << "\n" << r.err;
    if (c.status != 0) {
      EXPECT_NE(std::string::npos, r.err.find(kPointer)) << c.sql << r.err;
    }
  }
  // Nothing of a refused command line ran.
  EXPECT_EQ("", tool({"db", db, "SELECT name FROM sqlite_master WHERE name = 't'"}).out);
  // The attach from standard input keyed its file.
  const std::string o2Bytes = slurp(file("o2.db"));
  EXPECT_FALSE(o2Bytes.empty());
  EXPECT_EQ(std::string::npos, o2Bytes.find("CREATE TABLE"));
}

// SIGINT during a long statement: the statement stops, its transaction is rolled back (no hot
// journal is left for the next open) and the run ends with 130, as the engine's shell does.
TEST_F(DbToolTest, InterruptRollsBackAndExits130) {
  const std::string db = file("long.db");
  ASSERT_EQ(0, tool({"db", db, "CREATE TABLE t(x); INSERT INTO t VALUES('kept')"}).status);
  const std::string sql =
      "BEGIN; INSERT INTO t VALUES('lost'); WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT "
      "n + 1 FROM c WHERE n < 1000000000) INSERT INTO t SELECT randomblob(64) FROM c";
  for (bool fromStdin : {false, true}) {
    int in[2];
    ASSERT_EQ(0, pipe(in));
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execl(QK_TOOL_PATH, QK_TOOL_PATH, "db", db.c_str(), fromStdin ? nullptr : sql.c_str(),
            nullptr);
      _exit(127);
    }
    close(in[0]);
    if (fromStdin) {
      ASSERT_EQ((ssize_t)sql.size(), ::write(in[1], sql.data(), sql.size()));
    }
    // The statement runs once its journal is there.
    struct stat st;
    for (int i = 0; i < 1000 && stat((db + "-journal").c_str(), &st) != 0; ++i) usleep(10000);
    ASSERT_EQ(0, stat((db + "-journal").c_str(), &st)) << "the statement did not start";
    usleep(100000);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    close(in[1]);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(130, WEXITSTATUS(status));
    EXPECT_NE(0, stat((db + "-journal").c_str(), &st)) << "a hot journal was left";
    ToolRun r = tool({"db", db, "SELECT x FROM t"});
    EXPECT_EQ("kept\n", r.out);
  }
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
  EXPECT_EQ("qkcore: " + db + ": Error execute query: file is encrypted or is not a database\n",
            plain.err);

  // One line: the file, what is wrong and the bound (the layer's own text says it twice).
  ToolRun shortPass = tool({"db", "--passphrase-file", file("short"), db, "SELECT 1"});
  EXPECT_EQ(1, shortPass.status);
  EXPECT_EQ("qkcore: " + file("short") +
                ": the passphrase is 5 bytes long; a database passphrase has 8 to 128\n",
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
      {{"db", file("no-folder/x.db"), "SELECT 1"},
       1,
       "qkcore: " + file("no-folder/x.db") +
           ": cannot open the database: unable to open database file (No such file or "
           "directory)\n"},
      {{"db", "--table", "--json", file("x.db")},
       2,
       "qkcore db: --table and --json are two output modes: choose one"},
      {{"db", "--header", "--box", file("x.db")},
       2,
       "qkcore db: --header is for CSV: --box prints its column names itself"},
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
  EXPECT_EQ("qkcore: " + file("f.db") + ": Error execute query: no such table: nope\n", r.err);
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

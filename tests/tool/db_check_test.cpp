// db_check_test.cpp: `qkcore db --check` and `--no-verify` on keyed files with damaged pages,
// run as the built tool on files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/scoped_temp_dir.h"
#include "tool/tool_runner.h"

namespace {

using qktooltest::slurp;
using qktooltest::ToolRun;

// Runs the built tool on databases in a temporary folder and compares its exit status, standard
// output and standard error with expected text. Setup makes a passphrase file, a wrong one and a
// keyed database k.db of 400 rows; a test may then flip one bit in a chosen page and run the tool
// again. Setup runs anew for each test, so damage done in one never reaches another.
class DbCheckToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp_.path();
    ASSERT_FALSE(dir.empty());
    write("pass", "a passphrase from a file");
    write("wrong", "not the passphrase");
    // Each row holds 200 hex digits and its number, so 400 rows take over 80,000 bytes: enough
    // 1024-byte pages for pages 5 and 7, which the tests damage, to exist.
    ToolRun w = tool({"db", "--passphrase-file", file("pass"), file("k.db"),
                      "CREATE TABLE t(v); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 "
                      "FROM c WHERE i < 400) INSERT INTO t SELECT hex(zeroblob(100)) || i FROM c"});
    ASSERT_EQ(0, w.status) << w.err;
  }
  ToolRun tool(const std::vector<std::string> &args) { return qktooltest::runTool(dir, args); }
  std::string file(const std::string &name) const { return dir + "/" + name; }
  void write(const std::string &name, const std::string &text) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before chmod and before the tool reads it.
    std::ofstream(file(name), std::ios::binary) << text;
    chmod(file(name).c_str(), 0600);
  }
  // Changes one byte of the stored authentication code of page pgno of k.db.
  void damageCode(unsigned pgno) {
    std::string bytes = slurp(file("k.db"));
    // Pages count from 1, so pgno must be at least 1 and lie within the file: page 7 gives 6 *
    // 1024 + 1015 = 7159. XOR with 1 changes the byte whatever its value and keeps the file's
    // length; a second call on the same page would undo the first.
    bytes[(pgno - 1) * 1024 + 1015] ^= 1;
    std::ofstream(file("k.db"), std::ios::binary) << bytes;
  }

  qktest::ScopedTempDir tmp_{"dbcheck"};
  std::string dir;
};

TEST_F(DbCheckToolTest, ReportsEachFindingAndExitsZeroOnlyWhenAllPass) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::string k = file("k.db");
  ToolRun plain = tool({"db", file("p.db"), "CREATE TABLE t(x)"});
  ASSERT_EQ(0, plain.status) << plain.err;
  // These cases must run before damageCode, since the first expects k.db to pass.
  const std::vector<Case> before = {
      {"a clean keyed file",
       {"db", "--passphrase-file", file("pass"), "--check", k},
       0,
       "pages,,ok\nengine,,ok\n"},
      {"a plain file",
       {"db", "--check", file("p.db")},
       0,
       "pages,,not encrypted: no codes to check\nengine,,ok\n"},
      {"a wrong passphrase",
       {"db", "--passphrase-file", file("wrong"), "--check", k},
       1,
       "key,,wrong passphrase or not this database's key\n"},
  };
  for (const Case &c : before) {
    ToolRun r = tool(c.args);
    EXPECT_EQ(c.status, r.status) << c.what << ": " << r.err;
    EXPECT_EQ(c.out, r.out) << c.what;
    // The failure message names the database, taken from the last argument, so each case must put
    // its file last.
    EXPECT_EQ(c.status ? "qkcore: " + c.args.back() + ": the check failed\n" : "", r.err) << c.what;
  }
  damageCode(7);
  ToolRun r = tool({"db", "--passphrase-file", file("pass"), "--check", "--header", k});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "check,page,result\npage,7,page 7: its stored authentication code differs\n"
      "engine,,ok\n",
      r.out);
  // The same damage in column form: the engine row's missing page shows as NULL here, where CSV
  // leaves the field empty.
  ToolRun t = tool({"db", "--passphrase-file", file("pass"), "--check", "--column", k});
  EXPECT_EQ(1, t.status);
  EXPECT_EQ(
      "check   page  result\n"
      "------  ----  ----------------------------------------------\n"
      "page    7     page 7: its stored authentication code differs\n"
      "engine  NULL  ok\n",
      t.out);
}

TEST_F(DbCheckToolTest, NoVerifyReadsWhatTheCheckRefuses) {
  damageCode(5);
  ToolRun refused =
      tool({"db", "--passphrase-file", file("pass"), file("k.db"), "SELECT count(*) FROM t"});
  EXPECT_EQ(1, refused.status);
  EXPECT_NE(std::string::npos, refused.err.find("page 5 of main failed its authentication check"))
      << refused.err;
  // Only the stored code was changed, not the row data, so skipping verification still counts all
  // 400 rows.
  ToolRun read = tool({"db", "--passphrase-file", file("pass"), "--no-verify", file("k.db"),
                       "SELECT count(*) FROM t"});
  EXPECT_EQ(0, read.status) << read.err;
  EXPECT_EQ("400\n", read.out);
}

TEST_F(DbCheckToolTest, UsageAndAMissingFile) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  } cases[] = {
      {{"db", "--check", file("k.db"), "SELECT 1"}, 2, "qkcore db: --check takes FILE and no SQL"},
      {{"db", "--check", "--no-verify", file("k.db")}, 2, "qkcore db: --check checks every code"},
      {{"db", "--check", file("none.db")},
       1,
       "qkcore: " + file("none.db") + ": No such file or directory"},
  };
  for (const Case &c : cases) {
    ToolRun r = tool(c.args);
    EXPECT_EQ(c.status, r.status) << c.errStart;
    // Position 0 means that standard error starts with the expected text; whatever follows it is
    // left open.
    EXPECT_EQ(0u, r.err.find(c.errStart)) << r.err;
  }
  EXPECT_NE(0, access(file("none.db").c_str(), F_OK));  // --check creates nothing
}

}  // namespace

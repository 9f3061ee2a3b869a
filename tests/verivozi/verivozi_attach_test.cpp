// ATTACH ... KEY and ATTACH_PASSPHRASE through the library's statement preparation.
#include <string>

#include "verivozi/vz_test_util.h"

namespace vztest {
namespace {

using VerivoziAttach = VzTest;

std::string sqlq(const std::string &s) { return "'" + s + "'"; }

// The database names of db, comma separated.
std::string names(sqlite3 *db) {
  return query(db, "SELECT group_concat(name) FROM pragma_database_list");
}

// Decodes file with pass and opens the image with the plain engine: the value of sql there.
std::string decodedQuery(VzTest *t, const std::string &file, const std::string &pass,
                         const std::string &sql) {
  Bytes enc, plain;
  DecodeReport rep;
  std::string err;
  if (!readFile(file, &enc) || !decodeImage(enc, pass, &plain, &rep, &err)) return "<" + err + ">";
  if (!rep.badMacPages.empty()) return "<bad codes>";
  std::string out = file + ".plain";
  writeFile(out, plain);
  sqlite3 *db = t->openPlain(out);
  std::string r = query(db, sql);
  t->close(db);
  return r;
}

TEST_F(VerivoziAttach, KeyClauseKeysTheNewDatabaseBeforeItsSchemaIsRead) {
  sqlite3 *db = open("main.db");
  std::string b = path("b.db");
  ASSERT_EQ(exec(db, "ATTACH DATABASE " + sqlq(b) +
                         " AS b KEY 'attached-secret';"
                         "CREATE TABLE b.x(v); INSERT INTO b.x VALUES('hello'); DETACH b;"),
            "");
  Bytes file;
  ASSERT_TRUE(readFile(b, &file));
  EXPECT_EQ(file[16], 4);  // a new database attached through the library: 1024-byte pages
  EXPECT_EQ(file[20], 10);
  for (int i = 0; i < 16; i++) EXPECT_EQ(file[(size_t)i], 0) << i;  // open mode
  EXPECT_EQ(decodedQuery(this, b, "attached-secret", "SELECT v FROM x"), "hello");

  // Attached again with the key it reads; without one it is not a database.
  ASSERT_EQ(exec(db, "ATTACH " + sqlq(b) + " AS b KEY 'attached-secret'"), "");
  EXPECT_EQ(query(db, "SELECT v FROM b.x"), "hello");
  EXPECT_EQ(verivozi3_is_keyed(db, "b"), 1);
  ASSERT_EQ(exec(db, "DETACH b"), "");
  EXPECT_EQ(exec(db, "ATTACH " + sqlq(b) + " AS b"), "file is not a database");
  EXPECT_EQ(names(db), "main");
}

TEST_F(VerivoziAttach, KeyNullAttachesWithoutAKeyAndAShortKeyAttachesNothing) {
  sqlite3 *db = open("main.db");
  std::string n = path("n.db");
  ASSERT_EQ(exec(db, "ATTACH " + sqlq(n) + " AS n KEY NULL; CREATE TABLE n.x(v);"), "");
  EXPECT_EQ(verivozi3_is_keyed(db, "n"), 0);
  Bytes file;
  ASSERT_TRUE(readFile(n, &file));
  EXPECT_EQ(memcmp(file.data(), "SQLite format 3", 16), 0);
  EXPECT_EQ(file[20], 10);

  struct Case {
    std::string key;
    const char *err;
  } cases[] = {{"'1234567'", "Passphrase too short."},
               {sqlq(std::string(129, 'k')), "Passphrase too long."}};
  for (const Case &c : cases) {
    EXPECT_EQ(exec(db, "ATTACH " + sqlq(path("s.db")) + " AS s KEY " + c.key), c.err);
    EXPECT_EQ(names(db), "main,n");
  }
}

TEST_F(VerivoziAttach, AttachPassphraseTakesAnIdentifierAKeywordOrAQuotedString) {
  sqlite3 *db = open("main.db");
  struct Case {
    std::string operand;  // as written in the statement
    std::string pass;     // the passphrase it stands for
  } cases[] = {{"secretpass", "secretpass"},
               {"database", "database"},  // a keyword accepted as an identifier
               {"'it''s a secret'", "it's a secret"},
               {"\"quoted identifier\"", "quoted identifier"},
               {"[bracketed one]", "bracketed one"}};
  int i = 0;
  for (const Case &c : cases) {
    std::string file = path("p" + std::to_string(i) + ".db");
    std::string name = "p" + std::to_string(i++);
    ASSERT_EQ(
        exec(db, "ATTACH_PASSPHRASE " + c.operand + " DATABASE " + sqlq(file) + " AS " + name +
                     "; CREATE TABLE " + name + ".x(v); INSERT INTO " + name + ".x VALUES(42);"),
        "")
        << c.operand;
    EXPECT_EQ(verivozi3_is_keyed(db, name.c_str()), 1);
    ASSERT_EQ(exec(db, "DETACH " + name), "");
    EXPECT_EQ(decodedQuery(this, file, c.pass, "SELECT v FROM x"), "42") << c.operand;
  }
  // A join keyword's text is the passphrase: NATURAL is seven bytes.
  EXPECT_EQ(exec(db, "ATTACH_PASSPHRASE natural " + sqlq(path("j.db")) + " AS j"),
            "Passphrase too short.");
  // Without the DATABASE keyword, and the engine's own error for a malformed statement.
  EXPECT_EQ(exec(db, "ATTACH_PASSPHRASE secretpass " + sqlq(path("p0.db")) + " AS again"), "");
  EXPECT_EQ(query(db, "SELECT v FROM again.x"), "42");
  EXPECT_NE(exec(db, "ATTACH_PASSPHRASE 'no file here'"), "");
}

TEST_F(VerivoziAttach, BoundParametersAndTheTailOfTheStatement) {
  sqlite3 *db = open("main.db");
  std::string file = path("bound.db");
  const char *sql = "ATTACH ?1 AS ?2 KEY ?3; SELECT 7";
  sqlite3_stmt *st = nullptr;
  const char *tail = nullptr;
  ASSERT_EQ(verivozi3_prepare_v2(db, sql, -1, &st, &tail), SQLITE_OK);
  EXPECT_STREQ(tail, " SELECT 7");
  sqlite3_bind_text(st, 1, file.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, "bound", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 3, "bound passphrase", -1, SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  ASSERT_EQ(exec(db, "CREATE TABLE bound.x(v); INSERT INTO bound.x VALUES('b')"), "");
  ASSERT_EQ(exec(db, "DETACH bound"), "");
  EXPECT_EQ(decodedQuery(this, file, "bound passphrase", "SELECT v FROM x"), "b");
  // nByte limits the text: the rewritten statement ends where the caller's does.
  std::string two = "ATTACH " + sqlq(path("nb.db")) + " AS nb KEY 'nbyte limited';garbage";
  ASSERT_EQ(verivozi3_prepare_v2(db, two.c_str(), (int)two.size() - 7, &st, &tail), SQLITE_OK);
  EXPECT_STREQ(tail, "garbage");
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  EXPECT_EQ(verivozi3_is_keyed(db, "nb"), 1);
}

TEST_F(VerivoziAttach, AFailedAttachLeavesNoKeyBehindForTheNextOpen) {
  sqlite3 *db = open("main.db");
  ASSERT_EQ(exec(db, "ATTACH " + sqlq(path("a.db")) + " AS a"), "");
  // The name is in use: the engine fails before it opens anything.
  EXPECT_EQ(exec(db, "ATTACH " + sqlq(path("other.db")) + " AS a KEY 'dangling key'"),
            "database a is already in use");
  sqlite3 *next = open("other.db");
  EXPECT_EQ(verivozi3_is_keyed(next, "main"), 0);
  // In memory: attached, never keyed.
  EXPECT_EQ(exec(db, "ATTACH ':memory:' AS m KEY 'memory passphrase'"), "");
  EXPECT_EQ(verivozi3_is_keyed(db, "m"), 0);
  sqlite3 *third = open("third.db");
  EXPECT_EQ(verivozi3_is_keyed(third, "main"), 0);
}

TEST_F(VerivoziAttach, ATransactionOverTwoKeyedDatabasesCommitsBoth) {
  sqlite3 *db = openKeyed("main.db", "main passphrase");
  std::string b = path("b.db");
  ASSERT_EQ(
      exec(db, "ATTACH " + sqlq(b) +
                   " AS b KEY 'second passphrase';"
                   "CREATE TABLE x(v); CREATE TABLE b.x(v);"
                   "BEGIN; INSERT INTO main.x VALUES('m'); INSERT INTO b.x VALUES('b'); COMMIT;"),
      "");  // a super-journal names both journals
  close(db);
  EXPECT_EQ(decodedQuery(this, path("main.db"), "main passphrase", "SELECT v FROM x"), "m");
  EXPECT_EQ(decodedQuery(this, b, "second passphrase", "SELECT v FROM x"), "b");
}

TEST_F(VerivoziAttach, OtherStatementsReachTheEngineUnchanged) {
  sqlite3 *db = open("main.db");
  sqlite3_stmt *st = nullptr;
  const char *sql = "  /* c */ SELECT 'ATTACH x AS y KEY z' ; SELECT 2";
  const char *tail = nullptr;
  ASSERT_EQ(verivozi3_prepare_v2(db, sql, -1, &st, &tail), SQLITE_OK);
  EXPECT_STREQ(sqlite3_sql(st), "  /* c */ SELECT 'ATTACH x AS y KEY z' ;");
  EXPECT_STREQ(tail, " SELECT 2");
  sqlite3_finalize(st);
  EXPECT_EQ(verivozi3_prepare_v2(db, "SELEKT 1", -1, &st, nullptr), SQLITE_ERROR);
  EXPECT_STREQ(sqlite3_errmsg(db), "near \"SELEKT\": syntax error");
}

}  // namespace
}  // namespace vztest

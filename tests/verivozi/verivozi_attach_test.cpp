// ATTACH ... KEY and ATTACH_PASSPHRASE through the library's statement preparation.
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "verivozi/verivozi_int.h"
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
  EXPECT_TRUE(hasSaltAndVerifier(file, "attached-secret"));  // a new file: a salt of its own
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

TEST_F(VerivoziAttach, ParametersKeepTheCountAndOrderTheCallerWrote) {
  sqlite3 *db = open("main.db");
  struct Case {
    std::string sql;
    int nParam;
    // what to bind at parameters 1..nParam: "F" the file, "N" the name, "K" the passphrase
    std::string binds;
    bool keyed;
  } cases[] = {
      {"ATTACH ? AS ? KEY ?", 3, "FNK", true},
      {"ATTACH DATABASE ?1 AS ?2 KEY ?3", 3, "FNK", true},
      {"ATTACH ?3 AS ?1 KEY ?2", 3, "NKF", true},
      {"ATTACH :file AS :name KEY :key", 3, "FNK", true},
      {"ATTACH @f AS $n KEY ?", 3, "FNK", true},
      {"ATTACH (?) AS ? KEY lower(?)", 3, "FNK", true},
      {"ATTACH ? AS ?", 2, "FN", false},
      {"ATTACH ? AS ? KEY NULL", 2, "FN", false},
      {"ATTACH_PASSPHRASE 'literal passphrase' ? AS ?", 2, "FN", true},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    std::string name = "p" + std::to_string(i);
    std::string file = path(name + ".db");
    i++;
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(verivozi3_prepare_v2(db, c.sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    EXPECT_EQ(sqlite3_bind_parameter_count(st), c.nParam);
    for (int p = 1; p <= c.nParam; p++) {
      char b = c.binds[(size_t)(p - 1)];
      std::string v = b == 'F' ? file : (b == 'N' ? name : "bound passphrase");
      sqlite3_bind_text(st, p, v.c_str(), -1, SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    EXPECT_EQ(verivozi3_is_keyed(db, name.c_str()), c.keyed ? 1 : 0);
    ASSERT_EQ(exec(db, "CREATE TABLE " + name + ".x(v); INSERT INTO " + name + ".x VALUES(1)"), "");
    ASSERT_EQ(exec(db, "DETACH " + name), "");
    if (c.keyed) {
      std::string pass =
          c.sql.find("literal") != std::string::npos ? "literal passphrase" : "bound passphrase";
      EXPECT_EQ(decodedQuery(this, file, pass, "SELECT v FROM x"), "1");
    }
  }
  // Named parameters keep their names.
  sqlite3_stmt *st = nullptr;
  ASSERT_EQ(verivozi3_prepare_v2(db, "ATTACH :file AS :name KEY :key", -1, &st, nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_bind_parameter_index(st, ":file"), 1);
  EXPECT_EQ(sqlite3_bind_parameter_index(st, ":name"), 2);
  EXPECT_EQ(sqlite3_bind_parameter_index(st, ":key"), 3);
  sqlite3_finalize(st);
}

const char kErrVfs[] =
    "an encrypted database cannot be opened through another VFS (vfs= in the URI)";

// URIs as the engine reads them: "@" stands for the test folder; file is what the URI names
// in the test folder ("" when the engine keeps the database in memory); err is "" when the
// statement succeeds.
struct UriCase {
  std::string uri;
  std::string file;
  std::string err;
};
const UriCase kUriCases[] = {
    {"file:@/u1.db", "u1.db", ""},
    {"file:@/u2.db?vfs=verivozi", "u2.db", ""},
    {"file:@/u%33.db", "u3.db", ""},
    {"file://localhost@/u4.db?cache=private", "u4.db", ""},
    {"file:@/u5.db?vfs=unix", "u5.db", kErrVfs},
    {"file:@/u6.db?mode=rwc&vfs=unix-none", "u6.db", kErrVfs},
    {"file://elsewhere@/u7.db", "u7.db", "invalid uri authority: elsewhere"},
    // An escaped NUL ends the option name or value it is in, as the engine reads it.
    {"file:@/u8.db?vfs%00x=unix", "u8.db", kErrVfs},
    {"file:@/u9.db?x=1%00y&vfs%00=unix", "u9.db", kErrVfs},
    {"file:@/u10.db?%76fs=unix", "u10.db", kErrVfs},
    {"file:@/u11.db?=unix&vfs=verivozi", "u11.db", ""},
    {"file:@/u12.db?vfs=unix&vfs=verivozi", "u12.db", ""},  // the last one counts
    {"file:@/u13.db?vfs=verivozi&vfs=unix", "u13.db", kErrVfs},
    // Names that look like memory but are files to the engine.
    {"file:@/m1.db?xmode=memory", "m1.db", ""},
    {"file:@/m2.db?a=mode=memory", "m2.db", ""},
    {"file:@/m3.db#?mode=memory", "m3.db", ""},
    {"file:@/m4.db?mode=memory&mode=rwc", "m4.db", ""},
    {"file::memory:x", ":memory:x", ""},  // relative: in the test folder (the working folder)
    {"file:@/:memory:", ":memory:", ""},
    // Memory to the engine: no file at all.
    {"file:@/m5.db?mode=memory", "", ""},
    {"file:@/m6.db?mo%64e=memory", "", ""},
    {"file::memory:?cache=private", "", ""},
};

// Runs the test body with the test folder as the working folder (relative URIs land there).
class InFolder {
 public:
  explicit InFolder(const std::string &dir) {
    char *cwd = getcwd(nullptr, 0);
    old_ = cwd ? cwd : "";
    free(cwd);
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~InFolder() { EXPECT_EQ(chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

TEST_F(VerivoziAttach, UrisKeyExactlyTheFileTheyNameOrFail) {
  InFolder in(dir_);
  sqlite3 *db = open("main.db");
  for (const UriCase &c : kUriCases) {
    SCOPED_TRACE(c.uri);
    std::string uri = c.uri;
    if (uri.find('@') != std::string::npos) uri.replace(uri.find('@'), 1, dir_);
    EXPECT_EQ(exec(db, "ATTACH " + sqlq(uri) + " AS u KEY 'uri passphrase'"), c.err);
    EXPECT_EQ(vzVfsIsArmed(), 0);  // nothing armed outlives the statement
    if (c.err.empty() && c.file.empty()) {
      EXPECT_EQ(verivozi3_is_keyed(db, "u"), 0);  // in memory: nothing reaches a file
      ASSERT_EQ(exec(db, "CREATE TABLE u.x(v); INSERT INTO u.x VALUES('uri'); DETACH u"), "");
    } else if (c.err.empty()) {
      EXPECT_EQ(verivozi3_is_keyed(db, "u"), 1);
      ASSERT_EQ(exec(db, "CREATE TABLE u.x(v); INSERT INTO u.x VALUES('uri'); DETACH u"), "");
      EXPECT_EQ(decodedQuery(this, path(c.file), "uri passphrase", "SELECT v FROM x"), "uri");
    } else {
      EXPECT_EQ(names(db), "main");
      EXPECT_FALSE(std::filesystem::exists(path(c.file)));
    }
    // The next database opened on this thread is not keyed by what the ATTACH armed.
    sqlite3 *next = open("next.db");
    EXPECT_EQ(verivozi3_is_keyed(next, "main"), 0);
    close(next);
  }
  // Only the files the table names were made.
  std::set<std::string> made;
  for (const auto &e : std::filesystem::directory_iterator(dir_)) {
    made.insert(e.path().filename().string());
  }
  std::set<std::string> expect = {"main.db", "next.db"};
  for (const UriCase &c : kUriCases) {
    if (c.err.empty() && !c.file.empty()) expect.insert({c.file, c.file + ".plain"});
  }
  EXPECT_EQ(made, expect);
}

TEST_F(VerivoziAttach, VacuumIntoAUriWritesAKeyedCopyOrNoFile) {
  InFolder in(dir_);
  sqlite3 *db = openKeyed("main.db", "vacuum passphrase");
  ASSERT_EQ(exec(db, "CREATE TABLE x(v); INSERT INTO x VALUES('vacuumed')"), "");
  for (const UriCase &c : kUriCases) {
    SCOPED_TRACE(c.uri);
    std::string uri = c.uri;
    if (uri.find('@') != std::string::npos) uri.replace(uri.find('@'), 1, dir_);
    std::string err = exec(db, "VACUUM INTO " + sqlq(uri));
    EXPECT_EQ(vzVfsIsArmed(), 0);
    if (!c.err.empty()) {
      EXPECT_EQ(err, c.err);
      EXPECT_FALSE(std::filesystem::exists(path(c.file)));
    } else if (!c.file.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(decodedQuery(this, path(c.file), "vacuum passphrase", "SELECT v FROM x"),
                "vacuumed");
      std::filesystem::remove(path(c.file));
    }
  }
  for (const auto &e : std::filesystem::directory_iterator(dir_)) {
    std::string n = e.path().filename().string();
    EXPECT_TRUE(n == "main.db" || n.rfind(".plain") == n.size() - 6) << n;
  }
}

TEST_F(VerivoziAttach, AnotherVfsWithoutAKeyAttachesUnkeyed) {
  sqlite3 *db = open("main.db");
  // Another VFS without a key: attached unkeyed, and nothing is left armed for later opens.
  std::string plainUri = "file:" + path("other.db") + "?vfs=unix";
  ASSERT_EQ(exec(db, "ATTACH " + sqlq(plainUri) + " AS o"), "");
  EXPECT_EQ(vzVfsIsArmed(), 0);
  EXPECT_EQ(verivozi3_is_keyed(db, "o"), 0);
  sqlite3 *raw = nullptr;  // opened on the engine directly: gets none of the library's defaults
  ASSERT_EQ(sqlite3_open(path("raw.db").c_str(), &raw), SQLITE_OK);
  open_.push_back(raw);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE x(v)", 0, 0, 0), SQLITE_OK);
  Bytes file;
  ASSERT_TRUE(readFile(path("raw.db"), &file));
  EXPECT_EQ(file[20], 0);
}

TEST_F(VerivoziAttach, NoKeyGoesToAFileInASharedCache) {
  const std::string kErr = "an encrypted database cannot use a shared cache";
  const int kRwc = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
  auto openWith = [&](const std::string &name, int flags) {
    sqlite3 *db = nullptr;
    EXPECT_EQ(verivozi3_open_v2(name.c_str(), &db, flags, nullptr), SQLITE_OK);
    open_.push_back(db);
    return db;
  };
  // Another connection holds s.db unkeyed in a shared cache.
  std::string s = path("s.db");
  sqlite3 *holder = openWith("file:" + s + "?cache=shared", kRwc);
  ASSERT_EQ(exec(holder, "CREATE TABLE x(v)"), "");
  sqlite3 *db = open("main.db");
  EXPECT_EQ(exec(db, "ATTACH " + sqlq("file:" + s + "?cache=shared") + " AS s KEY 'shared key!'"),
            kErr);
  EXPECT_EQ(exec(db, "VACUUM INTO " + sqlq("file:" + path("v.db") + "?cache=shared")), "");
  EXPECT_EQ(names(db), "main");
  // A connection that opens its files with a shared cache: an ATTACH inherits it, unless the
  // URI asks for a private one.
  sqlite3 *sharing = openWith(path("sharing.db"), kRwc | SQLITE_OPEN_SHAREDCACHE);
  EXPECT_EQ(exec(sharing, "ATTACH " + sqlq(s) + " AS s KEY 'shared key!'"), kErr);
  EXPECT_EQ(exec(sharing, "ATTACH " + sqlq("file:" + path("p.db") + "?cache=private") +
                              " AS p KEY 'private key!'"),
            "");
  EXPECT_EQ(verivozi3_is_keyed(sharing, "p"), 1);
  EXPECT_EQ(names(sharing), "main,p");
  EXPECT_EQ(exec(sharing, "ATTACH " + sqlq(path("n.db")) + " AS n"), "");  // no key: as asked

  // The other way: a keyed main in a shared cache would let a connection without a passphrase
  // join it, whether it joins before or after the key.
  for (const std::string &name : {"file:" + path("k1.db") + "?cache=shared", path("k2.db")}) {
    SCOPED_TRACE(name);
    sqlite3 *k = openWith(name, kRwc | SQLITE_OPEN_SHAREDCACHE);
    char *msg = nullptr;
    EXPECT_EQ(verivozi3_passphrase(k, "shared passphrase", 0, &msg), SQLITE_ERROR);
    EXPECT_EQ(std::string(msg ? msg : ""), kErr + "\n");
    sqlite3_free(msg);
    EXPECT_EQ(verivozi3_is_keyed(k, "main"), 0);
  }
  // A keyed main in a private cache: a connection joining "shared" gets a cache of its own
  // and reads no row without the passphrase.
  sqlite3 *k = openKeyed("k3.db", "private passphrase");
  ASSERT_EQ(exec(k, "CREATE TABLE x(v); INSERT INTO x VALUES('secret row')"), "");
  sqlite3 *joiner = openWith("file:" + path("k3.db") + "?cache=shared", kRwc);
  EXPECT_EQ(query(joiner, "SELECT v FROM x"), "<error: file is not a database>");
  EXPECT_EQ(query(k, "SELECT v FROM x"), "secret row");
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

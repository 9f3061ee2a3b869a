// A first transaction larger than the page cache on a new keyed database: the engine writes
// pages of the new file before its page 1, and every one of them must land encrypted and
// read back. Also a copy into a new keyed database that outgrows the destination's cache.
#include <algorithm>
#include <string>

#include "verivozi/vz_test_util.h"

namespace vztest {
namespace {

const char kPass[] = "bulk import passphrase";
const char kMarker[] = "BULK-MARKER-51c2";

bool contains(const Bytes &hay, const std::string &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

std::string digest(sqlite3 *db) {
  return query(db, "PRAGMA integrity_check") + "/" +
         query(db, "SELECT count(*) || ':' || sum(length(v)) || ':' || max(v) FROM t");
}

// The file decodes with the independent decoder, every code matches, and the plain image
// gives `expect` in the plain engine.
void expectDecodes(VzTest *t, const std::string &file, const std::string &expect) {
  Bytes enc, plain;
  ASSERT_TRUE(readFile(file, &enc));
  EXPECT_FALSE(contains(enc, kMarker));
  DecodeReport rep;
  std::string err;
  ASSERT_TRUE(decodeImage(enc, kPass, &plain, &rep, &err)) << err;
  EXPECT_TRUE(rep.badMacPages.empty()) << rep.badMacPages.size() << " pages";
  ASSERT_TRUE(writeFile(file + ".plain", plain));
  sqlite3 *p = t->openPlain(file + ".plain");
  EXPECT_EQ(digest(p), expect);
  t->close(p);
}

using VerivoziBulk = VzTest;

TEST_F(VerivoziBulk, FirstTransactionLargerThanTheCacheCommitsEncrypted) {
  struct Case {
    int pageSize;
    int cacheSize;       // PRAGMA cache_size (negative: KiB)
    int encOp;           // 0 open mode, 1 create mode
    bool pageSizeFirst;  // page size set before the key is applied
  } cases[] = {
      {1024, 10, 0, false},    {1024, -2000, 0, false}, {1024, 50, 1, false}, {4096, 10, 0, true},
      {4096, -2000, 0, false}, {4096, 20, 1, true},     {8192, 16, 0, true},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE("page size " + std::to_string(c.pageSize) + ", cache " +
                 std::to_string(c.cacheSize) + ", enc_op " + std::to_string(c.encOp));
    std::string name = "bulk" + std::to_string(i++) + ".db";
    sqlite3 *db = open(name);
    std::string ps = "PRAGMA page_size=" + std::to_string(c.pageSize);
    if (c.pageSizeFirst) {
      ASSERT_EQ(exec(db, ps), "");
    }
    ASSERT_EQ(verivozi3_passphrase(db, kPass, c.encOp, nullptr), 0);
    if (!c.pageSizeFirst) {
      ASSERT_EQ(exec(db, ps), "");
    }
    ASSERT_EQ(exec(db, "PRAGMA cache_size=" + std::to_string(c.cacheSize)), "");
    // About 3 MB of rows in the database's first transaction.
    ASSERT_EQ(exec(db, "BEGIN; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"), "");
    ASSERT_EQ(fill(db, 10000, kMarker), "");
    ASSERT_EQ(exec(db, "COMMIT"), "");
    std::string expect = digest(db);
    EXPECT_EQ(expect.substr(0, 9), "ok/10000:");
    close(db);
    db = openKeyed(name, kPass);
    EXPECT_EQ(digest(db), expect);
    EXPECT_EQ(query(db, "PRAGMA page_size"), std::to_string(c.pageSize));
    close(db);
    expectDecodes(this, path(name), expect);
  }
}

TEST_F(VerivoziBulk, FirstTransactionOfANewKeyedAttachment) {
  sqlite3 *db = open("main.db");
  ASSERT_EQ(exec(db, "ATTACH '" + path("a.db") + "' AS a KEY '" + kPass +
                         "'; PRAGMA a.cache_size=10;"
                         "BEGIN; CREATE TABLE a.t(id INTEGER PRIMARY KEY, v TEXT);"),
            "");
  ASSERT_EQ(exec(db,
                 "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<3000) "
                 "INSERT INTO a.t(v) SELECT '" +
                     std::string(kMarker) +
                     "-' || i || '-' || hex(zeroblob(140)) FROM c;"
                     "COMMIT"),
            "");
  ASSERT_EQ(exec(db, "DETACH a"), "");
  sqlite3 *a = openKeyed("a.db", kPass);
  std::string expect = digest(a);
  EXPECT_EQ(expect.substr(0, 8), "ok/3000:");
  close(a);
  expectDecodes(this, path("a.db"), expect);
}

TEST_F(VerivoziBulk, AFirstTransactionThatRollsBackLeavesAnEmptyKeyedDatabase) {
  sqlite3 *db = openKeyed("r.db", kPass);
  ASSERT_EQ(exec(db, "PRAGMA cache_size=10; BEGIN; CREATE TABLE t(id INTEGER PRIMARY KEY, v);"),
            "");
  ASSERT_EQ(fill(db, 2000, kMarker), "");
  ASSERT_EQ(exec(db, "ROLLBACK"), "");
  EXPECT_EQ(query(db, "SELECT count(*) FROM sqlite_schema"), "0");
  // The same connection then takes the import.
  ASSERT_EQ(exec(db, "BEGIN; CREATE TABLE t(id INTEGER PRIMARY KEY, v);"), "");
  ASSERT_EQ(fill(db, 2000, kMarker), "");
  ASSERT_EQ(exec(db, "COMMIT"), "");
  std::string expect = digest(db);
  close(db);
  expectDecodes(this, path("r.db"), expect);
}

TEST_F(VerivoziBulk, CopyIntoANewKeyedDatabaseLargerThanItsCache) {
  sqlite3 *src = open("src.db");
  ASSERT_EQ(fill(src, 6000, kMarker), "");
  std::string expect = digest(src);
  for (int encOp : {0, 1}) {
    SCOPED_TRACE(encOp);
    std::string name = "dst" + std::to_string(encOp) + ".db";
    sqlite3 *dst = openKeyed(name, kPass, encOp);
    ASSERT_EQ(exec(dst, "PRAGMA cache_size=10"), "");
    sqlite3_backup *b = verivozi3_backup_init(dst, "main", src, "main");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(b), SQLITE_OK) << sqlite3_errmsg(dst);
    EXPECT_EQ(digest(dst), expect);
    close(dst);
    dst = openKeyed(name, kPass);
    EXPECT_EQ(digest(dst), expect);
    close(dst);
    expectDecodes(this, path(name), expect);
  }
}

}  // namespace
}  // namespace vztest

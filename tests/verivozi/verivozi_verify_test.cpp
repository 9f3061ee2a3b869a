// The authentication check of pages read from keyed files: damaged, zeroed and cut pages fail
// the read that touches them with SQLITE_CORRUPT and are named; the pragma that turns the
// check off; the mode of new keyed files and their journals.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "verivozi/vz_test_util.h"

namespace vztest {
namespace {

const char kPass[] = "correct horse battery";

using VerivoziVerify = VzTest;

const char kDigest[] =
    "SELECT (SELECT count(*) || ':' || sum(length(v)) FROM t) || '/' ||"
    " (SELECT sum(length(hex(x))) FROM b)";

// A keyed database with a table of small rows (leaf pages) and one blob that spans overflow
// pages, written last so that the file's last page is an overflow page of it.
struct Layout {
  unsigned leaf = 0, overflow = 0, last = 0;
  std::string digest;
};

Layout makeDatabase(VzTest *t, const std::string &name) {
  Layout l;
  sqlite3 *db = t->openKeyed(name, kPass);
  EXPECT_EQ(fill(db, 300), "");
  EXPECT_EQ(exec(db, "CREATE TABLE b(x); INSERT INTO b VALUES(randomblob(30000));"), "");
  l.leaf = (unsigned)atoi(
      query(db, "SELECT max(pageno) FROM dbstat WHERE name='t' AND pagetype='leaf'").c_str());
  l.overflow = (unsigned)atoi(
      query(db, "SELECT min(pageno) FROM dbstat WHERE name='b' AND pagetype='overflow'").c_str());
  l.last = (unsigned)atoi(query(db, "PRAGMA page_count").c_str());
  EXPECT_EQ(query(db, "SELECT pagetype FROM dbstat WHERE pageno=" + std::to_string(l.last)),
            "overflow");
  l.digest = query(db, kDigest);
  t->close(db);
  return l;
}

// The engine's result code and the page the check named, for sql on db.
struct Outcome {
  int rc;
  unsigned page;
  std::string schema;
};
Outcome run(sqlite3 *db, const std::string &sql) {
  Outcome o{SQLITE_OK, 0, ""};
  char *err = nullptr;
  o.rc = verivozi3_exec(db, sql.c_str(), nullptr, nullptr, &err) & 0xff;
  sqlite3_free(err);
  const char *schema = nullptr;
  o.page = verivozi3_failed_page(db, &schema);
  o.schema = schema ? schema : "";
  return o;
}

TEST_F(VerivoziVerify, DamagedZeroedAndCutPagesFailTheReadAndAreNamed) {
  struct Case {
    const char *what;
    std::function<unsigned(const Layout &, Bytes &)> damage;  // returns the page it damaged
    bool contentKept;  // only the stored code changed: with the check off, the rows are as before
  };
  auto flip = [](Bytes &f, unsigned pgno, size_t off, size_t n) {
    for (size_t i = 0; i < n; i++) f[(pgno - 1) * 1024u + off + i] ^= 0x5a;
  };
  const std::vector<Case> cases = {
      {"10 bytes of an overflow page",
       [&](const Layout &l, Bytes &f) { return flip(f, l.overflow, 500, 10), l.overflow; }, false},
      {"10 bytes of a leaf page",
       [&](const Layout &l, Bytes &f) { return flip(f, l.leaf, 900, 10), l.leaf; }, false},
      {"one byte of a leaf page's code",
       [&](const Layout &l, Bytes &f) { return flip(f, l.leaf, 1019, 1), l.leaf; }, true},
      {"one byte of page 1's encrypted header",
       [&](const Layout &, Bytes &f) { return flip(f, 1, 60, 1), 1u; }, false},
      {"a zeroed page",
       [&](const Layout &l, Bytes &f) {
         std::fill(f.begin() + (l.leaf - 1) * 1024, f.begin() + l.leaf * 1024, 0);
         return l.leaf;
       },
       false},
      {"the file cut inside its last page",
       [&](const Layout &l, Bytes &f) { return f.resize(f.size() - 300), l.last; }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Layout l = makeDatabase(this, "d.db");
    Bytes file;
    ASSERT_TRUE(readFile(path("d.db"), &file));
    unsigned pgno = c.damage(l, file);
    ASSERT_TRUE(writeFile(path("d.db"), file));

    sqlite3 *db = openKeyed("d.db", kPass);
    Outcome o = run(db, kDigest);
    EXPECT_EQ(o.rc, SQLITE_CORRUPT);
    EXPECT_EQ(o.page, pgno);
    EXPECT_EQ(o.schema, "main");
    // A transaction that reads the damaged page cannot commit what it read.
    EXPECT_EQ(run(db, "BEGIN; UPDATE t SET v = v || 'x'; UPDATE b SET x = x || x'00'; COMMIT").rc,
              SQLITE_CORRUPT);
    close(db);
    Bytes after;
    ASSERT_TRUE(readFile(path("d.db"), &after));
    EXPECT_TRUE(after == file);

    // With the check off the file reads as it is.
    db = openKeyed("d.db", kPass);
    EXPECT_EQ(query(db, "PRAGMA verivozi_verify=OFF"), "0");
    std::string r = query(db, kDigest);
    if (c.contentKept) {
      EXPECT_EQ(r, l.digest);
    }
    EXPECT_EQ(verivozi3_failed_page(db, nullptr), 0u);
    close(db);
    unlink(path("d.db").c_str());
  }
}

TEST_F(VerivoziVerify, CleanFilesReadAsBeforeAndTheFailedPageIsForgotten) {
  Layout l = makeDatabase(this, "c.db");
  sqlite3 *db = openKeyed("c.db", kPass);
  EXPECT_EQ(query(db, kDigest), l.digest);
  EXPECT_EQ(verivozi3_failed_page(db, nullptr), 0u);
  close(db);
  // A wrong passphrase: page 1 is the first page read, and it fails.
  db = openKeyed("c.db", "another passphrase");
  Outcome o = run(db, kDigest);
  EXPECT_EQ(o.rc, SQLITE_CORRUPT);
  EXPECT_EQ(o.page, 1u);
  // The right key again on the same connection: reads pass and the page is no longer named.
  ASSERT_EQ(verivozi3_passphrase(db, kPass, 0, nullptr), 0);
  EXPECT_EQ(query(db, kDigest), l.digest);
  EXPECT_EQ(verivozi3_failed_page(db, nullptr), 0u);

  // Page 1 changed under the open connection, in the bytes every transaction reads first
  // (the change counter and what follows it): the next transaction fails at page 1.
  Bytes file;
  ASSERT_TRUE(readFile(path("c.db"), &file));
  file[30] ^= 1;
  ASSERT_TRUE(writeFile(path("c.db"), file));
  o = run(db, kDigest);
  EXPECT_EQ(o.rc, SQLITE_CORRUPT);
  EXPECT_EQ(o.page, 1u);
}

TEST_F(VerivoziVerify, PragmaTurnsTheCheckOffPerDatabase) {
  struct Case {
    const char *value;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"", "1"},
      {"=OFF", "0"},
      {"=on", "1"},
      {"=0", "0"},
      {"=TRUE", "1"},
      {"=no", "0"},
      {"=yes", "1"},
      {"(false)", "0"},
      {"", "0"},  // without a value: the setting, unchanged
      {"=maybe", "<error: PRAGMA verivozi_verify takes ON or OFF>"},
  };
  sqlite3 *db = openKeyed("m.db", kPass);
  for (const Case &c : cases) {
    EXPECT_EQ(query(db, std::string("PRAGMA verivozi_verify") + c.value), c.result) << c.value;
  }

  // Per database: an attachment keeps its own setting, and an attachment whose codes cannot be
  // trusted is read with the URI parameter, since the ATTACH itself reads its schema.
  Layout l = makeDatabase(this, "a.db");
  Bytes file;
  ASSERT_TRUE(readFile(path("a.db"), &file));
  file[(l.leaf - 1) * 1024 + 1020] ^= 1;  // only the code
  ASSERT_TRUE(writeFile(path("a.db"), file));
  ASSERT_EQ(exec(db, "ATTACH '" + path("a.db") + "' AS a KEY '" + kPass + "'"), "");
  EXPECT_EQ(query(db, "PRAGMA a.verivozi_verify"), "1");
  EXPECT_EQ(query(db, "PRAGMA main.verivozi_verify=ON"), "1");
  EXPECT_EQ(run(db, "SELECT count(*) FROM a.t").page, l.leaf);
  EXPECT_EQ(exec(db, "DETACH a"), "");
  ASSERT_EQ(
      exec(db, "ATTACH 'file:" + path("a.db") + "?verivozi_verify=off' AS a KEY '" + kPass + "'"),
      "");
  EXPECT_EQ(query(db, "PRAGMA a.verivozi_verify"), "0");
  EXPECT_EQ(query(db, "SELECT count(*) FROM a.t"), "300");
}

mode_t modeOf(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(VerivoziVerify, NewKeyedFilesAndTheirJournalsAreTheOwnersOnly) {
  mode_t old = umask(022);
  // Keyed main database, and its journal (kept by PERSIST so that it can be looked at).
  sqlite3 *db = openKeyed("k.db", kPass);
  ASSERT_EQ(exec(db, "PRAGMA journal_mode=PERSIST"), "");
  ASSERT_EQ(fill(db, 20), "");
  EXPECT_EQ(modeOf(path("k.db")), 0600u);
  EXPECT_EQ(modeOf(path("k.db-journal")), 0600u);
  // A new keyed attachment.
  ASSERT_EQ(exec(db, "ATTACH '" + path("n.db") + "' AS n KEY '" + kPass + "'"), "");
  ASSERT_EQ(exec(db, "CREATE TABLE n.x(a)"), "");
  EXPECT_EQ(modeOf(path("n.db")), 0600u);
  close(db);
  // A plain database keeps the engine's mode, and an existing file's mode is left alone.
  db = open("p.db");
  ASSERT_EQ(fill(db, 5), "");
  close(db);
  EXPECT_EQ(modeOf(path("p.db")), 0644u);
  ASSERT_EQ(chmod(path("k.db").c_str(), 0640), 0);
  db = openKeyed("k.db", kPass);
  ASSERT_EQ(fill(db, 5), "");
  close(db);
  EXPECT_EQ(modeOf(path("k.db")), 0640u);
  umask(old);
}

}  // namespace
}  // namespace vztest

// The integrity check of a keyed database: every page's code under the key, page 1 telling a
// wrong passphrase from damage, the engine's own check, hot journals, attachments, and the
// access layer's checkIntegrity.
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "qkcore/DB/sqlite/SQLiteConnection.h"
#include "qkcore/cf_helpers/fun_helpers.h"
#include "verivozi/vz_test_util.h"

namespace vztest {
namespace {

const char kPass[] = "correct horse battery";

struct Found {
  std::vector<VerIvoziCheckItem> items;  // zText not kept
  std::vector<std::string> texts;
  std::set<unsigned> pages() const {
    std::set<unsigned> s;
    for (const auto &i : items)
      if (i.eKind == VERIVOZI_CHECK_PAGE) s.insert(i.pgno);
    return s;
  }
  int count(int kind) const {
    int n = 0;
    for (const auto &i : items) n += i.eKind == kind;
    return n;
  }
};

int collect(void *ctx, const VerIvoziCheckItem *item) {
  Found *f = static_cast<Found *>(ctx);
  f->items.push_back(*item);
  f->texts.push_back(item->zText);
  return 0;
}

class VerivoziIntegrity : public VzTest {
 protected:
  // A keyed database of about 400 pages.
  void make(const std::string &name, const char *pass = kPass) {
    sqlite3 *db = openKeyed(name, pass);
    ASSERT_EQ(fill(db, 1200), "");
    ASSERT_GT(atoi(query(db, "PRAGMA page_count").c_str()), 300);
    close(db);
  }
  int check(sqlite3 *db, const char *schema, Found *f) {
    return verivozi3_integrity_check(db, schema, collect, f);
  }
};

void flip(Bytes &f, unsigned pgno, size_t off) { f[(pgno - 1) * 1024u + off] ^= 0x01; }

TEST_F(VerivoziIntegrity, EachPageWhoseCodeDiffersIsNamedAndAKeyThatDoesNotFitIsSaidOnce) {
  struct Case {
    const char *what;
    std::function<void(Bytes &)> damage;
    int rc;
    std::set<unsigned> pages;
    bool keyItem;
  };
  const std::vector<Case> cases = {
      {"a clean file", [](Bytes &) {}, SQLITE_OK, {}, false},
      {"one byte of page 7's code", [](Bytes &f) { flip(f, 7, 1016); }, SQLITE_CORRUPT, {7}, false},
      {"one byte of page 300's encrypted region",
       [](Bytes &f) { flip(f, 300, 400); },
       SQLITE_CORRUPT,
       {300},
       false},
      {"two pages",
       [](Bytes &f) { flip(f, 2, 0), flip(f, 299, 1023); },
       SQLITE_CORRUPT,
       {2, 299},
       false},
      {"page 1's encrypted region only",
       [](Bytes &f) { flip(f, 1, 200); },
       SQLITE_CORRUPT,
       {1},
       false},
      {"one byte of page 1's salt", [](Bytes &f) { flip(f, 1, 3); }, SQLITE_NOTADB, {}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    make("i.db");
    Bytes file;
    ASSERT_TRUE(readFile(path("i.db"), &file));
    c.damage(file);
    ASSERT_TRUE(writeFile(path("i.db"), file));

    sqlite3 *db = openKeyed("i.db", kPass);
    Found f;
    EXPECT_EQ(check(db, nullptr, &f), c.rc);
    EXPECT_EQ(f.pages(), c.pages);
    EXPECT_EQ(f.count(VERIVOZI_CHECK_KEY), c.keyItem ? 1 : 0);
    if (c.keyItem) {
      EXPECT_EQ(f.texts[0], "wrong passphrase or not this database's key");
    }
    for (const auto &i : f.items) EXPECT_EQ(i.bPageOne, i.pgno == 1 ? 1 : 0);
    // Only a changed code: the rows are intact, so the engine's check finds nothing.
    if (c.pages == std::set<unsigned>{7}) {
      EXPECT_EQ(f.count(VERIVOZI_CHECK_ENGINE), 0);
    }
    // The check changed nothing, and the pages it read with their check off did not stay in
    // the cache: a damaged page still fails the next read.
    Bytes after;
    ASSERT_TRUE(readFile(path("i.db"), &after));
    EXPECT_TRUE(after == file);
    if (!c.pages.empty()) {
      EXPECT_NE(query(db, "SELECT count(*), sum(length(v)) FROM t").rfind("<error", 0),
                std::string::npos);
    } else if (!c.keyItem) {
      EXPECT_EQ(query(db, "SELECT count(*) FROM t"), "1200");
    }
    close(db);
    unlink(path("i.db").c_str());
  }
}

TEST_F(VerivoziIntegrity, AWrongPassphraseIsToldFromDamageAndTouchesNothing) {
  make("w.db");
  Bytes before;
  ASSERT_TRUE(readFile(path("w.db"), &before));
  sqlite3 *db = openKeyed("w.db", "not the passphrase");
  Found f;
  EXPECT_EQ(check(db, "main", &f), SQLITE_NOTADB);
  ASSERT_EQ(f.items.size(), 1u);
  EXPECT_EQ(f.items[0].eKind, VERIVOZI_CHECK_KEY);
  EXPECT_EQ(f.items[0].pgno, 0u);
  close(db);
  Bytes after;
  ASSERT_TRUE(readFile(path("w.db"), &after));
  EXPECT_TRUE(after == before);
}

// A copy of a database and its journal taken while a transaction had written to the file: the
// copy has a hot journal.
void makeHotJournal(VzTest *t, const std::string &name) {
  sqlite3 *db = t->openKeyed("src.db", kPass);
  ASSERT_EQ(fill(db, 1200), "");
  ASSERT_EQ(exec(db, "PRAGMA cache_size=10; BEGIN; UPDATE t SET v = upper(v) || 'changed';"), "");
  Bytes file, journal;
  ASSERT_TRUE(readFile(t->path("src.db"), &file));
  ASSERT_TRUE(readFile(t->path("src.db-journal"), &journal));
  ASSERT_GT(journal.size(), 10000u);
  ASSERT_TRUE(writeFile(t->path(name), file));
  ASSERT_TRUE(writeFile(t->path(name + "-journal"), journal));
  ASSERT_EQ(exec(db, "ROLLBACK"), "");
  t->close(db);
}

TEST_F(VerivoziIntegrity, AHotJournalIsRolledBackOnlyUnderAKeyThatFits) {
  makeHotJournal(this, "h.db");
  Bytes file, journal;
  ASSERT_TRUE(readFile(path("h.db"), &file));
  ASSERT_TRUE(readFile(path("h.db-journal"), &journal));
  // Under a wrong passphrase neither file is touched.
  sqlite3 *db = openKeyed("h.db", "not the passphrase");
  Found wrong;
  EXPECT_EQ(check(db, nullptr, &wrong), SQLITE_NOTADB);
  close(db);
  Bytes f2, j2;
  ASSERT_TRUE(readFile(path("h.db"), &f2));
  ASSERT_TRUE(readFile(path("h.db-journal"), &j2));
  EXPECT_TRUE(f2 == file);
  EXPECT_TRUE(j2 == journal);
  // Under the right one the engine rolls the journal back and everything passes.
  db = openKeyed("h.db", kPass);
  Found f;
  EXPECT_EQ(check(db, nullptr, &f), SQLITE_OK) << (f.texts.empty() ? "" : f.texts[0]);
  EXPECT_EQ(query(db, "SELECT count(*) FROM t WHERE v LIKE '%changed'"), "0");
}

TEST_F(VerivoziIntegrity, AKeyedAttachmentIsCheckedByItsSchemaName) {
  make("aux.db");
  Bytes file;
  ASSERT_TRUE(readFile(path("aux.db"), &file));
  flip(file, 7, 1016);
  ASSERT_TRUE(writeFile(path("aux.db"), file));
  sqlite3 *db = open("main.db");  // a plain main database
  ASSERT_EQ(fill(db, 10), "");
  ASSERT_EQ(exec(db, "ATTACH '" + path("aux.db") + "' AS aux KEY '" + kPass + "'"), "");
  Found m, a;
  EXPECT_EQ(check(db, "main", &m), SQLITE_OK);
  EXPECT_EQ(check(db, "aux", &a), SQLITE_CORRUPT);
  EXPECT_EQ(a.pages(), std::set<unsigned>{7});
  // Inside a transaction of the caller the check runs in it.
  ASSERT_EQ(exec(db, "BEGIN; SELECT count(*) FROM main.t"), "");
  Found in;
  EXPECT_EQ(check(db, "aux", &in), SQLITE_CORRUPT);
  EXPECT_EQ(in.pages(), std::set<unsigned>{7});
  EXPECT_EQ(exec(db, "COMMIT"), "");

  Found none;
  EXPECT_EQ(check(db, "nosuch", &none), SQLITE_ERROR);
  EXPECT_STREQ(sqlite3_errmsg(db), "no such database: nosuch");
  EXPECT_TRUE(none.items.empty());
  // A callback that stops the check.
  EXPECT_EQ(verivozi3_integrity_check(
                db, "aux", [](void *, const VerIvoziCheckItem *) { return 1; }, nullptr),
            SQLITE_ABORT);
  EXPECT_EQ(verivozi3_integrity_check(nullptr, "main", nullptr, nullptr), SQLITE_MISUSE);
}

TEST_F(VerivoziIntegrity, TheConnectionReturnsTheList) {
  make("c.db");
  using brisolt_db::IntegrityProblem;
  {
    brisolt_db::SQLiteConnection c(copyStr(path("c.db").c_str()), copyStr(kPass));
    EXPECT_TRUE(c.checkIntegrity().empty());
  }
  Bytes file;
  ASSERT_TRUE(readFile(path("c.db"), &file));
  flip(file, 9, 1020);
  ASSERT_TRUE(writeFile(path("c.db"), file));
  brisolt_db::SQLiteConnection c(copyStr(path("c.db").c_str()), copyStr(kPass));
  std::vector<IntegrityProblem> found = c.checkIntegrity("main");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, IntegrityProblem::kDamagedPage);
  EXPECT_EQ(found[0].page, 9u);
  EXPECT_FALSE(found[0].pageOne);
  EXPECT_EQ(found[0].text, "page 9: its stored authentication code differs");
  // A read of the damaged page names it in the layer's exception.
  try {
    c.executeInt32("SELECT sum(length(v)) FROM t");
    ADD_FAILURE() << "the damaged page was read";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("page 9 of main failed its authentication check"),
              std::string::npos)
        << e.what();
  }
  EXPECT_THROW(c.checkIntegrity("nosuch"), std::runtime_error);
  c.close();
  EXPECT_THROW(c.checkIntegrity(), std::runtime_error);

  brisolt_db::SQLiteConnection w(copyStr(path("c.db").c_str()), copyStr("another passphrase"));
  found = w.checkIntegrity();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, IntegrityProblem::kWrongKey);
}

}  // namespace
}  // namespace vztest

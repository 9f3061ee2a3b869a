// connection_test.cpp: connections on real plain files: opening, closing,
// the formatting conveniences, change counts, row ids and the lifecycle of
// the connection's one record set.
#include <sqlite3.h>

#include <memory>
#include <stdexcept>

#include "db_test_util.h"
#include "qkcore/DB/sqlite/SQLiteConnection.h"

using brisolt_db::DBAbstractRecordSet;
using brisolt_db::SQLiteConnection;
using dbtest::runtimeErrorOf;

namespace {

// Fixture whose tests start from a new plain database file holding an empty table t. The
// connection is a member here while the folder belongs to the base class, so the connection is
// destroyed first, before the folder object that holds its file.
class ConnectionTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    path = dir.file("plain.db");
    db.reset(dbtest::openPlain(path));
    db->executeNonQuery("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB)");
  }
  std::string path;
  std::unique_ptr<SQLiteConnection> db;
};

TEST_F(ConnectionTest, SingleValueConveniencesReadFirstColumnOfFirstRow) {
  db->executeNonQuery("INSERT INTO t VALUES(7, 'seven', 7.5, x'00ff00')");
  db->executeNonQuery("INSERT INTO t VALUES(8, 'eight', 8.5, x'01')");
  EXPECT_EQ(7, db->executeInt32("SELECT id, name FROM t ORDER BY id"));
  // 2 to the 40th is 1099511627776, too large for 32 bits, so a value cut down on its way in or
  // out would show. The cast gives the variadic call the exact type that %lld reads.
  EXPECT_EQ(int64_t{1} << 40, db->executeInt64("SELECT %lld", (long long)(int64_t{1} << 40)));
  EXPECT_DOUBLE_EQ(8.5, db->executeDouble("SELECT score FROM t WHERE id = %d", 8));
  EXPECT_EQ("seven", db->executeString("SELECT name FROM t ORDER BY id"));
  // The expected string needs its length of 3: the blob starts with a zero byte, and a plain C
  // string would end there and compare as empty.
  EXPECT_EQ(std::string("\0\xff\0", 3), db->executeBlob("SELECT data FROM t WHERE id = 7"));
  // Each convenience closed the record set, so the handle closes cleanly.
  EXPECT_NO_THROW(db->close());
}

// A query without rows is not an error here, so a caller cannot tell a missing row from a stored 0
// or empty text. The final close shows that this path also leaves no statement open.
TEST_F(ConnectionTest, SingleValueConveniencesWithoutRowsGiveZeroOrEmpty) {
  const char *none = "SELECT name FROM t WHERE id = 99";
  EXPECT_EQ(0, db->executeInt32(none));
  EXPECT_EQ(0, db->executeInt64(none));
  EXPECT_EQ(0.0, db->executeDouble(none));
  EXPECT_EQ("", db->executeString(none));
  EXPECT_EQ("", db->executeBlob(none));
  EXPECT_NO_THROW(db->close());
}

TEST_F(ConnectionTest, QuotingConversionsKeepUserTextOutOfTheSql) {
  const char *hostile = "it's'); DROP TABLE t; --";
  // %Q writes the surrounding quotes itself, while %q just doubles the inner ones and needs quotes
  // in the format. Unescaped, the quote in "it's" would end the literal and the rest would be read
  // as SQL.
  db->executeNonQuery("INSERT INTO t(id, name) VALUES(1, %Q)", hostile);
  db->executeNonQuery("INSERT INTO t(id, name) VALUES(2, '%q')", hostile);
  EXPECT_EQ(hostile, db->executeString("SELECT name FROM t WHERE id = 1"));
  EXPECT_EQ(hostile, db->executeString("SELECT name FROM t WHERE id = 2"));
  // %Q of a quote: between quotes, the inner quote doubled; of null: NULL.
  EXPECT_EQ("'it''s'", db->executeString("SELECT quote(%Q)", "it's"));
  EXPECT_EQ("null", db->executeString("SELECT typeof(%Q)", (const char *)nullptr));
  EXPECT_EQ(2, db->executeInt32("SELECT count(*) FROM t"));
}

TEST_F(ConnectionTest, OnlyTheFirstOfTwoStatementsRuns) {
  // The engine compiles one statement per preparation and leaves the text behind the first
  // semicolon unread. The count of 1 with a highest id of 1 shows that the first insert ran and
  // the second did not.
  db->executeNonQuery("INSERT INTO t(id) VALUES(1); INSERT INTO t(id) VALUES(2)");
  EXPECT_EQ(1, db->executeInt32("SELECT count(*) FROM t"));
  EXPECT_EQ(1, db->executeInt32("SELECT max(id) FROM t"));
}

TEST_F(ConnectionTest, ChangeCountsAndRowIds) {
  db->executeNonQuery("INSERT INTO t(id, name) VALUES(42, 'a')");
  EXPECT_EQ(42, db->insertRow());
  EXPECT_EQ(1, db->isChanges());
  db->executeNonQuery("INSERT INTO t(name) VALUES('b')");
  // An omitted INTEGER PRIMARY KEY gets the largest existing id plus one, here 42 + 1 = 43.
  EXPECT_EQ(43, db->insertRow());
  db->executeNonQuery("UPDATE t SET score = 1");
  EXPECT_EQ(2, db->isChanges());
  db->executeNonQuery("UPDATE t SET score = 2 WHERE id = 1000");  // matches nothing
  // An update that matches nothing still sets the count, to 0; the 2 of the previous update does
  // not linger.
  EXPECT_EQ(0, db->isChanges());
}

TEST_F(ConnectionTest, PreparationErrorsCarryTheEngineText) {
  EXPECT_EQ("Error execute query: no such table: nope",
            runtimeErrorOf([&] { db->executeInt32("SELECT * FROM nope"); }));
  EXPECT_EQ("Error execute query: near \"SELEC\": syntax error",
            runtimeErrorOf([&] { db->executeQuery("SELEC 1"); }));
  // Both queries failed while being prepared, so no statement came into being and nothing keeps
  // the handle from closing.
  EXPECT_NO_THROW(db->close());
}

TEST_F(ConnectionTest, ClosedConnection) {
  db->close();
  EXPECT_FALSE(db->isConnected());
  EXPECT_NO_THROW(db->close());  // a second close does nothing
  EXPECT_EQ("Error get changes: Connection is closed", runtimeErrorOf([&] { db->isChanges(); }));
  EXPECT_EQ("Error insert row with primary key: Connection is closed",
            runtimeErrorOf([&] { db->insertRow(); }));
  EXPECT_EQ("Error execute query: Connection is closed",
            runtimeErrorOf([&] { db->executeInt32("SELECT 1"); }));
  // connect() opens it again.
  db->connect(path.c_str());
  // The table made in SetUp is found again because it lives in the file, not in the handle that
  // was closed.
  EXPECT_EQ(0, db->executeInt32("SELECT count(*) FROM t"));
}

TEST_F(ConnectionTest, CloseWithUnfinalizedStatementFailsAndStaysConnected) {
  db->executeNonQuery("INSERT INTO t(id) VALUES(1)");
  // rs refers to the connection's own record set, which holds the statement from here until
  // rs.close(). While that statement exists the engine refuses to close, and the connection keeps
  // its handle so that the caller can finish reading and try again.
  DBAbstractRecordSet &rs = db->executeQuery("SELECT id FROM t");
  ASSERT_TRUE(rs.next());
  EXPECT_EQ(
      "Error close connection: unable to close due to unfinalized statements or unfinished "
      "backups",
      runtimeErrorOf([&] { db->close(); }));
  EXPECT_TRUE(db->isConnected());
  EXPECT_EQ(1, rs.getInt32(0));  // the statement is still usable
  rs.close();
  EXPECT_NO_THROW(db->close());
  EXPECT_FALSE(db->isConnected());
}

TEST_F(ConnectionTest, NextQueryFinalizesTheStatementStillHeld) {
  db->executeNonQuery("INSERT INTO t(id) VALUES(1)");
  db->executeNonQuery("INSERT INTO t(id) VALUES(2)");
  DBAbstractRecordSet &rs = db->executeQuery("SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(rs.next());
  // Not closed by the caller: the next query finalizes it instead of leaking it.
  EXPECT_EQ(2, db->executeInt32("SELECT count(*) FROM t"));
  // rs still names the connection's one record set, which executeInt32 has meanwhile reused and
  // closed. Stepping it therefore throws instead of continuing with the old rows.
  EXPECT_EQ("Record set error: Recordset is closed", runtimeErrorOf([&] { rs.next(); }));
  EXPECT_NO_THROW(db->close());
}

TEST_F(ConnectionTest, FailedStepInConvenienceLeavesStatementUntilNextQuery) {
  // The argument is the smallest 64-bit integer, whose absolute value 9223372036854775808 does not
  // fit. The query prepares well and fails when stepped, which is why the message lacks the "Error
  // execute query" prefix.
  EXPECT_EQ("integer overflow",
            runtimeErrorOf([&] { db->executeInt64("SELECT abs(-9223372036854775807 - 1)"); }));
  // The record set was not closed by the convenience: its statement still
  // keeps the engine from closing. The next query cleans up.
  EXPECT_EQ(0u,
            runtimeErrorOf([&] { db->close(); }).find("Error close connection: unable to close"));
  EXPECT_TRUE(db->isConnected());
  EXPECT_EQ(3, db->executeInt32("SELECT 3"));
  EXPECT_NO_THROW(db->close());
}

// Unlike close(), which throws while a statement is held, the destructor has to get rid of the
// record set's statement as well. A lock left behind would make the insert below fail with
// "database is locked".
TEST_F(ConnectionTest, DestructorWithHeldStatementReleasesTheFile) {
  db->executeNonQuery("INSERT INTO t(id) VALUES(1)");
  DBAbstractRecordSet &rs = db->executeQuery("SELECT id FROM t");
  ASSERT_TRUE(rs.next());  // holds a read lock on the file
  EXPECT_NO_THROW(db.reset());
  // The handle is gone, so another connection can write without waiting.
  std::unique_ptr<SQLiteConnection> other(dbtest::openPlain(path));
  EXPECT_NO_THROW(other->executeNonQuery("INSERT INTO t(id) VALUES(2)"));
  EXPECT_EQ(2, other->executeInt32("SELECT count(*) FROM t"));
}

TEST_F(ConnectionTest, DestructorWithLiveStatementDefersTheCloseToIt) {
  db->executeNonQuery("INSERT INTO t(id) VALUES(1)");
  // This statement belongs to the caller and not to the connection's record set, so destroying the
  // connection does not finalize it. It keeps the engine's handle, and with it the read lock,
  // alive until st goes.
  std::unique_ptr<brisolt_db::DBAbstractStatement> st(db->createStatement("SELECT id FROM t"));
  ASSERT_TRUE(st->executeQuery().next());  // holds a read lock on the file
  EXPECT_NO_THROW(db.reset());
  std::unique_ptr<SQLiteConnection> other(dbtest::openPlain(path));
  EXPECT_EQ("database is locked",
            runtimeErrorOf([&] { other->executeNonQuery("INSERT INTO t(id) VALUES(2)"); }));
  st.reset();  // finalizing the last statement releases the handle
  EXPECT_NO_THROW(other->executeNonQuery("INSERT INTO t(id) VALUES(2)"));
}

TEST_F(ConnectionTest, FormattedIsChangesIsNotImplemented) {
  testing::internal::CaptureStderr();
  const char *thrown = nullptr;
  // The exception is a bare C string, not a std::runtime_error, so runtimeErrorOf would let it
  // through; hence the handler written out here.
  try {
    db->isChanges("UPDATE t SET id = %d", 1);
  } catch (const char *text) {
    thrown = text;
  }
  // The capture ends before the first assertion that can leave the test, so a failure there does
  // not leave stderr redirected.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(nullptr, thrown);
  EXPECT_STREQ("Not implemented", thrown);
  // Just the text up to the line number is compared, so moving code in the source does not break
  // the test.
  EXPECT_EQ(0u, err.find("EXCEPTION: Not implemented. In DB/sqlite/SQLiteConnection, line "))
      << err;
  EXPECT_EQ('\n', err.back());
}

TEST(ConnectionOpen, FailureThrowsAndLeaksNothing) {
  dbtest::TempDir dir;
  // The engine creates a missing file but not a missing folder, so this path cannot be opened.
  std::string bad = dir.file("missing-folder/x.db");
  EXPECT_EQ("Unable to open database",
            runtimeErrorOf([&] { SQLiteConnection c(copyStr(bad.c_str())); }));
  EXPECT_EQ("Unable to open database", runtimeErrorOf([&] {
              // This passphrase has an acceptable length, so the error can come from opening alone
              // and not from the length check.
              SQLiteConnection c(copyStr(bad.c_str()), copyStr("long enough passphrase"));
            }));
  // Opening an existing connection again on the failed path keeps the
  // handle the engine made; close() releases it.
  std::unique_ptr<SQLiteConnection> db(dbtest::openPlain(dir.file("ok.db")));
  EXPECT_EQ("Unable to open database", runtimeErrorOf([&] { db->connect(bad.c_str()); }));
  EXPECT_NO_THROW(db->close());
  EXPECT_FALSE(db->isConnected());
}

// The failure says on what and why, beside the text callers match.
TEST(ConnectionOpen, FailureNamesTheFileAndTheReason) {
  dbtest::TempDir dir;
  std::string bad = dir.file("missing-folder/x.db");
  try {
    SQLiteConnection c(bad);
    ADD_FAILURE() << "opened";
  } catch (const brisolt_db::DBOpenError &e) {
    EXPECT_STREQ("Unable to open database", e.what());
    EXPECT_EQ(bad, e.path());
    EXPECT_EQ("unable to open database file (No such file or directory)", e.reason());
  }
}

// The std::string constructors copy: the caller's strings stay its own (the char * ones take
// over qkMalloc buffers, and a std::string's buffer given to them was freed twice).
TEST(ConnectionOpen, StringConstructorsCopy) {
  dbtest::TempDir dir;
  std::string path = dir.file("s.db"), pass = "a passphrase of ours";
  {
    SQLiteConnection db(path, pass);
    db.executeNonQuery("CREATE TABLE s(x)");
    db.executeNonQuery("INSERT INTO s VALUES(1)");
  }
  {
    SQLiteConnection db(path);  // without the passphrase the file does not read
    EXPECT_NE("", runtimeErrorOf([&] { db.executeInt32("SELECT count(*) FROM s"); }));
  }
  SQLiteConnection db(path, pass);
  EXPECT_EQ(1, db.executeInt32("SELECT count(*) FROM s"));
  EXPECT_EQ(dir.file("s.db"), path);  // untouched, still ours
  EXPECT_EQ("a passphrase of ours", pass);
  // A zero byte would cut the text the engine sees: refused before anything opens.
  EXPECT_EQ("Unable to open database",
            runtimeErrorOf([&] { SQLiteConnection c(path + std::string("\0x", 2)); }));
  EXPECT_EQ("Decrypt failed: the passphrase holds a zero byte", runtimeErrorOf([&] {
              SQLiteConnection c(path, std::string("long enough\0passphrase", 23));
            }));
}

TEST(ConnectionOpen, NullPassphraseOpensWithoutEncryption) {
  dbtest::TempDir dir;
  std::string path = dir.file("n.db");
  SQLiteConnection db(copyStr(path.c_str()), nullptr);
  // The engine writes nothing to a new file until something is stored, so without this table there
  // would be no header to check.
  db.executeNonQuery("CREATE TABLE n(x)");
  db.close();
  EXPECT_EQ(0u, dbtest::readFile(path).find("SQLite format 3"));
}

}  // namespace

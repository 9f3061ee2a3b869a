// recordset_test.cpp: stepping, rewinding, closing and reading columns of the
// record sets that connections and statements hand out.
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "db_test_util.h"
#include "qkcore/DB/sqlite/SQLiteConnection.h"

using namespace brisolt_db;
using dbtest::runtimeErrorOf;

namespace {

class RecordSetTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    db.reset(dbtest::openPlain(dir.file("rs.db")));
    db->executeNonQuery("CREATE TABLE r(id INTEGER PRIMARY KEY, name TEXT UNIQUE, data BLOB)");
    db->executeNonQuery("INSERT INTO r VALUES(1, 'abc', x'610062')");
    db->executeNonQuery("INSERT INTO r VALUES(2, NULL, NULL)");
  }
  std::unique_ptr<SQLiteConnection> db;
};

TEST_F(RecordSetTest, StepsRowsThenResetsToTheFirst) {
  DBAbstractRecordSet &rs = db->executeQuery("SELECT id AS ident, name, data FROM r ORDER BY id");
  EXPECT_EQ("ident", rs.getColumnName(0));
  ASSERT_TRUE(rs.next());
  EXPECT_EQ(1, rs.getInt32(0));
  EXPECT_EQ("1", rs.getString(0));  // converted as the engine converts
  EXPECT_EQ(3u, rs.getString(1).size());
  EXPECT_EQ(std::string("a\0b", 3), rs.getBlob(2));
  ASSERT_TRUE(rs.next());
  EXPECT_EQ("", rs.getString(1));  // NULL
  EXPECT_EQ("", rs.getBlob(2));
  EXPECT_EQ(0, rs.getInt64(1));
  EXPECT_EQ(0.0, rs.getDouble(1));
  EXPECT_FALSE(rs.next());
  rs.reset();
  ASSERT_TRUE(rs.next());
  EXPECT_EQ(1, rs.getInt32(0));
  rs.close();
}

TEST_F(RecordSetTest, StatementWithoutRowsIsDoneAtOnce) {
  DBAbstractRecordSet &rs = db->executeQuery("UPDATE r SET name = 'x' WHERE id = 2");
  EXPECT_FALSE(rs.next());
  rs.close();
  EXPECT_EQ(1, db->isChanges());
}

// Stepping past the end must not start the statement over: an INSERT would run
// again, a SELECT would give its first row again.
TEST_F(RecordSetTest, NextPastTheEndStaysAtTheEnd) {
  DBAbstractRecordSet &ins = db->executeQuery("INSERT INTO r(name) VALUES('once')");
  EXPECT_FALSE(ins.next());
  EXPECT_FALSE(ins.next());
  ins.close();
  EXPECT_EQ(1, db->executeInt32("SELECT count(*) FROM r WHERE name = 'once'"));

  DBAbstractRecordSet &rs = db->executeQuery("SELECT id FROM r ORDER BY id");
  while (rs.next()) {
  }
  EXPECT_FALSE(rs.next());
  rs.reset();  // rewinding is the way back to the first row
  ASSERT_TRUE(rs.next());
  EXPECT_EQ(1, rs.getInt32(0));
  rs.close();
}

TEST_F(RecordSetTest, GettersWithoutACurrentRowPassTheCheck) {
  // The check uses the column count of the prepared statement, not whether
  // there is a row: before the first step and after the last the getters
  // read what the engine gives without a row.
  DBAbstractRecordSet &rs = db->executeQuery("SELECT id, name FROM r WHERE id = 1");
  EXPECT_EQ(0, rs.getInt32(1));
  EXPECT_EQ("", rs.getString(0));
  ASSERT_TRUE(rs.next());
  ASSERT_FALSE(rs.next());
  EXPECT_EQ(0, rs.getInt64(0));
  EXPECT_EQ("", rs.getString(1));
  EXPECT_EQ("name", rs.getColumnName(1));
  EXPECT_THROW(rs.getInt32(2), std::out_of_range);
  rs.close();
}

TEST_F(RecordSetTest, ColumnCheck) {
  DBAbstractRecordSet &rs = db->executeQuery("SELECT id, name FROM r ORDER BY id");
  ASSERT_TRUE(rs.next());
  EXPECT_EQ("abc", rs.getString(1));  // count - 1 is the last column
  std::function<void(int32_t)> getters[] = {
      [&](int32_t c) { rs.getInt32(c); },  [&](int32_t c) { rs.getInt64(c); },
      [&](int32_t c) { rs.getDouble(c); }, [&](int32_t c) { rs.getString(c); },
      [&](int32_t c) { rs.getBlob(c); },   [&](int32_t c) { rs.getColumnName(c); },
  };
  for (auto &get : getters) {
    for (int32_t column : {2, 100, -1}) {
      try {
        get(column);
        ADD_FAILURE() << "column " << column << " passed";
      } catch (const std::out_of_range &e) {
        EXPECT_STREQ("Error get column value: Index out of range", e.what());
      }
    }
  }
  rs.close();
  for (auto &get : getters)
    EXPECT_EQ("Error get column value. Recordset is closed", runtimeErrorOf([&] { get(0); }));
}

TEST_F(RecordSetTest, ClosedRecordSet) {
  DBAbstractRecordSet &rs = db->executeQuery("SELECT id FROM r");
  rs.close();
  EXPECT_NO_THROW(rs.close());  // the second close does nothing
  EXPECT_EQ("Record set error: Recordset is closed", runtimeErrorOf([&] { rs.next(); }));
  EXPECT_EQ("reset error: Reader is closed", runtimeErrorOf([&] { rs.reset(); }));
}

TEST_F(RecordSetTest, FailedStepThrowsTheEngineTextAndStaysPrepared) {
  DBAbstractRecordSet &rs = db->executeQuery("INSERT INTO r(name) VALUES('abc')");
  EXPECT_EQ("UNIQUE constraint failed: r.name", runtimeErrorOf([&] { rs.next(); }));
  auto &sqliteRs = static_cast<SQLiteRecordSet &>(rs);
  EXPECT_FALSE(sqliteRs.isClosed());
  // The engine's reset reports the failed step once more.
  EXPECT_EQ("UNIQUE constraint failed: r.name", runtimeErrorOf([&] { rs.reset(); }));
  rs.close();
  EXPECT_TRUE(sqliteRs.isClosed());
  EXPECT_NO_THROW(db->close());
}

TEST_F(RecordSetTest, EmptySqlLeavesTheRecordSetClosed) {
  DBAbstractRecordSet &rs = db->executeQuery("-- nothing to run");
  EXPECT_EQ("Record set error: Recordset is closed", runtimeErrorOf([&] { rs.next(); }));
}

}  // namespace

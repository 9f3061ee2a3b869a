// statement_test.cpp: prepared statements, their parameter slots and how each
// kind of parameter is bound, on a real plain file.
#include <sqlite3.h>

#include <memory>
#include <stdexcept>

#include "db_test_util.h"
#include "qkcore/DB/sqlite/SQLiteConnection.h"

using namespace brisolt_db;
using dbtest::runtimeErrorOf;

namespace {

// A parameter of a kind the layer does not know.
class OddParameter : public AbstractParameter {
 public:
  OddParameter() : AbstractParameter(9) {}
};

// A parameter that claims kind 0 without being a BlobParameter.
class FakeBlobParameter : public AbstractParameter {
 public:
  FakeBlobParameter() : AbstractParameter(kDBParamBlob) {}
};

class StatementTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    db.reset(dbtest::openPlain(dir.file("st.db")));
    db->executeNonQuery("CREATE TABLE v(i INTEGER, r REAL, t TEXT, b BLOB, any)");
  }
  std::unique_ptr<DBAbstractStatement> make(const char *sql) {
    return std::unique_ptr<DBAbstractStatement>(db->createStatement(sql));
  }
  std::unique_ptr<SQLiteConnection> db;
};

TEST_F(StatementTest, OneSlotPerQuestionMarkByte) {
  struct Case {
    const char *sql;
    int32_t slots;
  } cases[] = {
      {"SELECT 1", 0},           {"SELECT ?, ?", 2},        {"SELECT '?', ?", 2},
      {"SELECT ? -- why?\n", 2}, {"SELECT ?1 /* ?? */", 3},
  };
  for (const Case &c : cases) EXPECT_EQ(c.slots, make(c.sql)->paramCount()) << c.sql;
}

TEST_F(StatementTest, KindsBindAsTheirTable) {
  struct Case {
    const char *column;
    AbstractParameter *param;  // owned by the statement once set
    const char *type;          // typeof() of the stored value
    std::string text;          // the stored value read with getString / getBlob
  } cases[] = {
      {"i", new UInt32Parameter(4294967295u), "integer", "4294967295"},
      {"i", new UInt64Parameter((uint64_t{1} << 53) + 1), "integer", "9007199254740993"},
      {"any", new UInt64Parameter(INT64_MAX), "integer", "9223372036854775807"},
      {"i", new UInt64Parameter(7), "integer", "7"},
      {"r", new DoubleParameter(2.5), "real", "2.5"},
      {"t", new StringParameter(std::string("ab\0cd", 5)), "text", std::string("ab\0cd", 5)},
      {"t", new StringParameter(""), "text", ""},
      {"b", new BlobParameter(std::string("\0\x01\0", 3)), "blob", std::string("\0\x01\0", 3)},
      {"b", new BlobParameter(std::string()), "blob", ""},
      {"any", new NullParameter(), "null", ""},
      {"any", new OddParameter(), "null", ""},
      {"any", new FakeBlobParameter(), "null", ""},
      {"any", nullptr, "null", ""},
  };
  for (const Case &c : cases) {
    std::string sql = std::string("INSERT INTO v(") + c.column + ") VALUES(?)";
    auto ins = make(sql.c_str());
    ins->setParam(0, c.param);
    EXPECT_EQ(1, ins->isChanges()) << sql;
    auto sel =
        make((std::string("SELECT typeof(") + c.column + "), " + c.column + ", length(CAST(" +
              c.column + " AS BLOB)) FROM v WHERE rowid = " + std::to_string(db->insertRow()))
                 .c_str());
    DBAbstractRecordSet &rs = sel->executeQuery();
    ASSERT_TRUE(rs.next());
    EXPECT_EQ(c.type, rs.getString(0)) << c.column << " " << c.text;
    EXPECT_EQ(c.text, std::string(c.column) == "b" ? rs.getBlob(1) : rs.getString(1));
    if (std::string(c.type) == "text" || std::string(c.type) == "blob") {
      EXPECT_EQ(static_cast<int64_t>(c.text.size()), rs.getInt64(2));  // every byte stored
    }
    rs.close();
  }
}

// The engine's integers are signed 64-bit: an unsigned value above INT64_MAX has no exact form
// there, so the run is refused and nothing is stored (it once landed as REAL 1.8e19).
TEST_F(StatementTest, UInt64AboveTheEnginesRangeIsRefused) {
  for (uint64_t v : {uint64_t{INT64_MAX} + 1, UINT64_MAX}) {
    auto ins = make("INSERT INTO v(i) VALUES(?)");
    ins->setParam(0, new UInt64Parameter(v));
    try {
      ins->isChanges();
      ADD_FAILURE() << v << " was accepted";
    } catch (const std::out_of_range &e) {
      EXPECT_NE(std::string(e.what()).find("parameter 1 is " + std::to_string(v)),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(0, db->executeInt32("SELECT count(*) FROM v"));
}

TEST_F(StatementTest, SlotWithoutEnginePlaceholderIsDropped) {
  auto st = make("SELECT '?', ?");
  ASSERT_EQ(2, st->paramCount());
  st->setParam(0, new StringParameter("first"));
  st->setParam(1, new StringParameter("second"));
  DBAbstractRecordSet &rs = st->executeQuery();
  ASSERT_TRUE(rs.next());
  EXPECT_EQ("?", rs.getString(0));
  EXPECT_EQ("first", rs.getString(1));
  rs.close();
}

TEST_F(StatementTest, RunsAgainWithTheSameParameters) {
  db->executeNonQuery("INSERT INTO v(i, t) VALUES(1, 'a')");
  db->executeNonQuery("INSERT INTO v(i, t) VALUES(2, 'b')");
  auto st = make("SELECT t FROM v WHERE i >= ? ORDER BY i");
  st->setParam(0, new UInt32Parameter(1));
  for (int run = 0; run < 2; ++run) {
    DBAbstractRecordSet &rs = st->executeQuery();
    ASSERT_TRUE(rs.next());
    EXPECT_EQ("a", rs.getString(0));
    ASSERT_TRUE(rs.next());
    EXPECT_EQ("b", rs.getString(0));
    EXPECT_FALSE(rs.next());
    rs.close();
  }
  // A run without close() first: the old engine statement is finalized, so
  // the connection still closes once the statement is gone.
  ASSERT_TRUE(st->executeQuery().next());
  ASSERT_TRUE(st->executeQuery().next());
  st.reset();
  EXPECT_NO_THROW(db->close());
}

TEST_F(StatementTest, ChangeCounts) {
  auto ins = make("INSERT INTO v(i) VALUES(?)");
  ins->setParam(0, new UInt32Parameter(5));
  EXPECT_EQ(1, ins->isChanges());
  EXPECT_EQ(1, ins->isChanges());
  auto upd = make("UPDATE v SET r = 1");
  EXPECT_EQ(2, upd->isChanges());
  // A SELECT changes nothing and reports the last data-changing statement.
  auto sel = make("SELECT count(*) FROM v");
  EXPECT_EQ(2, sel->isChanges());
}

TEST_F(StatementTest, FailedRunOfIsChangesLeavesTheRecordSetOpen) {
  db->executeNonQuery("CREATE TABLE u(k INTEGER PRIMARY KEY)");
  db->executeNonQuery("INSERT INTO u VALUES(1)");
  auto ins = make("INSERT INTO u VALUES(?)");
  ins->setParam(0, new UInt32Parameter(1));
  EXPECT_EQ("UNIQUE constraint failed: u.k", runtimeErrorOf([&] { ins->isChanges(); }));
  // Its statement is still held, so the connection refuses to close.
  EXPECT_EQ(0u,
            runtimeErrorOf([&] { db->close(); }).find("Error close connection: unable to close"));
  ins.reset();
  EXPECT_NO_THROW(db->close());
}

TEST_F(StatementTest, ResetKeepsTheBindings) {
  auto st = make("SELECT ?, ?");
  st->setParam(0, new StringParameter("kept"));
  st->setParam(1, new DoubleParameter(0.25));
  DBAbstractRecordSet &rs = st->executeQuery();
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(rs.next()) << pass;
    EXPECT_EQ("kept", rs.getString(0));
    EXPECT_EQ(0.25, rs.getDouble(1));
    EXPECT_FALSE(rs.next());
    rs.reset();
  }
  rs.close();
}

TEST_F(StatementTest, SetAndReleaseParameters) {
  auto st = make("SELECT ?");
  st->setParam(0, new StringParameter("old"));
  st->setParam(0, new StringParameter("new"));  // the old one is deleted
  EXPECT_EQ(kDBParamString, st->param(0)->kind());
  DBAbstractRecordSet &rs = st->executeQuery();
  ASSERT_TRUE(rs.next());
  EXPECT_EQ("new", rs.getString(0));
  rs.close();

  // Released: the slot is empty and binds NULL; the destructor does not
  // delete the object a second time.
  st->releaseParamWithIndex(0);
  EXPECT_EQ(nullptr, st->param(0));
  st->releaseParamWithIndex(0);
  DBAbstractRecordSet &rs2 = st->executeQuery();
  ASSERT_TRUE(rs2.next());
  EXPECT_EQ(SQLITE_NULL, static_cast<SQLiteRecordSet &>(rs2).getColumnType(0));
  rs2.close();

  try {
    st->setParam(1, new StringParameter("nowhere"));  // deleted by the call
    FAIL() << "no exception";
  } catch (const std::out_of_range &e) {
    EXPECT_STREQ("Error set parameter: Index out of range", e.what());
  }
  EXPECT_THROW(st->setParam(-1, new NullParameter()), std::out_of_range);
  EXPECT_THROW(st->releaseParamWithIndex(1), std::out_of_range);
}

TEST_F(StatementTest, OnlyTheFirstStatementOfTheTextRuns) {
  auto st = make("INSERT INTO v(i) VALUES(?); INSERT INTO v(i) VALUES(?)");
  st->setParam(0, new UInt32Parameter(1));
  st->setParam(1, new UInt32Parameter(2));
  EXPECT_EQ(1, st->isChanges());
  EXPECT_EQ(1, db->executeInt32("SELECT count(*) FROM v"));
}

// A value the engine refuses must fail the run, not be stored as NULL while
// the run reports a changed row. The engine's length limit is lowered so the
// largest value it takes is small.
TEST_F(StatementTest, ValueLongerThanTheEngineTakesFailsTheRun) {
  const int kLimit = 1000;
  sqlite3_limit(db->engineHandle(), SQLITE_LIMIT_LENGTH, kLimit);
  struct Case {
    const char *sql;
    AbstractParameter *param;  // owned by the statement once set
    bool fits;
  } cases[] = {
      {"INSERT INTO v(b) VALUES(?)", new BlobParameter(std::string(kLimit / 2, 'b')), true},
      {"INSERT INTO v(b) VALUES(?)", new BlobParameter(std::string(kLimit + 1, 'b')), false},
      {"INSERT INTO v(t) VALUES(?)", new StringParameter(std::string(kLimit + 1, 't')), false},
  };
  for (const Case &c : cases) {
    db->executeNonQuery("DELETE FROM v");
    auto st = make(c.sql);
    st->setParam(0, c.param);
    if (c.fits) {
      EXPECT_EQ(1, st->isChanges());
      EXPECT_EQ(kLimit / 2, db->executeInt32("SELECT length(b) FROM v"));
    } else {
      EXPECT_EQ("Error execute statement: string or blob too big",
                runtimeErrorOf([&] { st->isChanges(); }));
      EXPECT_EQ(0, db->executeInt32("SELECT count(*) FROM v"));
    }
  }
  EXPECT_NO_THROW(db->close());  // nothing was left unfinalized
}

TEST_F(StatementTest, Failures) {
  EXPECT_EQ("Error execute statement: no such column: nope",
            runtimeErrorOf([&] { make("SELECT nope FROM v")->executeQuery(); }));
  auto st = make("SELECT 1");
  db->close();
  EXPECT_EQ("Error execute statement: Connection is closed",
            runtimeErrorOf([&] { st->executeQuery(); }));
}

}  // namespace

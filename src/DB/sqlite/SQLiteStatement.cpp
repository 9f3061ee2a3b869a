// SQLiteStatement.cpp: preparing a statement's text on its connection and
// binding its parameters by kind.
#include "qkcore/DB/sqlite/SQLiteStatement.h"

#include <stdexcept>
#include <string>

#include "db_engine.h"
#include "qkcore/DB/sqlite/DBAbstractConnection.h"

namespace brisolt_db {

namespace {

// Binds one slot at engine position pos. Results are ignored: a position the
// engine refuses (beyond its own placeholders) stays unbound. A parameter
// whose class does not carry the value its kind names binds nothing either.
void bindParameter(sqlite3_stmt *statement, int pos, const AbstractParameter *p) {
  if (!p) {
    sqlite3_bind_null(statement, pos);
    return;
  }
  switch (p->kind()) {
    case kDBParamBlob:
      if (auto b = dynamic_cast<const BlobParameter *>(p))
        sqlite3_bind_blob64(statement, pos, b->value.data(), b->value.size(), SQLITE_TRANSIENT);
      break;
    case kDBParamDouble:
      if (auto d = dynamic_cast<const DoubleParameter *>(p))
        sqlite3_bind_double(statement, pos, d->value);
      break;
    case kDBParamUInt32:
      if (auto u = dynamic_cast<const UInt32Parameter *>(p))
        sqlite3_bind_double(statement, pos, static_cast<double>(u->value));
      break;
    case kDBParamUInt64:
      if (auto u = dynamic_cast<const UInt64Parameter *>(p))
        sqlite3_bind_double(statement, pos, static_cast<double>(u->value));
      break;
    case kDBParamNull:
      sqlite3_bind_null(statement, pos);
      break;
    case kDBParamString:
      if (auto s = dynamic_cast<const StringParameter *>(p))
        sqlite3_bind_text64(statement, pos, s->value.data(), s->value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8);
      break;
    default:
      break;  // unknown kind: the position reads as NULL
  }
}

}  // namespace

SQLiteStatement::SQLiteStatement(DBAbstractConnection &connection, const char *sql)
    : DBAbstractStatement(connection, sql), recordSet_(connection) {}

SQLiteStatement::~SQLiteStatement() = default;  // recordSet_ finalizes, then the base

DBAbstractRecordSet &SQLiteStatement::executeQuery() {
  // A statement from the previous run is finalized, never overwritten.
  recordSet_.close();
  sqlite3 *db = connection_.engineHandle();
  if (!db) throw std::runtime_error("Error execute statement: Connection is closed");
  sqlite3_stmt *statement = nullptr;
  const char *tail = nullptr;
  // Only the first statement of the text is prepared; the tail is ignored.
  int rc = verivozi3_prepare_v2(db, sql_.c_str(), -1, &statement, &tail);
  if (rc != SQLITE_OK) {
    std::string text = std::string("Error execute statement: ") + engineErrorText(db);
    if (statement) sqlite3_finalize(statement);
    throw std::runtime_error(text);
  }
  if (statement) {
    for (int32_t k = 0; k < paramCount(); ++k) bindParameter(statement, k + 1, params_[k]);
  }
  recordSet_.setStatement(statement);
  return recordSet_;
}

int32_t SQLiteStatement::isChanges() {
  DBAbstractRecordSet &rs = executeQuery();
  rs.next();
  rs.close();
  return sqlite3_changes(connection_.engineHandle());
}

}  // namespace brisolt_db

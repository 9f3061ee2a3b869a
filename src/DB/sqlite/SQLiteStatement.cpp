// SQLiteStatement.cpp: preparing a statement's text on its connection and
// binding its parameters by kind.
#include "qkcore/DB/sqlite/SQLiteStatement.h"

#include <stdint.h>

#include <stdexcept>
#include <string>

#include "db_engine.h"
#include "qkcore/DB/sqlite/DBAbstractConnection.h"

namespace brisolt_db {

namespace {

// Binds one slot at engine position pos and returns the engine's result. A
// parameter whose class does not carry the value its kind names binds
// nothing (SQLITE_OK), as does an unknown kind: the position reads as NULL.
int bindParameter(sqlite3_stmt *statement, int pos, const AbstractParameter *p) {
  if (!p) return sqlite3_bind_null(statement, pos);
  switch (p->kind()) {
    case kDBParamBlob:
      if (auto b = dynamic_cast<const BlobParameter *>(p))
        return sqlite3_bind_blob64(statement, pos, b->value.data(), b->value.size(),
                                   SQLITE_TRANSIENT);
      break;
    case kDBParamDouble:
      if (auto d = dynamic_cast<const DoubleParameter *>(p))
        return sqlite3_bind_double(statement, pos, d->value);
      break;
    case kDBParamUInt32:
      if (auto u = dynamic_cast<const UInt32Parameter *>(p))
        return sqlite3_bind_double(statement, pos, static_cast<double>(u->value));
      break;
    case kDBParamUInt64:
      // A 64-bit integer, exactly: as a double every value above 2^53 would change. The
      // engine's integers are signed, so a larger value is refused rather than stored changed.
      if (auto u = dynamic_cast<const UInt64Parameter *>(p)) {
        if (u->value > static_cast<uint64_t>(INT64_MAX))
          throw std::out_of_range("Error execute statement: parameter " + std::to_string(pos) +
                                  " is " + std::to_string(u->value) +
                                  ", above the largest integer the engine stores (" +
                                  std::to_string(INT64_MAX) + ")");
        return sqlite3_bind_int64(statement, pos, static_cast<sqlite3_int64>(u->value));
      }
      break;
    case kDBParamNull:
      return sqlite3_bind_null(statement, pos);
    case kDBParamString:
      if (auto s = dynamic_cast<const StringParameter *>(p))
        return sqlite3_bind_text64(statement, pos, s->value.data(), s->value.size(),
                                   SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    default:
      break;
  }
  return SQLITE_OK;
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
    for (int32_t k = 0; k < paramCount(); ++k) {
      // A slot beyond the engine's own placeholders (a `?` inside a literal)
      // is dropped. Any other refusal (a value longer than the engine takes,
      // no memory) would leave NULL where the value belongs and let the run
      // report success, so it fails the call instead.
      int brc;
      try {
        brc = bindParameter(statement, k + 1, params_[k]);
      } catch (...) {
        sqlite3_finalize(statement);
        throw;
      }
      if (brc == SQLITE_OK || brc == SQLITE_RANGE) continue;
      std::string text = std::string("Error execute statement: ") + sqlite3_errstr(brc);
      sqlite3_finalize(statement);
      throw std::runtime_error(text);
    }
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

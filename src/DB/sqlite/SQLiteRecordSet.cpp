// SQLiteRecordSet.cpp: the forward-only cursor over one engine statement.
#include "qkcore/DB/sqlite/SQLiteRecordSet.h"

#include <new>
#include <stdexcept>

#include "db_engine.h"
#include "qkcore/DB/sqlite/DBAbstractConnection.h"

namespace brisolt_db {

SQLiteRecordSet::SQLiteRecordSet(DBAbstractConnection &connection)
    : connection_(connection), statement_(nullptr), columnCount_(0) {}

SQLiteRecordSet::~SQLiteRecordSet() { close(); }

void SQLiteRecordSet::setStatement(sqlite3_stmt *statement) {
  close();
  statement_ = statement;
  done_ = false;
  columnCount_ = statement ? sqlite3_column_count(statement) : 0;
}

void SQLiteRecordSet::throwEngineError() const {
  throw std::runtime_error(engineErrorText(connection_.engineHandle()));
}

bool SQLiteRecordSet::next() {
  if (!statement_) throw std::runtime_error("Record set error: Recordset is closed");
  // A step after the end would make the engine start the statement over: an
  // INSERT would run a second time, a SELECT would give its first row again.
  if (done_) return false;
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    done_ = true;
    return false;
  }
  throwEngineError();
}

void SQLiteRecordSet::close() {
  if (!statement_) return;
  // The finalize result repeats the last step's error, which next() has
  // already reported; the statement is gone either way.
  sqlite3_finalize(statement_);
  statement_ = nullptr;
}

void SQLiteRecordSet::reset() {
  if (!statement_) throw std::runtime_error("reset error: Reader is closed");
  done_ = false;
  if (sqlite3_reset(statement_) != SQLITE_OK) throwEngineError();
}

void SQLiteRecordSet::checkGetColumnExceptions(int32_t column) {
  if (!statement_) throw std::runtime_error("Error get column value. Recordset is closed");
  // A negative column is refused too: the engine has no such column, and its
  // name lookup would give no text at all.
  if (column >= 0 && columnCount_ > column) return;
  throw std::out_of_range("Error get column value: Index out of range");
}

int32_t SQLiteRecordSet::getInt32(int32_t column) {
  checkGetColumnExceptions(column);
  return sqlite3_column_int(statement_, column);
}

int64_t SQLiteRecordSet::getInt64(int32_t column) {
  checkGetColumnExceptions(column);
  return sqlite3_column_int64(statement_, column);
}

double SQLiteRecordSet::getDouble(int32_t column) {
  checkGetColumnExceptions(column);
  return sqlite3_column_double(statement_, column);
}

std::string SQLiteRecordSet::getString(int32_t column) {
  checkGetColumnExceptions(column);
  int n = sqlite3_column_bytes(statement_, column);
  const unsigned char *p = sqlite3_column_text(statement_, column);
  if (n <= 0) return std::string();
  // A value with bytes but no text means the engine could not convert it.
  if (!p) throw std::bad_alloc();
  return std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(n));
}

std::string SQLiteRecordSet::getBlob(int32_t column) {
  checkGetColumnExceptions(column);
  int n = sqlite3_column_bytes(statement_, column);
  const void *p = sqlite3_column_blob(statement_, column);
  if (n <= 0) return std::string();
  if (!p) throw std::bad_alloc();
  return std::string(static_cast<const char *>(p), static_cast<size_t>(n));
}

std::string SQLiteRecordSet::getColumnName(int32_t column) {
  checkGetColumnExceptions(column);
  const char *name = sqlite3_column_name(statement_, column);
  // With a valid column the engine gives no name only when it ran out of memory.
  if (!name) throw std::bad_alloc();
  return std::string(name);
}

int SQLiteRecordSet::getColumnType(int32_t column) {
  checkGetColumnExceptions(column);
  return sqlite3_column_type(statement_, column);
}

}  // namespace brisolt_db

// SQLiteRecordSet.h: the record set of the database access layer on the SQL
// engine.
//
// It holds the engine statement its owner (an SQLiteConnection or an
// SQLiteStatement) prepared, or none: a record set without a statement is
// closed. The owner hands it each new statement with setStatement(), which
// finalizes a statement still held, so no engine statement is ever leaked.
// Error texts come from the owning connection's engine handle.
//
// Failures (std::runtime_error unless noted):
// Once next() has returned false it keeps returning false, without running
// the statement again, until reset() or a new statement.
//
//   next() on a closed record set        "Record set error: Recordset is closed"
//   next(), step failed                  the engine's error text
//   reset() on a closed record set       "reset error: Reader is closed"
//   reset(), reset failed                the engine's error text
//   a getter on a closed record set      "Error get column value. Recordset is closed"
//   a getter with a column < 0 or at or above the column count
//                                        std::out_of_range
//                                        "Error get column value: Index out of range"
//
// Threads: no lock; used by the thread that uses its owner.
#ifndef QKCORE_DB_SQLITE_SQLITERECORDSET_H_
#define QKCORE_DB_SQLITE_SQLITERECORDSET_H_

#include <qkcore/qkcore_export.h>
#include <stdint.h>

#include <string>

#include "qkcore/DB/sqlite/DBAbstractRecordSet.h"

struct sqlite3_stmt;

namespace brisolt_db {

class DBAbstractConnection;

class QK_EXPORT SQLiteRecordSet : public DBAbstractRecordSet {
 public:
  // A closed record set over connection (which must outlive it).
  explicit SQLiteRecordSet(DBAbstractConnection &connection);
  // Finalizes a statement it still holds.
  ~SQLiteRecordSet() override;

  bool next() override;
  void close() override;
  void reset() override;
  int32_t getInt32(int32_t column) override;
  int64_t getInt64(int32_t column) override;
  double getDouble(int32_t column) override;
  std::string getString(int32_t column) override;
  std::string getBlob(int32_t column) override;
  std::string getColumnName(int32_t column) override;

  // Throws when the record set is closed or column is outside 0 to
  // columnCount() - 1 (texts above); returns otherwise. The count is the one
  // stored when the statement was prepared, so getters called before the
  // first next() or after the last pass and read what the engine gives
  // without a row (0, 0.0 or empty).
  void checkGetColumnExceptions(int32_t column);

  // The engine's type code of the column in the current row (SQLITE_INTEGER,
  // SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL), after the column
  // check.
  int getColumnType(int32_t column);
  // The number of result columns of the held statement (0 for a statement
  // without results); 0 after construction.
  int32_t columnCount() const { return columnCount_; }
  bool isClosed() const { return statement_ == nullptr; }

  // For the owner: takes over a freshly prepared engine statement (null for
  // SQL text without a statement, which leaves the record set closed),
  // finalizing the one it held, and stores its column count.
  void setStatement(sqlite3_stmt *statement);

 private:
  [[noreturn]] void throwEngineError() const;

  DBAbstractConnection &connection_;
  sqlite3_stmt *statement_;  // null = closed
  int32_t columnCount_;
  bool done_ = false;  // the statement ran to its end; next() gives false
};

}  // namespace brisolt_db

#endif  // QKCORE_DB_SQLITE_SQLITERECORDSET_H_

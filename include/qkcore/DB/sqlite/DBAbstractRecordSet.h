// DBAbstractRecordSet.h: the forward-only cursor interface of the database
// access layer.
//
// A record set walks the result of one prepared SQL statement: next() runs the
// statement one step, the typed getters read columns of the current row,
// reset() rewinds it and close() finalizes it. Every connection and every
// statement owns exactly one record set and hands out a reference to it from
// each query; callers never create or delete one. Failures are thrown as
// std::runtime_error or std::out_of_range carrying a message.
//
// Threads: a record set has no lock of its own; it is used by the one thread
// that uses its owner (connection or statement) at a time.
#ifndef QKCORE_DB_SQLITE_DBABSTRACTRECORDSET_H_
#define QKCORE_DB_SQLITE_DBABSTRACTRECORDSET_H_

#include <qkcore/qkcore_export.h>
#include <stdint.h>

#include <string>

namespace brisolt_db {

class QK_EXPORT DBAbstractRecordSet {
 public:
  virtual ~DBAbstractRecordSet() {}

  // Runs the statement one step. Returns true when a row is ready, false when
  // the statement is done. Throws std::runtime_error on a closed record set or
  // when the step fails (the statement then stays prepared).
  virtual bool next() = 0;
  // Finalizes the statement; the record set is closed afterwards. A closed
  // record set: nothing happens. Never throws.
  virtual void close() = 0;
  // Rewinds the statement to before its first step; bindings stay. Throws
  // std::runtime_error on a closed record set or when the engine refuses.
  virtual void reset() = 0;

  // Column getters, columns numbered from 0. Each runs the column check first
  // (closed: std::runtime_error; column outside the result: std::out_of_range)
  // and then converts as the engine converts (NULL reads as 0, 0.0 or empty).
  virtual int32_t getInt32(int32_t column) = 0;
  virtual int64_t getInt64(int32_t column) = 0;
  virtual double getDouble(int32_t column) = 0;
  // The column's text, every byte (zero bytes included).
  virtual std::string getString(int32_t column) = 0;
  // The column's bytes, every byte (zero bytes included).
  virtual std::string getBlob(int32_t column) = 0;
  // The column's name as the engine gives it.
  virtual std::string getColumnName(int32_t column) = 0;

 protected:
  DBAbstractRecordSet() {}
  DBAbstractRecordSet(const DBAbstractRecordSet &) = delete;
  DBAbstractRecordSet &operator=(const DBAbstractRecordSet &) = delete;
};

}  // namespace brisolt_db

#endif  // QKCORE_DB_SQLITE_DBABSTRACTRECORDSET_H_

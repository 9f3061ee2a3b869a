// DBAbstractStatement.h: prepared statements with positional parameters.
//
// A statement holds one SQL text with `?` placeholders and one parameter slot
// per `?` byte of the text (also those inside quoted literals and comments, so
// a slot may have no engine placeholder behind it: its parameter is then
// dropped). Running it prepares the text, binds the parameters by position
// and hands back the statement's record set. A statement is made by
// DBAbstractConnection::createStatement, belongs to the caller and must be
// deleted before its connection.
//
// Threads: no lock; a statement is used with its connection by one thread at
// a time.
#ifndef QKCORE_DB_SQLITE_DBABSTRACTSTATEMENT_H_
#define QKCORE_DB_SQLITE_DBABSTRACTSTATEMENT_H_

#include <qkcore/qkcore_export.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "qkcore/DB/sqlite/DBAbstractRecordSet.h"
#include "qkcore/DB/sqlite/DBParameter.h"

namespace brisolt_db {

class DBAbstractConnection;

class QK_EXPORT DBAbstractStatement {
 public:
  // Deletes every parameter it still holds.
  virtual ~DBAbstractStatement();

  // Prepares the first SQL statement of the text into the statement's record
  // set (a statement the record set still held is finalized first) and binds
  // every slot: slot k at engine position k + 1; an empty slot binds NULL.
  // A slot without an engine placeholder behind it is dropped silently.
  // Nothing runs until next().
  // Throws std::runtime_error "Error execute statement: ..." when preparation
  // fails, the connection is closed, or the engine refuses a value (followed
  // by the engine's text, e.g. "string or blob too big" for a value longer
  // than its length limit); the record set is then closed. Throws
  // std::out_of_range "Error execute statement: parameter N is V, above ..."
  // for a UInt64Parameter above INT64_MAX, which the engine cannot store
  // unchanged; nothing runs and the record set is closed.
  virtual DBAbstractRecordSet &executeQuery() = 0;
  // Runs the statement once (executeQuery, next, close) and returns the
  // connection's change count. Throws what those throw.
  virtual int32_t isChanges() = 0;

  // Puts param into slot index (from 0), deleting the parameter that was
  // there. The statement owns param from this call on, also when it throws.
  // Throws std::out_of_range "Error set parameter: Index out of range" for an
  // index outside the slots.
  void setParam(int32_t index, AbstractParameter *param);
  // Deletes the parameter in slot index, if any, and empties the slot.
  // Throws std::out_of_range "Error release parameter: Index out of range"
  // for an index outside the slots.
  void releaseParamWithIndex(int32_t index);
  // The number of slots (the number of `?` bytes of the text).
  int32_t paramCount() const { return static_cast<int32_t>(params_.size()); }
  // The parameter in slot index (borrowed), or null; null also outside the
  // slots.
  const AbstractParameter *param(int32_t index) const;
  const std::string &sql() const { return sql_; }

  DBAbstractStatement(const DBAbstractStatement &) = delete;
  DBAbstractStatement &operator=(const DBAbstractStatement &) = delete;

 protected:
  // Copies sql (NUL-terminated) and makes one empty slot per `?` byte.
  DBAbstractStatement(DBAbstractConnection &connection, const char *sql);

  DBAbstractConnection &connection_;
  std::string sql_;
  std::vector<AbstractParameter *> params_;  // owned; null = empty slot
};

}  // namespace brisolt_db

#endif  // QKCORE_DB_SQLITE_DBABSTRACTSTATEMENT_H_

// SQLiteStatement.h: prepared statements of the database access layer on the
// SQL engine.
//
// Each executeQuery() prepares the text afresh through the library's statement
// preparation (so ATTACH ... KEY and ATTACH_PASSPHRASE work here too), binds
// the parameters and hands back the statement's own record set. The same
// statement can be run any number of times with the same parameters.
//
// Threads: no lock; used with its connection by one thread at a time.
#ifndef QKCORE_DB_SQLITE_SQLITESTATEMENT_H_
#define QKCORE_DB_SQLITE_SQLITESTATEMENT_H_

#include <qkcore/qkcore_export.h>
#include <stdint.h>

#include "qkcore/DB/sqlite/DBAbstractStatement.h"
#include "qkcore/DB/sqlite/SQLiteRecordSet.h"

namespace brisolt_db {

class QK_EXPORT SQLiteStatement : public DBAbstractStatement {
 public:
  // See DBAbstractStatement(connection, sql). connection must outlive the
  // statement.
  SQLiteStatement(DBAbstractConnection &connection, const char *sql);
  // Finalizes what the record set holds, then deletes the parameters.
  ~SQLiteStatement() override;

  DBAbstractRecordSet &executeQuery() override;
  int32_t isChanges() override;

 private:
  SQLiteRecordSet recordSet_;
};

}  // namespace brisolt_db

#endif  // QKCORE_DB_SQLITE_SQLITESTATEMENT_H_

// db_engine.h: the engine entry points the access layer calls.
//
// The layer opens, keys and prepares only through the library's own entry
// points (verivozi3_open_v2, verivozi3_passphrase, verivozi3_prepare_v2), so
// that files are encrypted under a passphrase and the statements that carry a
// passphrase are understood; everything else is the engine's own interface,
// which the header below includes. Private to src/DB/sqlite.
#ifndef QKCORE_DB_SQLITE_DB_ENGINE_H_
#define QKCORE_DB_SQLITE_DB_ENGINE_H_

#include "qkcore/verivozi/verivozi3.h"

namespace brisolt_db {

// The text of the connection's last error, as the layer's messages carry it. The engine
// (3.40) words a failed header check "file is not a database"; on this library the usual
// reason is an encrypted file opened without its passphrase, so the layer says so, in the
// wording its callers have always matched: "file is encrypted or is not a database".
inline const char *engineErrorText(sqlite3 *db) {
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == SQLITE_NOTADB)
    return "file is encrypted or is not a database";
  return sqlite3_errmsg(db);
}

}  // namespace brisolt_db

#endif  // QKCORE_DB_SQLITE_DB_ENGINE_H_

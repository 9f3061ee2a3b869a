// db_engine.h: the engine entry points the access layer calls.
//
// The layer opens, keys and prepares only through the library's own entry
// points (verivozi3_open_v2, verivozi3_passphrase, verivozi3_prepare_v2), so
// that files are encrypted under a passphrase and the statements that carry a
// passphrase are understood; everything else is the engine's own interface,
// which the header below includes. Private to src/DB/sqlite.
#ifndef QKCORE_DB_SQLITE_DB_ENGINE_H_
#define QKCORE_DB_SQLITE_DB_ENGINE_H_

#include <string>

#include "qkcore/verivozi/verivozi3.h"

namespace brisolt_db {

// The text of the connection's last error, as the layer's messages carry it. The engine
// (3.40) words a failed header check "file is not a database"; on this library the usual
// reason is an encrypted file opened without its passphrase, so the layer says so, in the
// wording its callers have always matched: "file is encrypted or is not a database".
// A page of a keyed database that failed its authentication check is named after the
// engine's text: "database disk image is malformed (page 7 of main failed its authentication
// check)".
inline std::string engineErrorText(sqlite3 *db) {
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == SQLITE_NOTADB)
    return "file is encrypted or is not a database";
  std::string text = sqlite3_errmsg(db);
  const char *schema = nullptr;
  unsigned int page = 0;
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == SQLITE_CORRUPT &&
      (page = verivozi3_failed_page(db, &schema)) != 0)
    text +=
        " (page " + std::to_string(page) + " of " + schema + " failed its authentication check)";
  return text;
}

}  // namespace brisolt_db

#endif  // QKCORE_DB_SQLITE_DB_ENGINE_H_

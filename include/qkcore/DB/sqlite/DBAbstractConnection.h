// DBAbstractConnection.h: the connection interface of the database access
// layer (namespace brisolt_db).
//
// A connection is one open database file, plain or keyed with a passphrase so
// that the file is encrypted page by page. It builds SQL with the engine's
// printf-style formatting, runs typed single-value queries, hands out prepared
// statements with positional parameters (DBAbstractStatement.h) and
// forward-only record sets (DBAbstractRecordSet.h). No operation returns an
// error code: every failure is thrown (std::runtime_error with a message, and
// two historic forms: a plain int 1 when the engine is busy at open, and the
// constant text "Not implemented").
//
// Formats are the engine's (sqlite3_vmprintf): the standard conversions plus
// %q (the text with each single quote doubled) and %Q (the same inside single
// quotes, NULL for a null pointer). Values that come from users belong in %q or
// %Q conversions or in statement parameters, never in %s.
//
// Threads: the layer has no locks and no shared state. A connection, its
// record set and its statements are used by one thread at a time.
#ifndef QKCORE_DB_SQLITE_DBABSTRACTCONNECTION_H_
#define QKCORE_DB_SQLITE_DBABSTRACTCONNECTION_H_

#include <qkcore/qkcore_export.h>
#include <stdarg.h>
#include <stdint.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "qkcore/DB/sqlite/DBAbstractRecordSet.h"

struct sqlite3;

namespace brisolt_db {

class DBAbstractStatement;

// What connect throws when the file cannot be opened. what() is the layer's
// "Unable to open database", as for every caller that matches the text; path()
// names the file and reason() says why, in the engine's words and, where the
// system gave one, the system's ("unable to open database file (No such file or
// directory)").
class QK_EXPORT DBOpenError : public std::runtime_error {
 public:
  DBOpenError(std::string path, std::string reason)
      : std::runtime_error("Unable to open database"),
        path_(std::move(path)),
        reason_(std::move(reason)) {}
  const std::string &path() const { return path_; }
  const std::string &reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

class QK_EXPORT DBAbstractConnection {
 public:
  // Releases the path and the passphrase (the passphrase is wiped first).
  virtual ~DBAbstractConnection();

  // Opens the database file at path (created when missing).
  // Throws: int 1 when the engine is busy; DBOpenError (a std::runtime_error
  // "Unable to open database" that also names the file and the reason) for any
  // other failure.
  virtual void connect(const char *path) = 0;
  // Opens as connect(path), then keys the main database with the passphrase.
  // A wrong passphrase shows only when the first statement reads the file.
  // Throws as connect(path), and std::runtime_error "Decrypt failed: ..." when
  // the passphrase cannot be applied (its length is outside 8 to 128 bytes, or
  // no memory).
  virtual void connect(const char *path, const char *passphrase) = 0;
  // Closes the engine handle; a closed connection: nothing happens. Throws
  // std::runtime_error "Error close connection: ..." when the engine refuses
  // (a statement is still open); the connection then stays connected.
  virtual void close() = 0;
  // Rows changed by the most recent INSERT, UPDATE or DELETE on this
  // connection. Throws std::runtime_error on a closed connection.
  virtual int32_t isChanges() = 0;
  // Not implemented: prints the exception report line and throws the constant
  // text "Not implemented" (a const char *).
  virtual void isChanges(const char *format, ...) = 0;
  // Formats the SQL and prepares its first statement into the connection's
  // record set (a statement it still held is finalized first). Nothing runs
  // until next(). Throws std::runtime_error "Error execute query: ..." when
  // preparation fails or the connection is closed.
  virtual DBAbstractRecordSet &vexecuteQuery(const char *format, va_list args) = 0;
  // A new statement over this connection and the SQL text (with `?`
  // placeholders). The caller owns it and deletes it before the connection.
  virtual DBAbstractStatement *createStatement(const char *sql) = 0;

  // Formatting conveniences: each formats and prepares through vexecuteQuery.
  // executeQuery hands back the record set for the caller to step and close.
  DBAbstractRecordSet &executeQuery(const char *format, ...);
  // Runs the statement once and closes the record set.
  void executeNonQuery(const char *format, ...);
  // The first column of the first row (0, 0.0 or empty when there is no row);
  // further rows are discarded. The record set is closed afterwards, except
  // when next() or the getter throws.
  int32_t executeInt32(const char *format, ...);
  int64_t executeInt64(const char *format, ...);
  double executeDouble(const char *format, ...);
  std::string executeString(const char *format, ...);
  std::string executeBlob(const char *format, ...);

  // The engine's handle (borrowed), or null while not connected.
  sqlite3 *engineHandle() const { return db_; }
  bool isConnected() const { return db_ != nullptr; }

  DBAbstractConnection(const DBAbstractConnection &) = delete;
  DBAbstractConnection &operator=(const DBAbstractConnection &) = delete;

 protected:
  // Takes over path and passphrase (buffers from qkMalloc, or null) without
  // copying; the destructor releases them with qkFree. Never pass a buffer the
  // caller still owns (a std::string's data, a stack array): it would be freed
  // twice.
  DBAbstractConnection(char *path, char *passphrase);

  char *path_;        // the database file given at construction, or null
  sqlite3 *db_;       // the engine's handle; null while not connected
  char *passphrase_;  // the passphrase given at construction, or null
};

}  // namespace brisolt_db

#endif  // QKCORE_DB_SQLITE_DBABSTRACTCONNECTION_H_

// SQLiteConnection.h: a database connection of the access layer on the SQL
// engine, plain or keyed with a passphrase.
//
// The connection opens its file through the library's engine entry points, so
// a keyed file is encrypted page by page; every query it or its statements
// make goes through the library's statement preparation, so the statements
// that carry a passphrase (ATTACH ... KEY, ATTACH_PASSPHRASE) work through it.
// It owns one record set: every connection-level query prepares into that
// record set and hands it back, finalizing a statement it still held.
//
// Example:
//   brisolt_db::SQLiteConnection db(std::string("/path/notes.db"), pass);
//   db.executeNonQuery("INSERT INTO notes(text) VALUES(%Q)", text);
//   brisolt_db::DBAbstractRecordSet &rs = db.executeQuery("SELECT text FROM notes");
//   while (rs.next()) use(rs.getString(0));
//   rs.close();
//
// Threads: no lock; one thread at a time uses a connection, its record set and
// its statements.
#ifndef QKCORE_DB_SQLITE_SQLITECONNECTION_H_
#define QKCORE_DB_SQLITE_SQLITECONNECTION_H_

#include <qkcore/qkcore_export.h>
#include <stdarg.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "qkcore/DB/sqlite/DBAbstractConnection.h"
#include "qkcore/DB/sqlite/SQLiteRecordSet.h"
#include "qkcore/DB/sqlite/SQLiteStatement.h"

namespace brisolt_db {

// One finding of SQLiteConnection::checkIntegrity.
struct IntegrityProblem {
  enum Kind {
    kDamagedPage = 1,  // a page whose stored authentication code differs (or that is cut off)
    kWrongKey = 2,     // page 1 and most pages fail: "wrong passphrase or not this database's key"
    kEngine = 3,       // a line of the engine's integrity_check (or the error that stopped it)
  };
  Kind kind;
  uint32_t page;     // kDamagedPage: the page number; otherwise 0
  bool pageOne;      // kDamagedPage of page 1 (the header, the salt, the schema's root)
  std::string text;  // what was found
};

class QK_EXPORT SQLiteConnection : public DBAbstractConnection {
 public:
  // Ownership: the two char * constructors TAKE OVER their buffers. path and
  // passphrase must come from qkMalloc (copyStr, or another library function
  // that returns a buffer) and are released with qkFree when the connection
  // goes; the caller never frees or reuses them. Passing memory the caller
  // still owns (&s[0] of a std::string, a stack array, strdup) frees it twice.
  // The std::string constructors copy and are the ones to use from C++.

  // Takes over path (a qkMalloc buffer, e.g. from copyStr) and opens it with
  // connect(path). On failure the constructor throws what connect threw, and
  // releases the path and any engine handle the open left behind.
  explicit SQLiteConnection(char *path);
  // Takes over path and passphrase (qkMalloc buffers) and opens with
  // connect(path, passphrase); failures as above.
  SQLiteConnection(char *path, char *passphrase);
  // Copy path (and passphrase) and open as the constructors above; the
  // caller keeps its strings. A path or passphrase holding a zero byte cannot
  // reach the engine whole, so it is refused: DBOpenError for the path,
  // std::runtime_error "Decrypt failed: the passphrase holds a zero byte" for
  // the passphrase, before anything is opened.
  explicit SQLiteConnection(const std::string &path);
  SQLiteConnection(const std::string &path, const std::string &passphrase);
  // Never throws: finalizes what the record set holds, then closes. When the
  // engine still refuses (a statement from createStatement was not deleted),
  // the handle is released as soon as that statement is finalized.
  ~SQLiteConnection() override;

  // Opening a connection that is already connected closes the old handle
  // first (and throws as close() does when that fails).
  void connect(const char *path) override;
  void connect(const char *path, const char *passphrase) override;
  void close() override;
  int32_t isChanges() override;
  void isChanges(const char *format, ...) override;
  DBAbstractRecordSet &vexecuteQuery(const char *format, va_list args) override;
  DBAbstractStatement *createStatement(const char *sql) override;

  // The row id of the most recent successful INSERT on this connection.
  // Throws std::runtime_error
  // "Error insert row with primary key: Connection is closed" when closed.
  int64_t insertRow() const;

  // Checks database `schema` ("main", or an attached database's name) and changes nothing:
  // for a keyed database every page's authentication code under its key (page 1 tells a wrong
  // passphrase from damage), then the engine's PRAGMA integrity_check (verivozi3_integrity_check
  // in verivozi3.h has the details). Returns what was found, in the order found; an empty list
  // means every page and the engine's check passed. Throws std::runtime_error
  // "Error check integrity: " + the engine's error text when the check could not run (no such
  // database, the file is locked by another connection, an I/O error), and
  // "Error check integrity: Connection is closed" when closed. Like every query, it first
  // finalizes a statement the connection's record set still holds.
  std::vector<IntegrityProblem> checkIntegrity(const char *schema = "main");

 private:
  void openEngine(const char *path);
  void releaseFailedOpen();
  void openOwned();

  SQLiteRecordSet recordSet_;
};

}  // namespace brisolt_db

#endif  // QKCORE_DB_SQLITE_SQLITECONNECTION_H_

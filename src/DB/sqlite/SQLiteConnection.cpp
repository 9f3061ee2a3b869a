// SQLiteConnection.cpp: a connection on the SQL engine, opened, keyed and
// queried through the library's engine entry points.
#include "qkcore/DB/sqlite/SQLiteConnection.h"

#include <string.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cf_helpers/qk_report.h"
#include "db_engine.h"
#include "qkcore/cf_helpers/fun_helpers.h"

namespace brisolt_db {

SQLiteConnection::SQLiteConnection(char *path)
    : DBAbstractConnection(path, nullptr), recordSet_(*this) {
  openOwned();
}

SQLiteConnection::SQLiteConnection(char *path, char *passphrase)
    : DBAbstractConnection(path, passphrase), recordSet_(*this) {
  openOwned();
}

SQLiteConnection::SQLiteConnection(const std::string &path)
    : DBAbstractConnection(nullptr, nullptr), recordSet_(*this) {
  if (path.find('\0') != std::string::npos)
    throw DBOpenError(path.c_str(), "the path holds a zero byte");
  path_ = copyStr(path.c_str());
  openOwned();
}

SQLiteConnection::SQLiteConnection(const std::string &path, const std::string &passphrase)
    : DBAbstractConnection(nullptr, nullptr), recordSet_(*this) {
  // Both are checked before either is copied: a throw here leaves nothing to release.
  if (path.find('\0') != std::string::npos)
    throw DBOpenError(path.c_str(), "the path holds a zero byte");
  if (passphrase.find('\0') != std::string::npos)
    throw std::runtime_error("Decrypt failed: the passphrase holds a zero byte");
  path_ = copyStr(path.c_str());
  passphrase_ = copyStr(passphrase.c_str());
  openOwned();
}

// Connects with the path and passphrase the connection holds (no passphrase: plain).
void SQLiteConnection::openOwned() {
  try {
    if (passphrase_)
      connect(path_, passphrase_);
    else
      connect(path_);
  } catch (...) {
    releaseFailedOpen();
    throw;
  }
}

// A constructor that throws never runs the destructor, so the handle a failed
// open or keying left behind is released here instead of leaking.
void SQLiteConnection::releaseFailedOpen() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

SQLiteConnection::~SQLiteConnection() {
  // Finalize first: the engine refuses to close while a statement is open.
  recordSet_.close();
  try {
    close();
  } catch (...) {
    // A statement made by createStatement is still alive. The engine keeps
    // the handle until that statement is finalized and then releases it.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void SQLiteConnection::openEngine(const char *path) {
  if (db_) close();  // reconnecting: the old handle goes first (may throw)
  int rc = verivozi3_open_v2(path, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) return;
  // The handle the engine stored (if any) stays; close() releases it.
  if (rc == SQLITE_BUSY) throw 1;
  // The engine's words, and the system's reason where there is one: "unable to open database
  // file" alone does not tell a missing folder from a folder without permission.
  std::string reason = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  const int sys = db_ ? sqlite3_system_errno(db_) : 0;
  if (sys != 0) reason += std::string(" (") + strerror(sys) + ")";
  throw DBOpenError(path ? path : "", reason);
}

void SQLiteConnection::connect(const char *path) { openEngine(path); }

void SQLiteConnection::connect(const char *path, const char *passphrase) {
  openEngine(path);
  if (!passphrase) return;  // no passphrase: a connection without encryption
  char *message = nullptr;
  int rc = verivozi3_passphrase(db_, passphrase, 0, &message);
  if (rc == SQLITE_OK) {
    if (message) sqlite3_free(message);
    return;
  }
  // The message ends in a line feed; the engine's text follows on a new line.
  std::string text = "Decrypt failed: ";
  if (message) text += message;
  text += ".  ";
  text += engineErrorText(db_);
  if (message) sqlite3_free(message);
  throw std::runtime_error(text);
}

void SQLiteConnection::close() {
  if (!db_) return;
  if (sqlite3_close(db_) == SQLITE_OK) {
    db_ = nullptr;
    return;
  }
  throw std::runtime_error(std::string("Error close connection: ") + engineErrorText(db_));
}

int32_t SQLiteConnection::isChanges() {
  if (!db_) throw std::runtime_error("Error get changes: Connection is closed");
  return sqlite3_changes(db_);
}

void SQLiteConnection::isChanges(const char *, ...) { QK_RAISE("Not implemented"); }

DBAbstractRecordSet &SQLiteConnection::vexecuteQuery(const char *format, va_list args) {
  // A statement the record set still holds is finalized, never overwritten,
  // so that it cannot keep the engine from closing later.
  recordSet_.close();
  if (!db_) throw std::runtime_error("Error execute query: Connection is closed");
  char *sql = sqlite3_vmprintf(format, args);
  if (!sql) throw std::bad_alloc();
  sqlite3_stmt *statement = nullptr;
  const char *tail = nullptr;
  // Only the first statement of the text is prepared; the tail is ignored.
  int rc = verivozi3_prepare_v2(db_, sql, -1, &statement, &tail);
  sqlite3_free(sql);
  if (rc != SQLITE_OK) {
    std::string text = std::string("Error execute query: ") + engineErrorText(db_);
    if (statement) sqlite3_finalize(statement);
    throw std::runtime_error(text);
  }
  recordSet_.setStatement(statement);
  return recordSet_;
}

DBAbstractStatement *SQLiteConnection::createStatement(const char *sql) {
  return new SQLiteStatement(*this, sql);
}

int64_t SQLiteConnection::insertRow() const {
  if (!db_) throw std::runtime_error("Error insert row with primary key: Connection is closed");
  return sqlite3_last_insert_rowid(db_);
}

namespace {

int collectProblem(void *context, const VerIvoziCheckItem *item) {
  auto *out = static_cast<std::vector<IntegrityProblem> *>(context);
  out->push_back({static_cast<IntegrityProblem::Kind>(item->eKind), item->pgno, item->bPageOne != 0,
                  item->zText ? item->zText : ""});
  return 0;
}

}  // namespace

std::vector<IntegrityProblem> SQLiteConnection::checkIntegrity(const char *schema) {
  recordSet_.close();  // a statement still held would keep the check's transaction open
  if (!db_) throw std::runtime_error("Error check integrity: Connection is closed");
  std::vector<IntegrityProblem> found;
  int rc = verivozi3_integrity_check(db_, schema, collectProblem, &found);
  if (rc != SQLITE_OK && rc != SQLITE_CORRUPT && rc != SQLITE_NOTADB)
    throw std::runtime_error(std::string("Error check integrity: ") + engineErrorText(db_));
  return found;
}

}  // namespace brisolt_db

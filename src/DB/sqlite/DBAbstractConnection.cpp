// DBAbstractConnection.cpp: the owned strings of a connection and the
// formatting conveniences, which all run through the virtual vexecuteQuery.
#include "qkcore/DB/sqlite/DBAbstractConnection.h"

#include <string.h>

#include "qkcore/cf_helpers/fun_helpers.h"

namespace brisolt_db {

DBAbstractConnection::DBAbstractConnection(char *path, char *passphrase)
    : path_(path), db_(nullptr), passphrase_(passphrase) {}

DBAbstractConnection::~DBAbstractConnection() {
  if (passphrase_) {
    // The passphrase is key material: wipe it before its buffer goes back.
    explicit_bzero(passphrase_, strlen(passphrase_));
    qkFree(passphrase_);
  }
  if (path_) qkFree(path_);
}

// Each convenience gathers its arguments and calls vexecuteQuery; va_end runs
// on the way out whether or not the query throws.
#define QK_DB_WITH_QUERY(format, rs) \
  va_list ap;                        \
  va_start(ap, format);              \
  DBAbstractRecordSet *rs = nullptr; \
  try {                              \
    rs = &vexecuteQuery(format, ap); \
  } catch (...) {                    \
    va_end(ap);                      \
    throw;                           \
  }                                  \
  va_end(ap)

DBAbstractRecordSet &DBAbstractConnection::executeQuery(const char *format, ...) {
  QK_DB_WITH_QUERY(format, rs);
  return *rs;
}

void DBAbstractConnection::executeNonQuery(const char *format, ...) {
  QK_DB_WITH_QUERY(format, rs);
  rs->next();
  rs->close();
}

int32_t DBAbstractConnection::executeInt32(const char *format, ...) {
  QK_DB_WITH_QUERY(format, rs);
  int32_t result = 0;
  if (rs->next()) result = rs->getInt32(0);
  rs->close();
  return result;
}

int64_t DBAbstractConnection::executeInt64(const char *format, ...) {
  QK_DB_WITH_QUERY(format, rs);
  int64_t result = 0;
  if (rs->next()) result = rs->getInt64(0);
  rs->close();
  return result;
}

double DBAbstractConnection::executeDouble(const char *format, ...) {
  QK_DB_WITH_QUERY(format, rs);
  double result = 0.0;
  if (rs->next()) result = rs->getDouble(0);
  rs->close();
  return result;
}

std::string DBAbstractConnection::executeString(const char *format, ...) {
  QK_DB_WITH_QUERY(format, rs);
  std::string result;
  if (rs->next()) result = rs->getString(0);
  rs->close();
  return result;
}

std::string DBAbstractConnection::executeBlob(const char *format, ...) {
  QK_DB_WITH_QUERY(format, rs);
  std::string result;
  if (rs->next()) result = rs->getBlob(0);
  rs->close();
  return result;
}

#undef QK_DB_WITH_QUERY

}  // namespace brisolt_db

// db_test_util.h: a fresh temporary folder per test and small helpers for the
// database access layer tests.
#ifndef QKCORE_TESTS_DB_SQLITE_DB_TEST_UTIL_H_
#define QKCORE_TESTS_DB_SQLITE_DB_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "common/file_bytes.h"
#include "common/scoped_temp_dir.h"
#include "qkcore/DB/sqlite/SQLiteConnection.h"
#include "qkcore/cf_helpers/fun_helpers.h"

namespace dbtest {

// The suite's temporary folder: the shared one.
class TempDir : public qktest::ScopedTempDir {
 public:
  TempDir() : qktest::ScopedTempDir("db") {}
};

using qktest::readFile;

inline bool fileHas(const std::string &path, const std::string &needle) {
  return readFile(path).find(needle) != std::string::npos;
}

// A plain connection on a file of the folder (buffers from the library's
// allocator, as the constructors expect).
inline brisolt_db::SQLiteConnection *openPlain(const std::string &path) {
  return new brisolt_db::SQLiteConnection(copyStr(path.c_str()));
}

inline brisolt_db::SQLiteConnection *openKeyed(const std::string &path,
                                               const std::string &passphrase) {
  return new brisolt_db::SQLiteConnection(copyStr(path.c_str()), copyStr(passphrase.c_str()));
}

// Runs fn and returns the what() of the std::runtime_error it throws ("" when
// it throws nothing; other exceptions pass through).
template <typename Fn>
std::string runtimeErrorOf(Fn fn) {
  try {
    fn();
  } catch (const std::runtime_error &e) {
    return e.what();
  }
  return "";
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
  TempDir dir;
};

}  // namespace dbtest

#endif  // QKCORE_TESTS_DB_SQLITE_DB_TEST_UTIL_H_

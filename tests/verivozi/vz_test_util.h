// vz_test_util.h: the encrypted engine tests' fixture: a fresh folder per test (also the
// engine's folder for temporary files), and small helpers around the engine's interface.
#ifndef QKCORE_TESTS_VERIVOZI_VZ_TEST_UTIL_H_
#define QKCORE_TESTS_VERIVOZI_VZ_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/scoped_temp_dir.h"
#include "qkcore/verivozi/verivozi3.h"
#include "verivozi/page_decoder.h"

namespace vztest {

class VzTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    // The engine's own temporary files go here too.
    sqlite3_free(sqlite3_temp_directory);
    sqlite3_temp_directory = sqlite3_mprintf("%s", dir_.c_str());
  }
  void TearDown() override {
    for (sqlite3 *db : open_) sqlite3_close_v2(db);
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // A connection through the library (closed at the end of the test).
  sqlite3 *open(const std::string &name, const char *zVfs = nullptr) {
    sqlite3 *db = nullptr;
    int rc = verivozi3_open_v2(path(name).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                               zVfs);
    EXPECT_EQ(rc, SQLITE_OK);
    open_.push_back(db);
    return db;
  }
  // Opened through the library and keyed in open mode.
  sqlite3 *openKeyed(const std::string &name, const char *pass, int enc_op = 0,
                     const char *zVfs = nullptr) {
    sqlite3 *db = open(name, zVfs);
    EXPECT_EQ(verivozi3_passphrase(db, pass, enc_op, nullptr), 0);
    return db;
  }
  // A connection of the plain engine on the VFS below the library's ("unix").
  sqlite3 *openPlain(const std::string &file) {
    sqlite3 *db = nullptr;
    EXPECT_EQ(
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix"),
        SQLITE_OK);
    open_.push_back(db);
    return db;
  }
  void close(sqlite3 *db) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (*it == db) {
        open_.erase(it);
        break;
      }
    }
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
  }

  qktest::ScopedTempDir tmp_{"verivozi"};
  std::string dir_;
  std::vector<sqlite3 *> open_;
};

// Runs sql through the library's exec; the error text, or "" on success.
inline std::string exec(sqlite3 *db, const std::string &sql) {
  char *err = nullptr;
  int rc = verivozi3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string out = rc == SQLITE_OK ? "" : (err ? err : "error");
  sqlite3_free(err);
  return out;
}

// The first column of the first row as text ("<null>" for NULL, "<error: text>" on failure).
inline std::string query(sqlite3 *db, const std::string &sql) {
  sqlite3_stmt *st = nullptr;
  if (verivozi3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    return std::string("<error: ") + sqlite3_errmsg(db) + ">";
  }
  std::string out = "<no row>";
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const unsigned char *t = sqlite3_column_text(st, 0);
    out = t ? (const char *)t : "<null>";
  } else if (rc != SQLITE_DONE) {
    out = std::string("<error: ") + sqlite3_errmsg(db) + ">";
  }
  sqlite3_finalize(st);
  return out;
}

// Fills table t with n rows of about 300 bytes each that carry `marker` in their text.
inline std::string fill(sqlite3 *db, int n, const std::string &marker = "row") {
  return exec(db,
              "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT);"
              "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<" +
                  std::to_string(n) + ") INSERT INTO t(v) SELECT '" + marker +
                  "-' || i || '-' || hex(zeroblob(140)) FROM c;");
}

// Whether bytes 0-15 of file are what a new file keyed with pass carries: the verifier of
// pass under the salt in bytes 2 to 1 + S (S from the passphrase's length), zeros after it,
// and a salt that is not all zeros (the library draws one for every new file).
inline ::testing::AssertionResult hasSaltAndVerifier(const Bytes &file, const std::string &pass) {
  if (file.size() < 16) return ::testing::AssertionFailure() << "no page 1";
  int S = saltLength(modeForLength(pass.size()));
  bool zeroSalt =
      std::all_of(file.begin() + 2, file.begin() + 2 + S, [](unsigned char c) { return c == 0; });
  if (zeroSalt) return ::testing::AssertionFailure() << "salt of zeros";
  if (!std::all_of(file.begin() + 2 + S, file.begin() + 16,
                   [](unsigned char c) { return c == 0; })) {
    return ::testing::AssertionFailure() << "bytes after the salt are not zero";
  }
  DerivedKeys k = deriveKeys(pass, file.data() + 2);
  if (file[0] != k.verifier[0] || file[1] != k.verifier[1]) {
    return ::testing::AssertionFailure() << "verifier does not match the passphrase";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vztest

#endif  // QKCORE_TESTS_VERIVOZI_VZ_TEST_UTIL_H_

// verivozi_fuzz: random and mutated encrypted database files through the keyed open-and-read
// path (and a hot journal's playback).
//
// The first input byte picks what the rest is (its bit 7: the pages are read with their
// authentication check off, so that damaged pages reach the engine as they decrypt):
//   0  a whole database file, opened with the key;
//   1  patches (2-byte offset, 1-byte value) to a valid open-mode encrypted file;
//   2  the same for a create-mode encrypted file;
//   3  a hot rollback journal next to the valid open-mode file.
// Each case opens the file through the library, applies the passphrase, checks and reads every
// table, rolls back a small write and runs the integrity check. A progress handler bounds the work
// per input.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qkcore/verivozi/verivozi3.h"

namespace {

const char kPass[] = "fuzzing passphrase";
std::string gDir, gDb, gJournal;
std::vector<unsigned char> gOpenSeed, gCreateSeed;

std::vector<unsigned char> slurp(const std::string &p) {
  std::vector<unsigned char> out;
  FILE *f = fopen(p.c_str(), "rb");
  if (!f) return out;
  unsigned char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

void spit(const std::string &p, const unsigned char *d, size_t n) {
  FILE *f = fopen(p.c_str(), "wb");
  if (!f) abort();
  if (n) fwrite(d, 1, n, f);
  fclose(f);
}

std::vector<unsigned char> makeSeed(int enc_op) {
  unlink(gDb.c_str());
  sqlite3 *db = nullptr;
  verivozi3_open_v2(gDb.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  verivozi3_passphrase(db, kPass, enc_op, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, b BLOB);"
               "CREATE INDEX tv ON t(v);"
               "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<60)"
               " INSERT INTO t(v, b) SELECT 'value ' || i, randomblob(i * 40) FROM c;"
               "CREATE TABLE u(x, y); INSERT INTO u VALUES(1, 'one'), (2, zeroblob(3000));",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return slurp(gDb);
}

int stopper(void *p) { return ++*(int *)p > 20000; }

void readAll(sqlite3 *db) {
  static const char *const kSql[] = {
      "PRAGMA quick_check",
      "SELECT name, sql FROM sqlite_master",
      "SELECT count(*), sum(length(v)), sum(length(b)) FROM t",
      "SELECT * FROM t WHERE v > 'value 3' ORDER BY v",
      "SELECT * FROM u",
      "BEGIN; INSERT INTO t(v, b) VALUES('new', zeroblob(2000)); UPDATE u SET y = x; ROLLBACK",
  };
  for (const char *sql : kSql) {
    int steps = 0;
    sqlite3_progress_handler(db, 100, stopper, &steps);
    verivozi3_exec(db, sql, nullptr, nullptr, nullptr);
  }
  int steps = 0;
  sqlite3_progress_handler(db, 100, stopper, &steps);
  verivozi3_integrity_check(db, "main", nullptr, nullptr);  // every page's code, then the engine's
}

void cleanup() {
  unlink(gJournal.c_str());
  unlink(gDb.c_str());
  rmdir(gDir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char tmpl[] = "/tmp/verivozi-fuzz-XXXXXX";
  const char *d = mkdtemp(tmpl);
  if (!d) abort();
  gDir = d;
  gDb = gDir + "/f.db";
  gJournal = gDb + "-journal";
  atexit(cleanup);
  sqlite3_temp_directory = sqlite3_mprintf("%s", d);
  sqlite3_soft_heap_limit64(64 << 20);
  gOpenSeed = makeSeed(0);
  gCreateSeed = makeSeed(1);
  if (gOpenSeed.size() < 4096 || gCreateSeed.size() < 4096) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  int kind = data[0] % 4;
  const bool unchecked = (data[0] & 0x80) != 0;
  data++;
  size--;
  unlink(gJournal.c_str());
  if (kind == 0) {
    spit(gDb, data, size);
  } else if (kind == 1 || kind == 2) {
    std::vector<unsigned char> img = kind == 1 ? gOpenSeed : gCreateSeed;
    for (size_t i = 0; i + 3 <= size; i += 3) {
      size_t off = ((size_t)data[i] << 8 | data[i + 1]) * 7 % img.size();
      img[off] = data[i + 2];
    }
    spit(gDb, img.data(), img.size());
  } else {
    spit(gDb, gOpenSeed.data(), gOpenSeed.size());
    spit(gJournal, data, size);
  }
  sqlite3 *db = nullptr;
  if (verivozi3_open_v2(gDb.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      verivozi3_passphrase(db, kPass, 0, nullptr) == 0) {
    if (unchecked) sqlite3_exec(db, "PRAGMA verivozi_verify=OFF", nullptr, nullptr, nullptr);
    readAll(db);
  }
  sqlite3_close(db);
  return 0;
}

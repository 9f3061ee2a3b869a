// verivozi3.cpp: passphrases, the key functions' error reporting, the random device, and
// opening databases through the library.
//
// Threads: no lock is taken; each call works on one connection, which the engine serializes.

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <string.h>
#include <unistd.h>

#include "verivozi_int.h"

namespace {

const char kNoMemory[] = "No memory for VERivozi operation.";

// Asks for 10 reserved bytes (and, with bPageSize, page size 1024) on database zDb of db when
// it has no pages yet; an existing database keeps what its header says.
void vzNewDatabaseDefaults(sqlite3 *db, const char *zDb, int bPageSize) {
  VzFile *f = nullptr;
  int r = vzVfsFile(db, zDb, &f);
  if (r < 0 || (r == 1 && !vzVfsIsEmpty(f))) return;
  int n = VERIVOZI_RESERVED_BYTES;
  sqlite3_file_control(db, zDb, SQLITE_FCNTL_RESERVE_BYTES, &n);
  if (bPageSize) {
    char *z = sqlite3_mprintf("PRAGMA \"%w\".page_size=%d", zDb, VERIVOZI_DEFAULT_PAGE_SIZE);
    if (z) sqlite3_exec(db, z, nullptr, nullptr, nullptr);
    sqlite3_free(z);
  }
}

}  // namespace

extern "C" {

int verivozi_error(sqlite3 *db, int errCode, const char *errMsg, char **pzBuf) {
  if (!errMsg) errMsg = "";
  if (db) {
    // The engine has no public error setter: a one-row statement whose function fails with
    // this code and text leaves them as the connection's current error.
    sqlite3_stmt *st = nullptr;
    if (vzEnsureFunctions(db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT verivozi_raise(?1, ?2)", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_int(st, 1, errCode);
      sqlite3_bind_text(st, 2, errMsg, -1, SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_finalize(st);
    }
  }
  if (pzBuf) {
    size_t n = strlen(errMsg);
    char *z = (char *)sqlite3_malloc64(n + 2);
    if (z) {
      memset(z, 0, n + 2);
      memcpy(z, errMsg, n);
      z[n] = '\n';
    }
    *pzBuf = z;
  }
  return errCode;
}

int verivozi_entrophy(unsigned char *buf, int len) {
  if (!buf && len > 0) return -1;
  int fd = open("/dev/urandom", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  int n = len > 0 ? (int)read(fd, buf, (size_t)len) : 0;
  close(fd);
  return n;
}

// The engine's sqlite3_errcode masks the recorded code to its low 8 bits (unless the
// connection asked for extended codes), so the key functions' 800 and 801 would read as 32.
// This definition takes the engine's place in programs linked with the library: it answers
// 800 and 801 whole and leaves every other code to the engine's own function.
int sqlite3_errcode(sqlite3 *db) {
  using ErrcodeFn = int (*)(sqlite3 *);
  static ErrcodeFn engine = (ErrcodeFn)dlsym(RTLD_NEXT, "sqlite3_errcode");
  int full = sqlite3_extended_errcode(db);
  if (full == VERIVOZI_ERR_SHORT || full == VERIVOZI_ERR_LONG) return full;
  return engine && engine != &sqlite3_errcode ? engine(db) : (full & 0xff);
}

int sqlite3_key(sqlite3 *, const void *, int) { return SQLITE_MISUSE; }

int sqlite3_rekey(sqlite3 *, const void *, int) { return SQLITE_MISUSE; }

int _verivozi3_passphrase(sqlite3 *db, const char *zPassphrase, int enc_op, char **pzErrMsg,
                          int dbsel) {
  size_t L = zPassphrase ? strlen(zPassphrase) : 0;
  if (L < VERIVOZI_MIN_PASSPHRASE) {
    return verivozi_error(db, VERIVOZI_ERR_SHORT, "Passphrase too short.", pzErrMsg);
  }
  if (L > VERIVOZI_MAX_PASSPHRASE) {
    return verivozi_error(db, VERIVOZI_ERR_LONG, "Passphrase too long.", pzErrMsg);
  }
  if (!db) return 0;
  if (vzVfsInit() != SQLITE_OK || vzCryptoInit() != 0) {
    return verivozi_error(db, SQLITE_NOMEM, kNoMemory, pzErrMsg);
  }
  const char *zDb = dbsel <= 0 ? "main" : sqlite3_db_name(db, dbsel);
  if (!zDb) return verivozi_error(db, SQLITE_ERROR, "unknown database", pzErrMsg);
  if (dbsel == 1) return 0; /* the temporary database is never keyed */
  VzFile *f = nullptr;
  int r = vzVfsFile(db, zDb, &f);
  if (r == 0) return 0; /* in memory: never written to a file, never encrypted */
  if (r < 0) {
    return verivozi_error(db, SQLITE_ERROR,
                          "the database file is not opened through the encrypting VFS", pzErrMsg);
  }
  if (sqlite3_txn_state(db, zDb) != SQLITE_TXN_NONE) {
    return verivozi_error(db, SQLITE_ERROR, "cannot apply a passphrase inside a transaction",
                          pzErrMsg);
  }
  if (vzVfsIsShareable(db, zDb)) {
    // Another connection of the process could join this cache (or already has) and read and
    // write the file through this key without a passphrase of its own.
    return verivozi_error(db, SQLITE_ERROR, "an encrypted database cannot use a shared cache",
                          pzErrMsg);
  }
  if (vzVfsIsWal(f)) {
    return verivozi_error(db, SQLITE_ERROR, "WAL mode is not supported on an encrypted database",
                          pzErrMsg);
  }
  int rc = 0;
  VerIvoziCtx *ctx = vzCtxMake(zPassphrase, enc_op > 0, &rc);
  if (!ctx) {
    return verivozi_error(db, rc, rc == SQLITE_NOMEM ? kNoMemory : "Random generator failed.",
                          pzErrMsg);
  }
  vzEnsureFunctions(db);
  vzNewDatabaseDefaults(db, zDb, 0);
  verivozi_ctx_set_pagesize(ctx, db, zDb);
  vzVfsSetKey(f, ctx);
  // Pages cached before the key arrived are not the database's plain pages.
  sqlite3_file_control(db, zDb, SQLITE_FCNTL_RESET_CACHE, nullptr);
  return 0;
}

int verivozi3_passphrase(sqlite3 *db, const char *zPassphrase, int enc_op, char **pzErrMsg) {
  return _verivozi3_passphrase(db, zPassphrase, enc_op, pzErrMsg, 0);
}

sqlite3_file *verivozi_ctx_set_pagesize(VerIvoziCtx *ctx, sqlite3 *db, const char *zDbName) {
  if (!ctx || !db) return nullptr;
  const char *zDb = zDbName ? zDbName : "main";
  VzFile *f = nullptr;
  if (vzVfsFile(db, zDb, &f) != 1) return nullptr;
  int P = 0, nReserve = 0;
  if (!vzVfsGeometry(f, &P, &nReserve)) {
    // No pages yet: what the engine will create.
    nReserve = -1;
    sqlite3_file_control(db, zDb, SQLITE_FCNTL_RESERVE_BYTES, &nReserve);
    char *z = sqlite3_mprintf("PRAGMA \"%w\".page_size", zDb);
    sqlite3_stmt *st = nullptr;
    if (z && sqlite3_prepare_v2(db, z, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      P = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_free(z);
  }
  if (P > 0 && nReserve >= 0 && nReserve < P) {
    ctx->szPage = P;
    ctx->pageSize = P - nReserve;
  }
  return (sqlite3_file *)f;
}

int verivozi3_open_v2(const char *zFilename, sqlite3 **ppDb, int flags, const char *zVfs) {
  if (vzVfsInit() != SQLITE_OK) {
    if (ppDb) *ppDb = nullptr;
    return SQLITE_ERROR;
  }
  int rc = sqlite3_open_v2(zFilename, ppDb, flags, zVfs);
  if (rc == SQLITE_OK && ppDb && *ppDb) {
    vzEnsureFunctions(*ppDb);
    vzNewDatabaseDefaults(*ppDb, "main", 1);
  }
  return rc;
}

int verivozi3_is_keyed(sqlite3 *db, const char *zDbName) {
  if (!db) return -1;
  const char *zDb = zDbName ? zDbName : "main";
  VzFile *f = nullptr;
  int r = vzVfsFile(db, zDb, &f);
  if (r < 0) {
    // Not one of the library's files, or an entry without a file yet (the temporary database
    // before its first use): not keyed when the name exists.
    if (sqlite3_db_filename(db, zDb)) return 0;
    for (int i = 0; sqlite3_db_name(db, i) != nullptr; i++) {
      if (sqlite3_stricmp(sqlite3_db_name(db, i), zDb) == 0) return 0;
    }
    return -1;
  }
  return r == 1 && vzVfsGetKey(f) ? 1 : 0;
}

sqlite3_backup *verivozi3_backup_init(sqlite3 *pDest, const char *zDestName, sqlite3 *pSource,
                                      const char *zSourceName) {
  if (!pDest || !pSource) return nullptr;
  int nDest = -1, nSrc = -1;
  const char *zD = zDestName ? zDestName : "main";
  const char *zS = zSourceName ? zSourceName : "main";
  sqlite3_file_control(pDest, zD, SQLITE_FCNTL_RESERVE_BYTES, &nDest);
  sqlite3_file_control(pSource, zS, SQLITE_FCNTL_RESERVE_BYTES, &nSrc);
  if (nDest != nSrc) {
    verivozi_error(pDest, SQLITE_ERROR,
                   "cannot copy between databases whose reserved bytes per page differ", nullptr);
    return nullptr;
  }
  return sqlite3_backup_init(pDest, zD, pSource, zS);
}

}  // extern "C"

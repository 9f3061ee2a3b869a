// verivozi_verify.cpp: the authentication check of pages read from keyed database files, its
// opt-out pragma, the mode of new keyed files, and the integrity check of a keyed database.
//
// Every page of a keyed file carries HMAC-SHA1 of its encrypted region (truncated to 10 bytes)
// in its reserved bytes. The VFS checks it for every page it reads before the page is
// decrypted (verivozi_vfs.cpp, vzVerifyRead); the integrity check recomputes it for every page
// of the file, straight from the file below the codec, and then runs the engine's own check.
//
// Threads: no lock; everything works on one connection (or one file object of it), which is
// used by one thread at a time.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "verivozi_int.h"

int vzVerifyPage(VerIvoziCtx *ctx, unsigned int pgno, const unsigned char *raw, int U, int bMemo) {
  int off = pgno == 1 ? 23 : 0;
  unsigned char mac[10];
  int rc =
      bMemo ? vzPageCode(ctx, pgno, raw + off, U - off, mac) : vzMac(ctx, raw + off, U - off, mac);
  if (rc != 0) return -1;
  return CRYPTO_memcmp(mac, raw + U, sizeof(mac)) == 0 ? 0 : 1;
}

int vzReportFailedPage(const char *zFile, unsigned int pgno, int bTruncated) {
  sqlite3_log(SQLITE_CORRUPT, "verivozi: page %u of %s failed its authentication check%s", pgno,
              zFile ? zFile : "a database", bTruncated ? " (the file holds only part of it)" : "");
  return SQLITE_CORRUPT;
}

int vzVerifyPragma(char **azArg, int *pbOn) {
  static const char *const kOn[] = {"on", "1", "true", "yes"};
  static const char *const kOff[] = {"off", "0", "false", "no"};
  if (const char *v = azArg[2]) {
    int r = -1;
    for (int i = 0; i < 4 && r < 0; i++) {
      if (sqlite3_stricmp(v, kOn[i]) == 0) r = 1;
      if (sqlite3_stricmp(v, kOff[i]) == 0) r = 0;
    }
    if (r < 0) {
      azArg[0] = sqlite3_mprintf("PRAGMA verivozi_verify takes ON or OFF");
      return SQLITE_ERROR;
    }
    *pbOn = r;
  }
  azArg[0] = sqlite3_mprintf("%d", *pbOn ? 1 : 0);
  return SQLITE_OK;
}

void vzMakeKeyedFilePrivate(const char *zPath) {
  // An O_PATH descriptor: closing it does not drop the engine's POSIX locks on the file, as
  // closing a second ordinary descriptor of it would.
  int fd = open(zPath, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && (st.st_mode & 077) != 0) {
    char proc[64];
    snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
    // Only bits are taken away: the owner keeps what it had of read and write.
    chmod(proc, st.st_mode & 0600);
  }
  close(fd);
}

namespace {

const char kWrongKey[] = "wrong passphrase or not this database's key";

// One run of the integrity check.
struct VzCheck {
  sqlite3 *db;
  const char *zDb;
  verivozi_check_callback xCallback;
  void *pContext;
  int bStopped = 0;
  int nFound = 0;

  // Hands an item to the callback; false when the callback stopped the check.
  bool report(int eKind, unsigned int pgno, const std::string &text) {
    nFound++;
    if (!xCallback || bStopped) return !bStopped;
    VerIvoziCheckItem item = {eKind, pgno, pgno == 1, text.c_str()};
    if (xCallback(pContext, &item) != 0) bStopped = 1;
    return !bStopped;
  }
};

struct VzBadPage {
  unsigned int pgno;
  int bTruncated;
};

// Page count of the database: the header's (bytes 28-31, when bytes 92-95 say it is valid),
// at most what the file holds; the file's when page 1 cannot be read.
unsigned int vzPageCount(VerIvoziCtx *k, const unsigned char *page1, int bPage1Ok,
                         sqlite3_int64 fileSize, int P) {
  sqlite3_int64 nFile = (fileSize + P - 1) / P;
  if (nFile > 0xffffffffLL) nFile = 0xffffffffLL;
  if (!bPage1Ok) return (unsigned int)nFile;
  unsigned char a[8], b[4];
  memcpy(a, page1 + 24, 8);
  memcpy(b, page1 + 92, 4);
  if (vzCryptRange(k->ctx, 1, 24 - 23, a, 8) != 0 || vzCryptRange(k->ctx, 1, 92 - 23, b, 4) != 0) {
    return (unsigned int)nFile;
  }
  unsigned int nHdr =
      ((unsigned int)a[4] << 24) | ((unsigned int)a[5] << 16) | ((unsigned int)a[6] << 8) | a[7];
  if (memcmp(a, b, 4) != 0 || nHdr == 0 || nHdr > nFile) return (unsigned int)nFile;
  return nHdr;
}

// Checks the code of pages 1 to nPages straight from the file below the codec, in runs of 64
// pages. SQLITE_OK with the failing pages in *pBad and the checked count in *pnChecked.
int vzScanPages(VzFile *f, VerIvoziCtx *k, int P, int U, unsigned int nPages,
                std::vector<VzBadPage> *pBad, unsigned int *pnChecked) {
  const int kRun = 64;
  const unsigned int pending = (unsigned int)(0x40000000 / P) + 1; /* never written */
  unsigned char *buf = (unsigned char *)sqlite3_malloc64((sqlite3_uint64)P * kRun);
  if (!buf) return SQLITE_NOMEM;
  int rc = SQLITE_OK;
  *pnChecked = 0;
  for (unsigned int first = 1; first <= nPages && rc == SQLITE_OK; first += kRun) {
    unsigned int n = nPages - first + 1 < (unsigned int)kRun ? nPages - first + 1 : kRun;
    int nGot = 0;
    rc = vzVfsReadRaw(f, buf, (int)n * P, (sqlite3_int64)(first - 1) * P, &nGot);
    for (unsigned int i = 0; i < n && rc == SQLITE_OK; i++) {
      unsigned int pgno = first + i;
      if (pgno == pending) continue;
      ++*pnChecked;
      if (nGot - (int)i * P < U + VERIVOZI_RESERVED_BYTES) {
        pBad->push_back({pgno, 1});
        continue;
      }
      int r = vzVerifyPage(k, pgno, buf + (size_t)i * P, U, 0);
      if (r < 0) rc = SQLITE_NOMEM;
      if (r > 0) pBad->push_back({pgno, 0});
    }
  }
  OPENSSL_cleanse(buf, (size_t)P * kRun);
  sqlite3_free(buf);
  return rc;
}

// Step 1 for a keyed database: *pbPage1Ok says whether page 1's code fits the key (the keys
// come from its salt). Reports the failing pages, or the key item. With bLock, the check holds
// a shared lock of its own on the file while it reads. SQLITE_OK, SQLITE_NOTADB (the key does
// not fit) or the error that stopped it.
int vzCheckPages(VzCheck &c, VzFile *f, VerIvoziCtx *k, int bLock, int bPage1Only, int *pbPage1Ok) {
  int P = 0, nReserve = 0;
  if (!vzVfsGeometry(f, &P, &nReserve)) return SQLITE_OK; /* no pages: nothing to check */
  int U = P - (nReserve > VERIVOZI_RESERVED_BYTES ? nReserve : VERIVOZI_RESERVED_BYTES);
  if (bLock) {
    int rc = vzVfsRawLock(f, SQLITE_LOCK_SHARED);
    if (rc != SQLITE_OK) return rc;
  }
  std::vector<unsigned char> page1((size_t)P);
  std::vector<VzBadPage> bad;
  unsigned int nChecked = 0;
  sqlite3_file *sf = (sqlite3_file *)f;
  sqlite3_int64 size = 0;
  int nGot = 0;
  int rc = sf->pMethods->xFileSize(sf, &size);
  if (rc == SQLITE_OK) rc = vzVfsReadRaw(f, page1.data(), P, 0, &nGot);
  if (rc == SQLITE_OK && vzVfsKeysForPageOne(f, page1.data()) != 0) rc = SQLITE_NOMEM;
  if (rc == SQLITE_OK) {
    *pbPage1Ok = nGot >= U + VERIVOZI_RESERVED_BYTES && vzVerifyPage(k, 1, page1.data(), U, 0) == 0;
    if (!*pbPage1Ok || !bPage1Only) {
      unsigned int nPages = vzPageCount(k, page1.data(), *pbPage1Ok, size, P);
      rc = vzScanPages(f, k, P, U, nPages, &bad, &nChecked);
    }
  }
  OPENSSL_cleanse(page1.data(), page1.size());
  if (bLock) vzVfsRawLock(f, SQLITE_LOCK_NONE);
  if (rc != SQLITE_OK) return rc;
  if (!*pbPage1Ok && bad.size() * 2 > nChecked) {
    c.report(VERIVOZI_CHECK_KEY, 0, kWrongKey);
    return SQLITE_NOTADB;
  }
  for (const VzBadPage &b : bad) {
    std::string text = "page " + std::to_string(b.pgno) + (b.pgno == 1 ? " (the header page)" : "");
    text += b.bTruncated ? ": the file ends inside it" : ": its stored authentication code differs";
    if (!c.report(VERIVOZI_CHECK_PAGE, b.pgno, text)) break;
  }
  return SQLITE_OK;
}

// Step 2: the engine's integrity_check of the database; each line but "ok" is reported.
// SQLITE_OK when it ran (found or not), or the error that is not about the file's content.
int vzEngineCheck(VzCheck &c) {
  char *zSql = sqlite3_mprintf("PRAGMA \"%w\".integrity_check", c.zDb);
  if (!zSql) return SQLITE_NOMEM;
  sqlite3_stmt *st = nullptr;
  int rc = sqlite3_prepare_v2(c.db, zSql, -1, &st, nullptr);
  sqlite3_free(zSql);
  while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
    const char *z = (const char *)sqlite3_column_text(st, 0);
    if (z && strcmp(z, "ok") == 0) continue;
    if (!c.report(VERIVOZI_CHECK_ENGINE, 0, z ? z : "")) break;
    rc = SQLITE_OK;
  }
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
  if ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB) {
    c.report(VERIVOZI_CHECK_ENGINE, 0,
             std::string("the engine's check stopped: ") + sqlite3_errmsg(c.db));
    rc = SQLITE_OK;
  }
  sqlite3_finalize(st);
  return rc;
}

// Runs one statement without rows; the engine's result.
int vzExec(sqlite3 *db, const char *zSql) {
  return sqlite3_exec(db, zSql, nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" {

unsigned int verivozi3_failed_page(sqlite3 *db, const char **pzDbName) {
  if (pzDbName) *pzDbName = nullptr;
  if (!db) return 0;
  for (int i = 0; const char *zName = sqlite3_db_name(db, i); i++) {
    VzFile *f = nullptr;
    if (vzVfsFile(db, zName, &f) != 1) continue;
    if (unsigned int pgno = vzVfsFailedPage(f)) {
      if (pzDbName) *pzDbName = zName;
      return pgno;
    }
  }
  return 0;
}

int verivozi3_integrity_check(sqlite3 *db, const char *zSchema, verivozi_check_callback xCallback,
                              void *pContext) {
  if (!db) return SQLITE_MISUSE;
  VzCheck c{db, zSchema ? zSchema : "main", xCallback, pContext};
  if (verivozi3_is_keyed(db, c.zDb) < 0) {
    std::string text = std::string("no such database: ") + c.zDb;
    return verivozi_error(db, SQLITE_ERROR, text.c_str(), nullptr);
  }
  VzFile *f = nullptr;
  VerIvoziCtx *k = vzVfsFile(db, c.zDb, &f) == 1 ? vzVfsGetKey(f) : nullptr;
  // Outside every transaction the check has one of its own; with no transaction on this
  // database, its first look at the file is under a lock of its own, before the engine reads.
  const int bOwnTxn = sqlite3_get_autocommit(db);
  const int bNoTxn = sqlite3_txn_state(db, c.zDb) == SQLITE_TXN_NONE;
  int rc = SQLITE_OK;
  int bPage1Ok = 1;
  if (k && bNoTxn) {
    // Page 1 first: only a key that fits may let the engine read (and roll a journal back).
    rc = vzCheckPages(c, f, k, 1, 1, &bPage1Ok);
    if (rc == SQLITE_NOTADB) return SQLITE_NOTADB;
  }
  int bVerifyWas = -1;
  int bBegun = 0;
  if (rc == SQLITE_OK && bOwnTxn) {
    rc = vzExec(db, "BEGIN");
    bBegun = rc == SQLITE_OK;
  }
  if (rc == SQLITE_OK && bPage1Ok) {
    // The engine's first read of the database: takes its shared lock, rolls a hot journal back.
    char *z = sqlite3_mprintf("PRAGMA \"%w\".schema_version", c.zDb);
    rc = z ? vzExec(db, z) : SQLITE_NOMEM;
    sqlite3_free(z);
    if ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB) {
      c.report(VERIVOZI_CHECK_ENGINE, 0,
               std::string("the engine cannot read the database: ") + sqlite3_errmsg(db));
      rc = SQLITE_OK;
    }
    if (rc == SQLITE_OK && k) {
      int bOk = 1;
      rc = vzCheckPages(c, f, k, 0, 0, &bOk);
    }
  }
  if (rc == SQLITE_OK && !c.bStopped && k && !bBegun && c.nFound) {
    // In the caller's transaction the engine would meet the damaged pages with their check on,
    // and a failed read there leaves the caller's transaction unable to commit.
    c.report(VERIVOZI_CHECK_ENGINE, 0,
             "the engine's check was not run: damaged pages, inside a transaction");
  } else if (rc == SQLITE_OK && !c.bStopped) {
    if (k && bBegun) bVerifyWas = vzVfsSetVerify(f, 0);
    rc = vzEngineCheck(c);
  }
  if (bVerifyWas >= 0) vzVfsSetVerify(f, bVerifyWas);
  if (bBegun) vzExec(db, "ROLLBACK");
  // Pages read without their check during the engine's check do not stay in the cache.
  if (bVerifyWas >= 0) sqlite3_file_control(db, c.zDb, SQLITE_FCNTL_RESET_CACHE, nullptr);
  if (rc == SQLITE_NOTADB) return rc;
  if (rc != SQLITE_OK) return verivozi_error(db, rc, sqlite3_errstr(rc), nullptr);
  if (c.bStopped) return SQLITE_ABORT;
  return c.nFound ? SQLITE_CORRUPT : SQLITE_OK;
}

}  // extern "C"

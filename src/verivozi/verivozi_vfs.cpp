/* verivozi_vfs.cpp: the page codec of encrypted databases, an SQLite VFS shim.
**
** OVERVIEW
**
**   The distribution's SQLite has no page-codec hook, so the codec sits below the engine: this
**   VFS ("verivozi") is registered over the default VFS, as the new default, when the library
**   loads. Every connection in the process therefore opens its files through it; files of a
**   database without a key pass straight through to the VFS below, so connections that other
**   code opens on the engine see no change. The engine only ever sees plain pages with the
**   standard header; the bytes in a keyed database file and its rollback journal are those of
**   the encrypted file format (verivozi_ctx.cpp has the page layout).
**
** USING
**
**   A database is keyed by installing a key context on its file object (vzVfsSetKey, called by
**   _verivozi3_passphrase, which finds the object with SQLITE_FCNTL_FILE_POINTER). An ATTACH
**   through the library's statement preparation arms the next database open on the same thread
**   (vzVfsArmAttach) from inside the statement, so the new entry is keyed before the engine
**   reads its header or schema; VACUUM INTO arms its output file the same way. A keyed
**   database's first transaction may outgrow the page cache, so the engine can write pages of
**   a new file before its page 1: those are encrypted with the key's geometry (the page size
**   of the write, the reserved bytes asked for when the key was applied) and read back with it
**   until page 1 is there. Which files are wrapped:
**
**     MAIN_DB         always (a key may come later); keyed: pages transformed
**     MAIN_JOURNAL    always; linked to its database with sqlite3_database_file_object; when
**                     that database is keyed, page records are transformed
**     WAL             never wrapped; opening the WAL of a keyed database fails (CANTOPEN)
**     TEMP_DB, TEMP_JOURNAL, TRANSIENT_DB, SUBJOURNAL
**                     nameless scratch files (the temporary database, VACUUM's copy, sorter
**                     runs, statement journals, and the file of a main database with an empty
**                     name): always encrypted with AES-128-CTR under a random key of their
**                     own that lives only in memory, every write with a key stream used once
**                     (VzTempMap), whatever was open when they were opened: rows of a keyed
**                     database may be copied or sorted into any of them later
**     anything else   passed through (opened directly by the VFS below)
**
** NEW DATABASES MADE THROUGH THE LIBRARY
**
**   They get 10 reserved bytes per page (room for the authentication code) and page size
**   1024. verivozi3_open_v2 and the key functions ask the engine for them with
**   SQLITE_FCNTL_RESERVE_BYTES and PRAGMA page_size while the file is still empty. An ATTACH
**   through the library cannot reach the new entry before the engine reads its header, so the
**   armed open marks the file as made by the library, and the header read of such a file while
**   it is still empty reports page size 1024 and 10 reserved bytes, which the engine adopts as
**   it would from an existing file. Files of other connections get neither.
**
** WHAT THE ENGINE SEES AND WHAT THE FILE HOLDS (keyed database file)
**
**   The engine's page 1 carries "SQLite format 3\0" in bytes 0-15; the file carries the
**   verifier and salt there (create mode) or the bytes it already had (open mode; a new file
**   gets a random salt and its verifier, drawn when it first needs keys: vzChooseNewPrefix).
*Writes: the page is copied into a buffer of the shim, bytes 0-15 of page 1 are
**   replaced, the page is encrypted there (verivozi_encrypt / verivozi_decrypt, operation 6)
**   and written; the engine's buffer is never changed. Reads: any range at any offset (the
**   100-byte header, the 16 bytes at offset 24 of every transaction start, overflow content
**   read directly by the b-tree) is decrypted alone (counter mode); bytes 0-15 of page 1 go
**   back to the engine as the header text. A short read decrypts only the bytes the file had.
**
** ROLLBACK JOURNAL
**
**   The pager writes a record as three calls: the page number (4 bytes at a), the page
**   (P bytes at a+4), the checksum (4 bytes at a+4+P), and reads it back in the same order.
**   A P-byte write (read) directly after a 4-byte write (read) at the offset before it is a
**   page record: its image is the page's encrypted file image for that page number, built in
**   the key context's journal buffer. The checksum the engine computed over the plain page is
**   moved to the image (the pager's checksum is a sum of sampled bytes, so the difference of
**   the two sums is added on write and taken off on read): the stored checksum is that of the
**   encrypted image, as with a codec inside the engine, and an engine without the key rolls
**   the journal back correctly too. A rollback writes the record's image back to the file as
**   it is (vzRollbackImage), so a connection under a wrong key rolls back without spoiling a
**   page's code. Journal headers, the super-journal name and record page
**   numbers stay clear.
**
** INVARIANTS
**
**   1. No plain page of a keyed database reaches the VFS below: main file writes are whole
**      pages encrypted in the shim's buffer; a write that does not fit the page geometry is
**      refused with SQLITE_IOERR_WRITE instead of being written.
**   2. The engine's buffers are never modified by a write; reads modify only the bytes read.
**   3. A keyed file keeps its page size, at least 10 reserved bytes and rollback journaling:
**      a page 1 that changes the page size, has fewer than 10 reserved bytes or a WAL version
**      number is refused (SQLITE_IOERR_WRITE); PRAGMA journal_mode=WAL on a keyed database
**      fails at prepare time with "WAL mode is not supported on an encrypted database"; the WAL
**      file of a keyed database is never opened.
**   4. Memory-mapped I/O is never used on a keyed file: xFetch hands out no mapping, so the
**      engine reads.
**   5. Read and write errors of the VFS below pass up unchanged.
**   6. A key context belongs to exactly one file object and is freed (wiped) when that file
**      closes, when it is replaced, or when the key is removed; a journal reaches its
**      database's context only through its link, which the database clears when it closes.
**   7. An armed attach is consumed by the next main-database xOpen on its thread when that
**      open names the armed file; a main-database open of another file drops it and, if a key
**      was armed, fails (CANTOPEN). Whatever is left is dropped when the statement that armed
**      it ends (verivozi_prepare.cpp).
**
**   8. No page of a keyed database reaches the engine unless its stored authentication code
**      is the one its encrypted region gives under the key: a read that touches a page whose
**      code differs, or of which the file holds only a part, fails with SQLITE_CORRUPT and
**      names the page (sqlite3_log, verivozi3_failed_page); the whole page is read for the
**      check when the engine asks for part of it. PRAGMA verivozi_verify=OFF (or the URI
**      parameter verivozi_verify=off) turns the check off for one file, to read what is left
**      of a damaged one.
**
**   1 and 3 are checked before every write of a keyed file (vzMainWrite) and are not debug
**   checks: a write that would break them is refused in every build; 8 before every read.
**
** IMPLEMENTATION NOTES
**
**   The structure follows the page-checksum shim of the SQLite sources: the shim's file object
**   comes first and the lower file follows it (ORIGFILE), szOsFile is the sum of both, the
**   lower VFS is kept in pAppData, pass-through methods are one line, and after a failed open
**   pMethods is zero. Every method is declared before the method tables, and every slot of the
**   tables is named.
*/

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>

#include "verivozi_int.h"

/* File kinds. */
#define VZ_MAIN 1    /* main database */
#define VZ_JOURNAL 2 /* rollback journal of a main database */
#define VZ_TEMP 3    /* nameless scratch file, encrypted under its own key */

/* Scratch files: every write is encrypted with a key stream of its own, AES-128-CTR under the
** file's random key with the counter block (write number, 64 bits) || (block index in that
** write's stream, 64 bits), so no key-stream byte is ever used twice, however often the engine
** rewrites an offset. The map says, for every written byte, which write's stream it carries
** and where that stream starts; it lives in memory only, as the files never outlive the
** connection. A write that continues the most recent one where it ended continues its stream
** (bytes of it never used before), so sequential writes make one piece. */
struct VzTempPiece {
  sqlite3_int64 end;      /* one past the piece's last byte */
  unsigned long long ctr; /* write number */
  sqlite3_int64 base;     /* file offset where that write's key stream starts */
};
struct VzTempMap {
  std::map<sqlite3_int64, VzTempPiece> pieces; /* by first byte; never overlapping */
  unsigned long long nextCtr = 1;
  int bLast = 0; /* the most recent write may be continued at lastEnd */
  unsigned long long lastCtr = 0;
  sqlite3_int64 lastBase = 0, lastEnd = 0;
};

struct VzFile {
  sqlite3_file base;      /* first: what the engine holds */
  int eKind;              /* VZ_MAIN, VZ_JOURNAL, VZ_TEMP */
  sqlite3_vfs *pLowerVfs; /* the VFS below */
  /* VZ_MAIN */
  VerIvoziCtx *pKey;       /* installed key context, owned; null: pass-through */
  int bLibraryNew;         /* opened by an ATTACH through the library */
  unsigned char aHdr[24];  /* bytes 0-23 of the file as last read or written */
  int bHdr;                /* aHdr is valid */
  int bEmpty;              /* the file had no bytes at its last header look */
  int szPage;              /* page size P from the header, 0 unknown */
  int nReserve;            /* reserved bytes per page from the header */
  int nEarlyU;             /* usable size of pages written before page 1 was (0: none) */
  unsigned char *aBuf;     /* write buffer of szPage bytes */
  int nBuf;                /* its size */
  VzFile *pJrnl;           /* the open journal linked to this database, or null */
  int bVerify;             /* pages read are checked against their authentication code */
  unsigned int failedPg;   /* the page whose check failed at the most recent read, or 0 */
  unsigned char aVers[16]; /* bytes 24-39 of the page-1 image whose code last passed */
  int bVers;               /* aVers is valid (for the current key) */
  const char *zPath;       /* the name the file was opened with (the engine's; lives as long) */
  unsigned char *aRb;      /* the last page record read back from the journal: its file image
                           ** (szPage bytes), then the plain page handed to the engine */
  int nRb;                 /* size of aRb */
  unsigned int rbPgno;     /* its page number, 0: none */
  unsigned char aNewPrefix[16]; /* bytes 0-15 chosen for this file while it has no page 1 */
  int bNewPrefix;               /* aNewPrefix is set (for the installed key) */
  /* VZ_JOURNAL */
  VzFile *pDb;           /* the database this journal belongs to, or null */
  int szJPage;           /* page size from the journal header, 0 unknown */
  sqlite3_int64 iW4;     /* offset of the last 4-byte write that may be a page number */
  unsigned int w4;       /* its value */
  int bW4;               /* iW4/w4 valid */
  sqlite3_int64 iWCk;    /* where the checksum of the last page record goes */
  unsigned int wCkDelta; /* image sum minus plain sum of that record */
  int bWCk;              /* a checksum write is expected at iWCk */
  sqlite3_int64 iR4;     /* the same three for reads */
  unsigned int r4;
  int bR4;
  sqlite3_int64 iRCk;
  unsigned int rCkDelta;
  int bRCk;
  /* VZ_TEMP */
  EVP_CIPHER_CTX *pTemp; /* AES-128-CTR under a random key of this file */
  VzTempMap *pMap;       /* which write's key stream each written byte carries */
};

#define ORIGFILE(p) ((sqlite3_file *)(((VzFile *)(p)) + 1))
#define ORIGVFS(p) ((sqlite3_vfs *)((p)->pAppData))

static const unsigned char kHeaderText[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                              'o', 'r', 'm', 'a', 't', ' ', '3', 0};
static const unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

/* The armed attach of this thread (invariant 7). */
struct VzArmed {
  int bArmed;
  int bLibraryNew;
  unsigned long long gen;
  char *azFull[2]; /* full paths the open may name, null: unused */
  int nFull;
  int bAny;          /* no path given: the next main database open, whatever its name */
  VerIvoziCtx *pKey; /* key to install, may be null */
  void clear() {
    verivozi_ctx_free(pKey);
    pKey = nullptr;
    for (char *&z : azFull) {
      sqlite3_free(z);
      z = nullptr;
    }
    nFull = 0;
    bAny = 0;
    bArmed = 0;
    bLibraryNew = 0;
  }
  ~VzArmed() { clear(); } /* a thread that ends armed frees (and wipes) the key */
};
static thread_local VzArmed tArmed;
/* Set while this thread opens the shared-cache probe of vzVfsIsShareable: its open takes
** nothing armed. */
static thread_local int tProbing;
static std::atomic<unsigned long long> gArmGen{0};

/* ---- Forward declarations ---------------------------------------------------------------- */

static int vzClose(sqlite3_file *);
static int vzRead(sqlite3_file *, void *, int iAmt, sqlite3_int64 iOfst);
static int vzWrite(sqlite3_file *, const void *, int iAmt, sqlite3_int64 iOfst);
static int vzTruncate(sqlite3_file *, sqlite3_int64 size);
static int vzSync(sqlite3_file *, int flags);
static int vzFileSize(sqlite3_file *, sqlite3_int64 *pSize);
static int vzLock(sqlite3_file *, int);
static int vzUnlock(sqlite3_file *, int);
static int vzCheckReservedLock(sqlite3_file *, int *pResOut);
static int vzFileControl(sqlite3_file *, int op, void *pArg);
static int vzSectorSize(sqlite3_file *);
static int vzDeviceCharacteristics(sqlite3_file *);
static int vzShmMap(sqlite3_file *, int iPg, int pgsz, int, void volatile **);
static int vzShmLock(sqlite3_file *, int offset, int n, int flags);
static void vzShmBarrier(sqlite3_file *);
static int vzShmUnmap(sqlite3_file *, int deleteFlag);
static int vzFetch(sqlite3_file *, sqlite3_int64 iOfst, int iAmt, void **pp);
static int vzUnfetch(sqlite3_file *, sqlite3_int64 iOfst, void *p);

static int vzOpen(sqlite3_vfs *, const char *zName, sqlite3_file *, int flags, int *pOutFlags);
static int vzDelete(sqlite3_vfs *, const char *zName, int syncDir);
static int vzAccess(sqlite3_vfs *, const char *zName, int flags, int *);
static int vzFullPathname(sqlite3_vfs *, const char *zName, int nOut, char *zOut);
static void *vzDlOpen(sqlite3_vfs *, const char *zFilename);
static void vzDlError(sqlite3_vfs *, int nByte, char *zErrMsg);
static void (*vzDlSym(sqlite3_vfs *, void *, const char *zSymbol))(void);
static void vzDlClose(sqlite3_vfs *, void *);
static int vzRandomness(sqlite3_vfs *, int nByte, char *zOut);
static int vzSleep(sqlite3_vfs *, int microseconds);
static int vzCurrentTime(sqlite3_vfs *, double *);
static int vzGetLastError(sqlite3_vfs *, int, char *);
static int vzCurrentTimeInt64(sqlite3_vfs *, sqlite3_int64 *);
static int vzSetSystemCall(sqlite3_vfs *, const char *, sqlite3_syscall_ptr);
static sqlite3_syscall_ptr vzGetSystemCall(sqlite3_vfs *, const char *z);
static const char *vzNextSystemCall(sqlite3_vfs *, const char *zName);

/* Methods of main database files: version 3, shared memory passed down (WAL of a keyed
** database is refused at open), mapping refused while keyed. */
static const sqlite3_io_methods vzMainMethods = {
    3,                       /* iVersion */
    vzClose,                 /* xClose */
    vzRead,                  /* xRead */
    vzWrite,                 /* xWrite */
    vzTruncate,              /* xTruncate */
    vzSync,                  /* xSync */
    vzFileSize,              /* xFileSize */
    vzLock,                  /* xLock */
    vzUnlock,                /* xUnlock */
    vzCheckReservedLock,     /* xCheckReservedLock */
    vzFileControl,           /* xFileControl */
    vzSectorSize,            /* xSectorSize */
    vzDeviceCharacteristics, /* xDeviceCharacteristics */
    vzShmMap,                /* xShmMap */
    vzShmLock,               /* xShmLock */
    vzShmBarrier,            /* xShmBarrier */
    vzShmUnmap,              /* xShmUnmap */
    vzFetch,                 /* xFetch */
    vzUnfetch                /* xUnfetch */
};

/* Methods of journals and scratch files: no shared memory, no mapping. */
static const sqlite3_io_methods vzAuxMethods = {
    3,                       /* iVersion */
    vzClose,                 /* xClose */
    vzRead,                  /* xRead */
    vzWrite,                 /* xWrite */
    vzTruncate,              /* xTruncate */
    vzSync,                  /* xSync */
    vzFileSize,              /* xFileSize */
    vzLock,                  /* xLock */
    vzUnlock,                /* xUnlock */
    vzCheckReservedLock,     /* xCheckReservedLock */
    vzFileControl,           /* xFileControl */
    vzSectorSize,            /* xSectorSize */
    vzDeviceCharacteristics, /* xDeviceCharacteristics */
    0,                       /* xShmMap */
    0,                       /* xShmLock */
    0,                       /* xShmBarrier */
    0,                       /* xShmUnmap */
    vzFetch,                 /* xFetch */
    vzUnfetch                /* xUnfetch */
};

static sqlite3_vfs vzVfs = {
    3,                  /* iVersion */
    0,                  /* szOsFile (set when registered) */
    1024,               /* mxPathname (set when registered) */
    0,                  /* pNext */
    "verivozi",         /* zName */
    0,                  /* pAppData: the VFS below */
    vzOpen,             /* xOpen */
    vzDelete,           /* xDelete */
    vzAccess,           /* xAccess */
    vzFullPathname,     /* xFullPathname */
    vzDlOpen,           /* xDlOpen */
    vzDlError,          /* xDlError */
    vzDlSym,            /* xDlSym */
    vzDlClose,          /* xDlClose */
    vzRandomness,       /* xRandomness */
    vzSleep,            /* xSleep */
    vzCurrentTime,      /* xCurrentTime */
    vzGetLastError,     /* xGetLastError */
    vzCurrentTimeInt64, /* xCurrentTimeInt64 */
    vzSetSystemCall,    /* xSetSystemCall */
    vzGetSystemCall,    /* xGetSystemCall */
    vzNextSystemCall    /* xNextSystemCall */
};

static int vzIsOurs(const sqlite3_file *f) {
  return f && (f->pMethods == &vzMainMethods || f->pMethods == &vzAuxMethods);
}

/* ---- Small helpers ------------------------------------------------------------------------ */

static unsigned int vzGet4(const unsigned char *p) {
  return ((unsigned int)p[0] << 24) | ((unsigned int)p[1] << 16) | ((unsigned int)p[2] << 8) | p[3];
}

static void vzPut4(unsigned char *p, unsigned int v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

/* The pager's checksum samples: bytes P-200, P-400, ... above 0. */
static unsigned int vzCksumSum(const unsigned char *a, int P) {
  unsigned int s = 0;
  for (int i = P - 200; i > 0; i -= 200) s += a[i];
  return s;
}

/* Page number of the super-journal record (the page holding the pending byte). */
static unsigned int vzSuperJournalPgno(int P) { return (unsigned int)(0x40000000 / P) + 1; }

static void vzLogRefusal(int rc, const char *zWhat) { sqlite3_log(rc, "verivozi: %s", zWhat); }

/* Takes note of header bytes [iOfst, iOfst+n) of a main file. */
static void vzNoteHeader(VzFile *p, const unsigned char *z, int n, sqlite3_int64 iOfst) {
  if (iOfst != 0 || n < 24) return;
  memcpy(p->aHdr, z, 24);
  p->bHdr = 1;
  p->bEmpty = 0;
  int P = (z[16] << 8) | (z[17] << 16);
  if (P >= 512 && P <= 65536 && (P & (P - 1)) == 0) {
    p->szPage = P;
    p->nReserve = z[20];
  }
}

/* Reads the header from the file below when it is not known. 0 or an I/O error. */
static int vzLoadHeader(VzFile *p) {
  if (p->bHdr) return SQLITE_OK;
  unsigned char z[24];
  int rc = ORIGFILE(p)->pMethods->xRead(ORIGFILE(p), z, 24, 0);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    sqlite3_int64 sz = 0;
    int rc2 = ORIGFILE(p)->pMethods->xFileSize(ORIGFILE(p), &sz);
    if (rc2 != SQLITE_OK) return rc2;
    if (sz == 0) {
      memset(p->aHdr, 0, 24);
      p->bEmpty = 1;
      return SQLITE_OK; /* no header yet: bHdr stays 0 */
    }
    return SQLITE_OK; /* a fragment of a header: geometry stays unknown */
  }
  if (rc != SQLITE_OK) return rc;
  vzNoteHeader(p, z, 24, 0);
  return SQLITE_OK;
}

/* 1 when the file has no page 1 yet: no bytes at offset 0, or only the zeros of a hole before
** pages the engine spilled ahead of it. */
static int vzNoPageOne(const VzFile *p) {
  static const unsigned char kZero[24] = {0};
  return !p->bHdr || (!p->szPage && memcmp(p->aHdr, kZero, 24) == 0);
}

/* Bytes 0-15 for a new file under an open-mode key: a random salt and its verifier, as a
** create-mode key writes them, so that no two files share keys through a passphrase alone.
** The keys for that salt are derived into k now (the page-1 step then finds them cached).
** 0, or an error code (random generator, memory). */
static int vzChooseNewPrefix(VzFile *p, VerIvoziCtx *k) {
  if (p->bNewPrefix) return SQLITE_OK;
  int S = vzSaltLength(k->mode);
  unsigned char salt[15] = {0}, pwver[2];
  if (vzRandom(salt, S) != 0) return SQLITE_IOERR;
  size_t L = strnlen(k->passphrase, sizeof(k->passphrase));
  if (vzFcrypt(k->mode, k->passphrase, L, salt, pwver, k->ctx) != 0 ||
      verivozi_ctx_set_authctx(k, k->ctx->auth) != 0) {
    OPENSSL_cleanse(salt, sizeof(salt));
    return SQLITE_IOERR_NOMEM;
  }
  k->pageOneOk = 0;
  memset(p->aNewPrefix, 0, 16);
  memcpy(p->aNewPrefix, pwver, 2);
  memcpy(p->aNewPrefix + 2, salt, (size_t)S);
  OPENSSL_cleanse(salt, sizeof(salt));
  p->bNewPrefix = 1;
  return SQLITE_OK;
}

/* The file's bytes 0-15 for an open-mode key: what the file has; for a file without page 1,
** those chosen for it (vzChooseNewPrefix). Zeros without an open-mode key. 0 or an error. */
static int vzFilePrefix(VzFile *p, unsigned char *aPrefix) {
  if (!vzNoPageOne(p)) {
    memcpy(aPrefix, p->aHdr, 16);
    return SQLITE_OK;
  }
  memset(aPrefix, 0, 16);
  VerIvoziCtx *k = p->pKey;
  if (!k || k->bCreate || !k->ctx) return SQLITE_OK;
  int rc = vzChooseNewPrefix(p, k);
  if (rc == SQLITE_OK) memcpy(aPrefix, p->aNewPrefix, 16);
  return rc;
}

/* Sets the key context's geometry from the file's. 0, or -1 when it is unusable. */
static int vzKeyGeometry(VzFile *p, VerIvoziCtx *k, int P, int nReserve) {
  if (P < 512 || nReserve < VERIVOZI_RESERVED_BYTES || nReserve >= P - 480) return -1;
  k->szPage = P;
  k->pageSize = P - nReserve;
  (void)p;
  return 0;
}

/* Makes sure the key has its keys before page 1's region is decrypted: the page-1 step on the
** file's bytes 0-15 (those just read when the read covered them). Open mode runs it again for
** every read of those bytes, so keys follow the salt in the file; the derivation is cached. */
static int vzEnsureKeys(VzFile *p, VerIvoziCtx *k, const unsigned char *aRawPrefix) {
  if (k->pageOneOk && (k->bCreate || !aRawPrefix)) return 0;
  unsigned char img[24] = {0};
  if (aRawPrefix) {
    memcpy(img, aRawPrefix, 16);
  } else if (vzFilePrefix(p, img) != SQLITE_OK) {
    return SQLITE_IOERR;
  }
  img[20] = VERIVOZI_RESERVED_BYTES;
  k->pageOneOk = 0;
  return vzPageOneStep(k, img);
}

/* Open mode: keys for a page other than page 1 before page 1 passed (a journal played back
** at open, a direct read): derived from the salt in the file's bytes 0-15, as page 1 would. */
static int vzKeysReady(VzFile *pDb, VerIvoziCtx *k) {
  if (k->ctx && k->ctx->bKeyed && k->auth_ctx && k->pageOneOk) return 0;
  int rc = vzLoadHeader(pDb);
  if (rc != SQLITE_OK) return rc;
  return vzEnsureKeys(pDb, k, nullptr);
}

/* Decrypts bytes [iOfst, iOfst+n) of a keyed main file held in z (raw on entry). */
static int vzDecryptRange(VzFile *p, VerIvoziCtx *k, int P, int U, unsigned char *z, int n,
                          sqlite3_int64 iOfst) {
  vzCryptHint(k->ctx, U);
  sqlite3_int64 end = iOfst + n;
  sqlite3_int64 pos = iOfst;
  while (pos < end) {
    unsigned int pgno = (unsigned int)(pos / P) + 1;
    sqlite3_int64 pageStart = (sqlite3_int64)(pgno - 1) * P;
    sqlite3_int64 pageEnd = pageStart + P;
    sqlite3_int64 segEnd = end < pageEnd ? end : pageEnd;
    int rs = pgno == 1 ? 23 : 0;
    sqlite3_int64 a = pos > pageStart + rs ? pos : pageStart + rs;
    sqlite3_int64 b = segEnd < pageStart + U ? segEnd : pageStart + U;
    if (pgno == 1) {
      const unsigned char *raw = (iOfst == 0 && n >= 16) ? z : nullptr;
      if (vzEnsureKeys(p, k, raw) != 0) return SQLITE_IOERR_READ;
    } else if (vzKeysReady(p, k) != 0) {
      return SQLITE_IOERR_READ;
    }
    if (a < b) {
      if (vzCryptRange(k->ctx, pgno, (int)(a - pageStart - rs), z + (a - iOfst), (int)(b - a)) !=
          0) {
        return SQLITE_IOERR_READ;
      }
    }
    if (pgno == 1 && pos < 16) {
      /* The engine sees its header text where the file has the verifier and salt. */
      sqlite3_int64 hEnd = segEnd < 16 ? segEnd : 16;
      memcpy(z + (pos - iOfst), kHeaderText + pos, (size_t)(hEnd - pos));
    }
    pos = segEnd;
  }
  return SQLITE_OK;
}

/* Scratch files: XOR n bytes of z with the key stream of write ctr from stream offset off. */
static int vzTempStream(VzFile *p, unsigned long long ctr, sqlite3_int64 off, unsigned char *z,
                        int n) {
  unsigned char iv[16];
  unsigned long long blk = (unsigned long long)off / 16;
  for (int i = 0; i < 8; i++) {
    iv[7 - i] = (unsigned char)(ctr >> (8 * i));
    iv[15 - i] = (unsigned char)(blk >> (8 * i));
  }
  int outl = 0;
  if (!EVP_EncryptInit_ex2(p->pTemp, nullptr, nullptr, iv, nullptr)) return -1;
  int skip = (int)(off % 16);
  if (skip) {
    unsigned char pad[16] = {0};
    if (!EVP_EncryptUpdate(p->pTemp, pad, &outl, pad, skip)) return -1;
    OPENSSL_cleanse(pad, sizeof(pad));
  }
  while (n > 0) {
    int m = n > (1 << 20) ? (1 << 20) : n;
    if (!EVP_EncryptUpdate(p->pTemp, z, &outl, z, m)) return -1;
    z += m;
    n -= m;
  }
  return 0;
}

/* Scratch files: decrypts the bytes [iOfst, iOfst+n) just read into z; bytes that no write put
** there (holes, which read as zeros) stay as read. */
static int vzTempDecrypt(VzFile *p, unsigned char *z, int n, sqlite3_int64 iOfst) {
  std::map<sqlite3_int64, VzTempPiece> &m = p->pMap->pieces;
  sqlite3_int64 end = iOfst + n;
  auto it = m.upper_bound(iOfst);
  if (it != m.begin()) --it;
  for (; it != m.end() && it->first < end; ++it) {
    sqlite3_int64 a = it->first > iOfst ? it->first : iOfst;
    sqlite3_int64 b = it->second.end < end ? it->second.end : end;
    if (a >= b) continue;
    if (vzTempStream(p, it->second.ctr, a - it->second.base, z + (a - iOfst), (int)(b - a)) != 0) {
      return -1;
    }
  }
  return 0;
}

/* Scratch files: forgets the pieces of [a, b) (cut at the edges). May throw bad_alloc. */
static void vzTempForget(VzTempMap *map, sqlite3_int64 a, sqlite3_int64 b) {
  std::map<sqlite3_int64, VzTempPiece> &m = map->pieces;
  auto it = m.upper_bound(a);
  if (it != m.begin()) --it;
  while (it != m.end() && it->first < b) {
    sqlite3_int64 s0 = it->first;
    VzTempPiece pc = it->second;
    if (pc.end <= a) {
      ++it;
      continue;
    }
    it = m.erase(it);
    if (s0 < a) m.emplace(s0, VzTempPiece{a, pc.ctr, pc.base});
    if (pc.end > b) it = m.emplace(b, VzTempPiece{pc.end, pc.ctr, pc.base}).first;
  }
}

/* Scratch files: encrypts and writes n bytes at iOfst with a key stream used once. */
static int vzTempWrite(VzFile *p, const unsigned char *z, int n, sqlite3_int64 iOfst) {
  VzTempMap *map = p->pMap;
  unsigned long long ctr;
  sqlite3_int64 base;
  if (map->bLast && iOfst == map->lastEnd) {
    ctr = map->lastCtr; /* continues the most recent write's stream where it stopped */
    base = map->lastBase;
  } else {
    ctr = map->nextCtr++;
    base = iOfst;
  }
  unsigned char buf[4096];
  int rc = SQLITE_OK;
  for (int done = 0; done < n && rc == SQLITE_OK;) {
    int m = n - done > (int)sizeof(buf) ? (int)sizeof(buf) : n - done;
    memcpy(buf, z + done, (size_t)m);
    if (vzTempStream(p, ctr, iOfst + done - base, buf, m) != 0) {
      rc = SQLITE_IOERR_WRITE;
      break;
    }
    rc = ORIGFILE(p)->pMethods->xWrite(ORIGFILE(p), buf, m, iOfst + done);
    done += m;
  }
  OPENSSL_cleanse(buf, sizeof(buf));
  /* The map follows the write even when it failed part way: its stream is spent either way,
  ** and the engine does not trust the bytes of a failed write. */
  try {
    vzTempForget(map, iOfst, iOfst + n);
    auto left = map->pieces.lower_bound(iOfst);
    bool bJoin = false;
    if (left != map->pieces.begin()) {
      --left;
      bJoin = left->second.end == iOfst && left->second.ctr == ctr && left->second.base == base;
    }
    if (bJoin) {
      left->second.end = iOfst + n;
    } else {
      map->pieces.emplace(iOfst, VzTempPiece{iOfst + n, ctr, base});
    }
  } catch (const std::bad_alloc &) {
    map->bLast = 0;
    return SQLITE_IOERR_NOMEM;
  }
  map->bLast = rc == SQLITE_OK;
  map->lastCtr = ctr;
  map->lastBase = base;
  map->lastEnd = iOfst + n;
  return rc;
}

/* Scratch files: the map after a truncation to size. */
static int vzTempTruncate(VzFile *p, sqlite3_int64 size) {
  try {
    vzTempForget(p->pMap, size, INT64_MAX);
  } catch (const std::bad_alloc &) {
    return SQLITE_IOERR_NOMEM;
  }
  if (p->pMap->lastEnd > size) p->pMap->bLast = 0;
  return SQLITE_OK;
}

/* How many of n bytes read at iOfst the file had (for a short read). */
static int vzBytesPresent(sqlite3_file *f, int rc, int n, sqlite3_int64 iOfst, int *pGot) {
  *pGot = n;
  if (rc != SQLITE_IOERR_SHORT_READ) return SQLITE_OK;
  sqlite3_int64 sz = 0;
  int rc2 = f->pMethods->xFileSize(f, &sz);
  if (rc2 != SQLITE_OK) return rc2;
  sqlite3_int64 got = sz - iOfst;
  *pGot = got < 0 ? 0 : (got > n ? n : (int)got);
  return SQLITE_OK;
}

/* ---- Rollback write-back ------------------------------------------------------------------ */

/* A rollback reads a page record from the journal and writes that page back next. The record
** already holds the page's file image: vzRollbackKeep stores it before the record is decrypted
** for the engine, vzRollbackArm the plain page the engine got, and vzRollbackImage then gives
** the image to write unchanged, so the page keeps the code it had whatever key this connection
** holds (a wrong key decrypts to noise and would encrypt that again under itself). Out of
** memory: nothing is kept, and the page is encrypted as any other write. */
static void vzRollbackKeep(VzFile *p, const unsigned char *raw, int P) {
  p->rbPgno = 0;
  if (p->nRb < 2 * P) {
    unsigned char *b = (unsigned char *)sqlite3_realloc64(p->aRb, (sqlite3_uint64)(2 * P));
    if (!b) return;
    p->aRb = b;
    p->nRb = 2 * P;
  }
  memcpy(p->aRb, raw, (size_t)P);
}

static void vzRollbackArm(VzFile *p, unsigned int pgno, const unsigned char *plain, int P) {
  if (p->nRb < 2 * P) return;
  memcpy(p->aRb + P, plain, (size_t)P);
  p->rbPgno = pgno;
}

/* The file image to write for page pgno when z (P bytes) is the page the journal last handed
** out for it; null otherwise. */
static const unsigned char *vzRollbackImage(VzFile *p, unsigned int pgno, const unsigned char *z,
                                            int P) {
  if (!p->rbPgno || p->rbPgno != pgno || p->nRb < 2 * P) return nullptr;
  if (memcmp(z, p->aRb + P, (size_t)P) != 0) return nullptr;
  return p->aRb;
}

static void vzRollbackForget(VzFile *p) {
  if (p->aRb) {
    OPENSSL_cleanse(p->aRb, (size_t)p->nRb);
    sqlite3_free(p->aRb);
  }
  p->aRb = nullptr;
  p->nRb = 0;
  p->rbPgno = 0;
}

/* ---- Main database files ----------------------------------------------------------------- */

/* The shim's page buffer of the main file p, grown to P bytes; null when out of memory. */
static unsigned char *vzPageBuf(VzFile *p, int P) {
  if (p->nBuf < P) {
    unsigned char *b = (unsigned char *)sqlite3_realloc64(p->aBuf, (sqlite3_uint64)P);
    if (!b) return nullptr;
    p->aBuf = b;
    p->nBuf = P;
  }
  return p->aBuf;
}

/* The check of reads (invariant 8): every page that bytes [iOfst, iOfst+n) of a keyed main
** file touch has its authentication code checked before it is decrypted (z holds the bytes as
** read). A page the read covers whole, code included, is checked in z; another (the header,
** the change counter, an overflow page read in part) is read whole from the file below into
** the shim's buffer. SQLITE_OK; SQLITE_CORRUPT for a page whose code differs or of which the
** file holds only a part (p->failedPg names it); or an I/O error. */
static int vzVerifyRead(VzFile *p, VerIvoziCtx *k, int P, int U, const unsigned char *z, int n,
                        sqlite3_int64 iOfst) {
  const int nNeed = U + VERIVOZI_RESERVED_BYTES; /* region and code */
  sqlite3_int64 end = iOfst + n;
  /* The change counter and the fields behind it, read at the start of every transaction: when
  ** they are the bytes of the page-1 image whose code last passed, they come from a page that
  ** passed, and page 1 is not read again for them. */
  if (iOfst == 24 && n == 16 && p->bVers && memcmp(z, p->aVers, 16) == 0) return SQLITE_OK;
  for (sqlite3_int64 pos = iOfst; pos < end;) {
    unsigned int pgno = (unsigned int)(pos / P) + 1;
    sqlite3_int64 pageStart = (sqlite3_int64)(pgno - 1) * P;
    const unsigned char *raw = nullptr;
    if (pageStart >= iOfst && pageStart + nNeed <= end) {
      raw = z + (pageStart - iOfst);
    } else {
      if (!vzPageBuf(p, P)) return SQLITE_IOERR_NOMEM;
      int nGot = 0;
      int rc = vzVfsReadRaw(p, p->aBuf, P, pageStart, &nGot);
      if (rc != SQLITE_OK) return rc;
      if (nGot < nNeed) {
        p->failedPg = pgno;
        return vzReportFailedPage(p->zPath, pgno, 1);
      }
      raw = p->aBuf;
    }
    int rcK = pgno == 1 ? vzEnsureKeys(p, k, raw) : vzKeysReady(p, k);
    if (rcK != 0) return SQLITE_IOERR_READ;
    int r = vzVerifyPage(k, pgno, raw, U, 1);
    if (r < 0) return SQLITE_IOERR_READ;
    if (pgno == 1) {
      p->bVers = r == 0;
      if (r == 0) memcpy(p->aVers, raw + 24, 16);
    }
    if (r > 0) {
      p->failedPg = pgno;
      return vzReportFailedPage(p->zPath, pgno, 0);
    }
    pos = pageStart + P;
  }
  p->failedPg = 0;
  return SQLITE_OK;
}

static int vzMainRead(VzFile *p, unsigned char *z, int iAmt, sqlite3_int64 iOfst) {
  sqlite3_file *f = ORIGFILE(p);
  int rc = f->pMethods->xRead(f, z, iAmt, iOfst);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  int nGot = iAmt;
  int rc2 = vzBytesPresent(f, rc, iAmt, iOfst, &nGot);
  if (rc2 != SQLITE_OK) return rc2;
  if (iOfst == 0 && nGot == 0) p->bEmpty = 1;
  vzNoteHeader(p, z, nGot, iOfst);
  if (p->bLibraryNew && iOfst == 0 && nGot == 0 && iAmt >= 24) {
    /* A new database attached through the library: the engine adopts page size 1024 and 10
    ** reserved bytes from this header, as it would from an existing file. */
    z[16] = (unsigned char)(VERIVOZI_DEFAULT_PAGE_SIZE >> 8);
    z[17] = (unsigned char)(VERIVOZI_DEFAULT_PAGE_SIZE >> 16);
    z[18] = 1;
    z[19] = 1;
    z[20] = VERIVOZI_RESERVED_BYTES;
    z[21] = 64;
    z[22] = 32;
    z[23] = 32;
    if (p->pKey && !p->pKey->szPage) {
      vzKeyGeometry(p, p->pKey, VERIVOZI_DEFAULT_PAGE_SIZE, VERIVOZI_RESERVED_BYTES);
    }
    return rc;
  }
  VerIvoziCtx *k = p->pKey;
  if (!k || nGot == 0) return rc;
  if (!p->szPage) {
    int rcH = vzLoadHeader(p);
    if (rcH != SQLITE_OK) return rcH;
  }
  int P, U;
  if (p->szPage) {
    /* The region ends 10 bytes before the page's end at the latest: a file with fewer reserved
    ** bytes is not of this format and reads as noise, as under a wrong key. */
    P = p->szPage;
    U = P - (p->nReserve > VERIVOZI_RESERVED_BYTES ? p->nReserve : VERIVOZI_RESERVED_BYTES);
  } else if (p->nEarlyU && k->szPage) {
    /* Page 1 is not written yet, but pages the engine spilled before it are: read them back
    ** with the geometry they were written with. */
    P = k->szPage;
    U = p->nEarlyU;
  } else {
    return rc; /* no header: raw bytes, the engine reports them */
  }
  if (p->bVerify) {
    rc2 = vzVerifyRead(p, k, P, U, z, nGot, iOfst);
    if (rc2 != SQLITE_OK) return rc2;
  }
  rc2 = vzDecryptRange(p, k, P, U, z, nGot, iOfst);
  return rc2 != SQLITE_OK ? rc2 : rc;
}

static int vzMainWrite(VzFile *p, const unsigned char *z, int iAmt, sqlite3_int64 iOfst) {
  sqlite3_file *f = ORIGFILE(p);
  VerIvoziCtx *k = p->pKey;
  if (!k) {
    int rc = f->pMethods->xWrite(f, z, iAmt, iOfst);
    if (rc == SQLITE_OK) vzNoteHeader(p, z, iAmt, iOfst);
    return rc;
  }
  int P;
  if (iOfst == 0) {
    if (iAmt < 24) {
      vzLogRefusal(SQLITE_IOERR_WRITE, "partial page write to an encrypted database");
      return SQLITE_IOERR_WRITE;
    }
    P = (z[16] << 8) | (z[17] << 16);
    int rcH = vzLoadHeader(p);
    if (rcH != SQLITE_OK) return rcH;
    if (P != iAmt || (p->bHdr && p->szPage && p->szPage != P)) {
      vzLogRefusal(SQLITE_IOERR_WRITE, "the page size of an encrypted database cannot change");
      return SQLITE_IOERR_WRITE;
    }
    if (z[18] != 1 || z[19] != 1) {
      vzLogRefusal(SQLITE_IOERR_WRITE, "WAL mode is not supported on an encrypted database");
      return SQLITE_IOERR_WRITE;
    }
    if (vzKeyGeometry(p, k, P, z[20]) != 0) {
      vzLogRefusal(SQLITE_IOERR_WRITE,
                   "an encrypted database needs at least 10 reserved bytes per page");
      return SQLITE_IOERR_WRITE;
    }
    if (p->nEarlyU && p->nEarlyU != k->pageSize) {
      /* Pages written before page 1 were encrypted for another usable size. */
      vzLogRefusal(SQLITE_IOERR_WRITE, "the reserved bytes of an encrypted database changed");
      return SQLITE_IOERR_WRITE;
    }
  } else {
    if (!p->szPage) {
      int rcH = vzLoadHeader(p);
      if (rcH != SQLITE_OK) return rcH;
    }
    if (p->szPage) {
      if ((!k->szPage || k->szPage != p->szPage) &&
          vzKeyGeometry(p, k, p->szPage, p->nReserve) != 0) {
        vzLogRefusal(SQLITE_IOERR_WRITE,
                     "an encrypted database needs at least 10 reserved bytes per page");
        return SQLITE_IOERR_WRITE;
      }
    } else {
      /* The file has no page 1 yet: the engine spills pages of a new database's first
      ** transaction before it writes page 1. The page size is the write's; the reserved bytes
      ** are those the engine was asked for when the key was applied (10 unless known). */
      if (iAmt < 512 || iAmt > 65536 || (iAmt & (iAmt - 1)) != 0 || iOfst % iAmt != 0) {
        vzLogRefusal(SQLITE_IOERR_WRITE, "partial page write to an encrypted database");
        return SQLITE_IOERR_WRITE;
      }
      if (k->szPage != iAmt) {
        int nRes = k->szPage ? k->szPage - k->pageSize : VERIVOZI_RESERVED_BYTES;
        if (vzKeyGeometry(p, k, iAmt, nRes) != 0) {
          vzLogRefusal(SQLITE_IOERR_WRITE,
                       "an encrypted database needs at least 10 reserved bytes per page");
          return SQLITE_IOERR_WRITE;
        }
      }
      if (p->nEarlyU && p->nEarlyU != k->pageSize) {
        vzLogRefusal(SQLITE_IOERR_WRITE, "the page size of an encrypted database cannot change");
        return SQLITE_IOERR_WRITE;
      }
      p->nEarlyU = k->pageSize;
    }
    P = k->szPage;
    if (iAmt != P || iOfst % P != 0) {
      vzLogRefusal(SQLITE_IOERR_WRITE, "partial page write to an encrypted database");
      return SQLITE_IOERR_WRITE;
    }
  }
  if (!vzPageBuf(p, P)) return SQLITE_IOERR_NOMEM;
  unsigned int pgno = (unsigned int)(iOfst / P) + 1;
  if (const unsigned char *rb = vzRollbackImage(p, pgno, z, P)) {
    int rc = f->pMethods->xWrite(f, rb, P, iOfst);
    if (rc == SQLITE_OK && pgno == 1) vzNoteHeader(p, rb, P, 0);
    return rc;
  }
  unsigned char *img = p->aBuf;
  memcpy(img, z, (size_t)P);
  if (pgno == 1) {
    /* Open mode keeps the file's bytes 0-15 (a new file gets a random salt). */
    if (vzFilePrefix(p, img) != SQLITE_OK) {
      vzLogRefusal(SQLITE_IOERR_WRITE, "no salt for a new encrypted database");
      return SQLITE_IOERR_WRITE;
    }
  } else if (vzKeysReady(p, k) != 0) {
    vzLogRefusal(SQLITE_IOERR_WRITE, "no keys for a page of an encrypted database");
    return SQLITE_IOERR_WRITE;
  }
  void *out = (k->bCreate ? verivozi_encrypt : verivozi_decrypt)(k, img, pgno, 6);
  if (!out) {
    OPENSSL_cleanse(img, (size_t)P);
    vzLogRefusal(SQLITE_IOERR_WRITE, "page encryption failed");
    return SQLITE_IOERR_WRITE;
  }
  if (pgno == 1 && k->bCreate) {
    /* Every page-1 write carries the verifier and salt, not only the first. */
    vzCreatePrefix(k, img);
  }
  int rc = f->pMethods->xWrite(f, img, P, iOfst);
  if (rc == SQLITE_OK && pgno == 1) vzNoteHeader(p, img, P, 0);
  return rc;
}

/* ---- Rollback journals ------------------------------------------------------------------- */

/* Page size of the journal's records, from its database (keyed: j->pDb->pKey is set) into
** *pP (0 when the database has no geometry yet). SQLITE_OK, or the error of the header read:
** a record must never be taken for something else because the page size is unknown. */
static int vzJournalPageSize(VzFile *j, int *pP) {
  *pP = 0;
  VerIvoziCtx *k = j->pDb->pKey;
  if (k->szPage) {
    *pP = k->szPage;
    return SQLITE_OK;
  }
  if (!j->pDb->szPage) {
    int rc = vzLoadHeader(j->pDb);
    if (rc != SQLITE_OK) return rc;
  }
  if (j->pDb->szPage && vzKeyGeometry(j->pDb, k, j->pDb->szPage, j->pDb->nReserve) == 0) {
    *pP = k->szPage;
  }
  return SQLITE_OK;
}

/* A journal write of a keyed database whose page size is unknown: only what cannot be a page
** image (record numbers, checksums, headers, short pieces) may pass. */
static int vzJournalMayBePage(const unsigned char *z, int iAmt) {
  return iAmt >= 512 && memcmp(z, kJournalMagic, 8) != 0;
}

static void vzNoteJournalHeader(VzFile *j, const unsigned char *z, int n, sqlite3_int64 iOfst) {
  if (iOfst == 0 && n >= 28 && memcmp(z, kJournalMagic, 8) == 0) j->szJPage = (int)vzGet4(z + 24);
}

static int vzJournalWrite(VzFile *j, const unsigned char *z, int iAmt, sqlite3_int64 iOfst) {
  sqlite3_file *f = ORIGFILE(j);
  VerIvoziCtx *k = j->pDb ? j->pDb->pKey : nullptr;
  if (!k) return f->pMethods->xWrite(f, z, iAmt, iOfst);
  if (iAmt == 4) {
    unsigned int v = vzGet4(z);
    if (j->bWCk && iOfst == j->iWCk) {
      /* The checksum of the record just written: move it to the encrypted image. */
      unsigned char b[4];
      vzPut4(b, v + j->wCkDelta);
      j->bWCk = 0;
      j->bW4 = 0;
      return f->pMethods->xWrite(f, b, 4, iOfst);
    }
    j->iW4 = iOfst;
    j->w4 = v;
    j->bW4 = 1;
    return f->pMethods->xWrite(f, z, iAmt, iOfst);
  }
  vzNoteJournalHeader(j, z, iAmt, iOfst);
  int P = 0;
  int rcP = vzJournalPageSize(j, &P);
  if (rcP != SQLITE_OK) return rcP;
  if (!P && vzJournalMayBePage(z, iAmt)) {
    vzLogRefusal(SQLITE_IOERR_WRITE, "journal write of an encrypted database of unknown page size");
    return SQLITE_IOERR_WRITE;
  }
  int bRecord = P && iAmt == P && j->bW4 && j->iW4 == iOfst - 4 && j->w4 != 0 &&
                j->w4 != vzSuperJournalPgno(P);
  j->bW4 = 0;
  j->bWCk = 0;
  if (!bRecord) return f->pMethods->xWrite(f, z, iAmt, iOfst);
  unsigned int pgno = j->w4;
  /* The engine's page stays as it is. The journal transform builds the image in the key
  ** context's own buffer and reads the page only, except page 1, whose bytes 0-15 become the
  ** file's first: that one is copied before. */
  unsigned char *page = (unsigned char *)z; /* not written below when pgno != 1 */
  if (pgno == 1) {
    page = vzPageBuf(j->pDb, P);
    if (!page) return SQLITE_IOERR_NOMEM;
    memcpy(page, z, (size_t)P);
    if (vzFilePrefix(j->pDb, page) != SQLITE_OK) return SQLITE_IOERR_WRITE;
    k->pageOneOk = 0; /* the page-1 step runs again on every journal save of page 1 */
  } else if (vzKeysReady(j->pDb, k) != 0) {
    vzLogRefusal(SQLITE_IOERR_WRITE, "no keys for a journal page of an encrypted database");
    return SQLITE_IOERR_WRITE;
  }
  unsigned char *img =
      (unsigned char *)(k->bCreate ? verivozi_encrypt : verivozi_decrypt)(k, page, pgno, 7);
  if (!img) {
    vzLogRefusal(SQLITE_IOERR_WRITE, "journal page encryption failed");
    return SQLITE_IOERR_WRITE;
  }
  if (pgno == 1 && k->bCreate) vzCreatePrefix(k, img);
  j->wCkDelta = vzCksumSum(img, P) - vzCksumSum(z, P);
  j->iWCk = iOfst + P;
  j->bWCk = 1;
  return f->pMethods->xWrite(f, img, P, iOfst);
}

static int vzJournalRead(VzFile *j, unsigned char *z, int iAmt, sqlite3_int64 iOfst) {
  sqlite3_file *f = ORIGFILE(j);
  int rc = f->pMethods->xRead(f, z, iAmt, iOfst);
  VerIvoziCtx *k = j->pDb ? j->pDb->pKey : nullptr;
  if (!k || rc != SQLITE_OK) {
    j->bR4 = 0;
    return rc;
  }
  if (iAmt == 4) {
    unsigned int v = vzGet4(z);
    if (j->bRCk && iOfst == j->iRCk) {
      vzPut4(z, v - j->rCkDelta);
      j->bRCk = 0;
      j->bR4 = 0;
      return rc;
    }
    j->iR4 = iOfst;
    j->r4 = v;
    j->bR4 = 1;
    return rc;
  }
  vzNoteJournalHeader(j, z, iAmt, iOfst);
  int P = 0;
  int rcP = vzJournalPageSize(j, &P);
  if (rcP != SQLITE_OK) return rcP;
  if (!P && vzJournalMayBePage(z, iAmt)) return SQLITE_IOERR_READ;
  int bRecord = P && iAmt == P && j->bR4 && j->iR4 == iOfst - 4 && j->r4 != 0 &&
                j->r4 != vzSuperJournalPgno(P);
  j->bR4 = 0;
  j->bRCk = 0;
  if (!bRecord) return rc;
  unsigned int pgno = j->r4;
  unsigned int sumImage = vzCksumSum(z, P);
  if (pgno == 1) {
    k->pageOneOk = 0;
  } else if (vzKeysReady(j->pDb, k) != 0) {
    return SQLITE_IOERR_READ;
  }
  vzRollbackKeep(j->pDb, z, P);
  void *out = (k->bCreate ? verivozi_encrypt : verivozi_decrypt)(k, z, pgno, 3);
  if (!out) {
    j->pDb->rbPgno = 0;
    return SQLITE_IOERR_READ;
  }
  if (pgno == 1) memcpy(z, kHeaderText, 16);
  vzRollbackArm(j->pDb, pgno, z, P);
  j->rCkDelta = sumImage - vzCksumSum(z, P);
  j->iRCk = iOfst + P;
  j->bRCk = 1;
  return rc;
}

/* ---- The io methods ----------------------------------------------------------------------- */

static int vzClose(sqlite3_file *pFile) {
  VzFile *p = (VzFile *)pFile;
  if (p->eKind == VZ_MAIN) {
    vzVfsSetKey(p, nullptr);
    vzRollbackForget(p);
    if (p->pJrnl) p->pJrnl->pDb = nullptr;
    if (p->aBuf) {
      OPENSSL_cleanse(p->aBuf, (size_t)p->nBuf);
      sqlite3_free(p->aBuf);
    }
  } else if (p->eKind == VZ_JOURNAL) {
    if (p->pDb && p->pDb->pJrnl == p) p->pDb->pJrnl = nullptr;
  } else if (p->eKind == VZ_TEMP) {
    EVP_CIPHER_CTX_free(p->pTemp);
    delete p->pMap;
  }
  int rc = ORIGFILE(pFile)->pMethods->xClose(ORIGFILE(pFile));
  pFile->pMethods = nullptr;
  return rc;
}

static int vzRead(sqlite3_file *pFile, void *zBuf, int iAmt, sqlite3_int64 iOfst) {
  VzFile *p = (VzFile *)pFile;
  unsigned char *z = (unsigned char *)zBuf;
  switch (p->eKind) {
    case VZ_MAIN:
      return vzMainRead(p, z, iAmt, iOfst);
    case VZ_JOURNAL:
      return vzJournalRead(p, z, iAmt, iOfst);
    default: {
      sqlite3_file *f = ORIGFILE(p);
      int rc = f->pMethods->xRead(f, z, iAmt, iOfst);
      if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
      int nGot = iAmt;
      int rc2 = vzBytesPresent(f, rc, iAmt, iOfst, &nGot);
      if (rc2 != SQLITE_OK) return rc2;
      if (nGot > 0 && vzTempDecrypt(p, z, nGot, iOfst) != 0) return SQLITE_IOERR_READ;
      return rc;
    }
  }
}

static int vzWrite(sqlite3_file *pFile, const void *zBuf, int iAmt, sqlite3_int64 iOfst) {
  VzFile *p = (VzFile *)pFile;
  const unsigned char *z = (const unsigned char *)zBuf;
  switch (p->eKind) {
    case VZ_MAIN:
      return vzMainWrite(p, z, iAmt, iOfst);
    case VZ_JOURNAL:
      return vzJournalWrite(p, z, iAmt, iOfst);
    default:
      return vzTempWrite(p, z, iAmt, iOfst);
  }
}

static int vzTruncate(sqlite3_file *pFile, sqlite3_int64 size) {
  VzFile *p = (VzFile *)pFile;
  if (p->eKind == VZ_MAIN && size < 24) p->bHdr = 0;
  if (p->eKind == VZ_MAIN && size == 0) p->nEarlyU = 0;
  if (p->eKind == VZ_JOURNAL) p->bW4 = p->bWCk = p->bR4 = p->bRCk = 0;
  int rc = ORIGFILE(pFile)->pMethods->xTruncate(ORIGFILE(pFile), size);
  if (rc == SQLITE_OK && p->eKind == VZ_TEMP) rc = vzTempTruncate(p, size);
  return rc;
}

static int vzSync(sqlite3_file *pFile, int flags) {
  return ORIGFILE(pFile)->pMethods->xSync(ORIGFILE(pFile), flags);
}

static int vzFileSize(sqlite3_file *pFile, sqlite3_int64 *pSize) {
  return ORIGFILE(pFile)->pMethods->xFileSize(ORIGFILE(pFile), pSize);
}

static int vzLock(sqlite3_file *pFile, int eLock) {
  return ORIGFILE(pFile)->pMethods->xLock(ORIGFILE(pFile), eLock);
}

static int vzUnlock(sqlite3_file *pFile, int eLock) {
  return ORIGFILE(pFile)->pMethods->xUnlock(ORIGFILE(pFile), eLock);
}

static int vzCheckReservedLock(sqlite3_file *pFile, int *pResOut) {
  return ORIGFILE(pFile)->pMethods->xCheckReservedLock(ORIGFILE(pFile), pResOut);
}

/* PRAGMA page_size=N on a keyed file that has pages: a valid N other than its page size
** would make the next VACUUM rewrite every page at a size the file cannot change to (its
** writes are refused, invariant 3). Refused at the pragma itself with a text that says so;
** the message goes to azArg[0]. */
static int vzRefusePageSize(VzFile *p, char **azArg) {
  if (!azArg[1] || !azArg[2] || sqlite3_stricmp(azArg[1], "page_size") != 0) return 0;
  if (vzLoadHeader(p) != SQLITE_OK || !p->szPage) return 0; /* no pages yet: any size */
  int n = atoi(azArg[2]);
  if (n < 512 || n > 65536 || (n & (n - 1)) != 0 || n == p->szPage) return 0;
  azArg[0] = sqlite3_mprintf(
      "the page size of an encrypted database cannot change (its pages are %d bytes)", p->szPage);
  return 1;
}

static int vzFileControl(sqlite3_file *pFile, int op, void *pArg) {
  VzFile *p = (VzFile *)pFile;
  if (op == SQLITE_FCNTL_PRAGMA && p->eKind == VZ_MAIN) {
    char **azArg = (char **)pArg;
    if (azArg[1] && sqlite3_stricmp(azArg[1], "verivozi_verify") == 0) {
      return vzVerifyPragma(azArg, &p->bVerify);
    }
  }
  if (op == SQLITE_FCNTL_PRAGMA && p->eKind == VZ_MAIN && p->pKey) {
    char **azArg = (char **)pArg;
    if (azArg[1] && azArg[2] && sqlite3_stricmp(azArg[1], "journal_mode") == 0 &&
        sqlite3_stricmp(azArg[2], "wal") == 0) {
      azArg[0] = sqlite3_mprintf("WAL mode is not supported on an encrypted database");
      return SQLITE_ERROR;
    }
    if (vzRefusePageSize(p, azArg)) return SQLITE_ERROR;
  }
  return ORIGFILE(pFile)->pMethods->xFileControl(ORIGFILE(pFile), op, pArg);
}

static int vzSectorSize(sqlite3_file *pFile) {
  return ORIGFILE(pFile)->pMethods->xSectorSize(ORIGFILE(pFile));
}

static int vzDeviceCharacteristics(sqlite3_file *pFile) {
  return ORIGFILE(pFile)->pMethods->xDeviceCharacteristics(ORIGFILE(pFile));
}

static int vzShmMap(sqlite3_file *pFile, int iPg, int pgsz, int bExtend, void volatile **pp) {
  sqlite3_file *f = ORIGFILE(pFile);
  if (f->pMethods->iVersion < 2 || !f->pMethods->xShmMap) return SQLITE_IOERR_SHMMAP;
  return f->pMethods->xShmMap(f, iPg, pgsz, bExtend, pp);
}

static int vzShmLock(sqlite3_file *pFile, int offset, int n, int flags) {
  return ORIGFILE(pFile)->pMethods->xShmLock(ORIGFILE(pFile), offset, n, flags);
}

static void vzShmBarrier(sqlite3_file *pFile) {
  ORIGFILE(pFile)->pMethods->xShmBarrier(ORIGFILE(pFile));
}

static int vzShmUnmap(sqlite3_file *pFile, int deleteFlag) {
  return ORIGFILE(pFile)->pMethods->xShmUnmap(ORIGFILE(pFile), deleteFlag);
}

static int vzFetch(sqlite3_file *pFile, sqlite3_int64 iOfst, int iAmt, void **pp) {
  VzFile *p = (VzFile *)pFile;
  sqlite3_file *f = ORIGFILE(pFile);
  *pp = nullptr;
  if (p->eKind != VZ_MAIN || p->pKey || f->pMethods->iVersion < 3 || !f->pMethods->xFetch) {
    return SQLITE_OK; /* no mapping: the engine reads (invariant 4) */
  }
  return f->pMethods->xFetch(f, iOfst, iAmt, pp);
}

static int vzUnfetch(sqlite3_file *pFile, sqlite3_int64 iOfst, void *pPage) {
  sqlite3_file *f = ORIGFILE(pFile);
  if (f->pMethods->iVersion < 3 || !f->pMethods->xUnfetch) return SQLITE_OK;
  return f->pMethods->xUnfetch(f, iOfst, pPage);
}

/* ---- The VFS methods ----------------------------------------------------------------------- */

/* Takes this thread's armed attach at the open of a main database file zName: 1 when it
** applies (*ppKey: the key, may be null; *pbNew: library defaults), 0 when nothing is armed,
** -1 when a key was armed for another file (the open must fail). Other files leave it armed:
** it ends with the statement that armed it. */
static int vzTakeArmed(const char *zName, int flags, VerIvoziCtx **ppKey, int *pbNew) {
  *ppKey = nullptr;
  *pbNew = 0;
  if (!tArmed.bArmed || !(flags & SQLITE_OPEN_MAIN_DB)) return 0;
  int bMatch = tArmed.bAny;
  for (int i = 0; i < tArmed.nFull && !bMatch; i++) {
    bMatch = zName && strcmp(zName, tArmed.azFull[i]) == 0;
  }
  int r = 0;
  if (bMatch) {
    *ppKey = tArmed.pKey;
    *pbNew = tArmed.bLibraryNew;
    tArmed.pKey = nullptr;
    r = 1;
  } else if (tArmed.pKey) {
    r = -1;
  }
  tArmed.clear();
  return r;
}

static int vzOpen(sqlite3_vfs *pVfs, const char *zName, sqlite3_file *pFile, int flags,
                  int *pOutFlags) {
  sqlite3_vfs *pLower = ORIGVFS(pVfs);
  VerIvoziCtx *pArmedKey = nullptr;
  int bLibrary = 0;
  int rArmed = tProbing ? 0 : vzTakeArmed(zName, flags, &pArmedKey, &bLibrary);
  if (rArmed < 0) {
    vzLogRefusal(SQLITE_CANTOPEN, "a key was armed for another file than the one opened");
    pFile->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  int eKind = 0;
  if (flags & SQLITE_OPEN_MAIN_DB) {
    eKind = VZ_MAIN;
  } else if (flags & SQLITE_OPEN_MAIN_JOURNAL) {
    eKind = VZ_JOURNAL;
  } else if (flags & SQLITE_OPEN_WAL) {
    sqlite3_file *pDb = zName ? sqlite3_database_file_object(zName) : nullptr;
    if (vzIsOurs(pDb) && ((VzFile *)pDb)->pKey) {
      vzLogRefusal(SQLITE_CANTOPEN, "WAL mode is not supported on an encrypted database");
      pFile->pMethods = nullptr;
      return SQLITE_CANTOPEN;
    }
  } else if (flags & (SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB |
                      SQLITE_OPEN_SUBJOURNAL)) {
    eKind = VZ_TEMP;
  }
  if (!eKind) return pLower->xOpen(pLower, zName, pFile, flags, pOutFlags);

  VzFile *p = (VzFile *)pFile;
  memset(p, 0, sizeof(*p));
  p->eKind = eKind;
  p->pLowerVfs = pLower;
  pFile->pMethods = eKind == VZ_MAIN ? &vzMainMethods : &vzAuxMethods;
  int rc = SQLITE_OK;
  if (eKind == VZ_TEMP) {
    unsigned char key[16];
    const VzCrypto *c = vzCrypto();
    p->pTemp = c ? EVP_CIPHER_CTX_new() : nullptr;
    p->pMap = new (std::nothrow) VzTempMap();
    if (!p->pTemp || !p->pMap || vzRandom(key, 16) != 0 ||
        !EVP_EncryptInit_ex2(p->pTemp, c->aesCtr, key, nullptr, nullptr)) {
      rc = SQLITE_IOERR_NOMEM;
    }
    OPENSSL_cleanse(key, sizeof(key));
  }
  if (rc == SQLITE_OK) rc = pLower->xOpen(pLower, zName, ORIGFILE(pFile), flags, pOutFlags);
  if (rc != SQLITE_OK) {
    if (p->pTemp) EVP_CIPHER_CTX_free(p->pTemp);
    delete p->pMap;
    verivozi_ctx_free(pArmedKey);
    pFile->pMethods = nullptr; /* xClose is not called for a failed open */
    return rc;
  }
  if (eKind == VZ_MAIN) {
    /* "file:x.db?verivozi_verify=off": an attachment read before a pragma could reach it. */
    p->zPath = zName;
    p->bVerify = zName ? sqlite3_uri_boolean(zName, "verivozi_verify", 1) : 1;
  }
  if (eKind == VZ_MAIN && rArmed > 0) {
    p->bLibraryNew = bLibrary;
    if (pArmedKey) vzVfsSetKey(p, pArmedKey);
  } else if (eKind == VZ_JOURNAL && zName) {
    sqlite3_file *pDb = sqlite3_database_file_object(zName);
    if (vzIsOurs(pDb) && ((VzFile *)pDb)->eKind == VZ_MAIN) {
      p->pDb = (VzFile *)pDb;
      p->pDb->pJrnl = p;
    }
  }
  return SQLITE_OK;
}

static int vzDelete(sqlite3_vfs *pVfs, const char *zPath, int dirSync) {
  return ORIGVFS(pVfs)->xDelete(ORIGVFS(pVfs), zPath, dirSync);
}

static int vzAccess(sqlite3_vfs *pVfs, const char *zPath, int flags, int *pResOut) {
  return ORIGVFS(pVfs)->xAccess(ORIGVFS(pVfs), zPath, flags, pResOut);
}

static int vzFullPathname(sqlite3_vfs *pVfs, const char *zPath, int nOut, char *zOut) {
  return ORIGVFS(pVfs)->xFullPathname(ORIGVFS(pVfs), zPath, nOut, zOut);
}

static void *vzDlOpen(sqlite3_vfs *pVfs, const char *zPath) {
  return ORIGVFS(pVfs)->xDlOpen(ORIGVFS(pVfs), zPath);
}

static void vzDlError(sqlite3_vfs *pVfs, int nByte, char *zErrMsg) {
  ORIGVFS(pVfs)->xDlError(ORIGVFS(pVfs), nByte, zErrMsg);
}

static void (*vzDlSym(sqlite3_vfs *pVfs, void *p, const char *zSym))(void) {
  return ORIGVFS(pVfs)->xDlSym(ORIGVFS(pVfs), p, zSym);
}

static void vzDlClose(sqlite3_vfs *pVfs, void *pHandle) {
  ORIGVFS(pVfs)->xDlClose(ORIGVFS(pVfs), pHandle);
}

static int vzRandomness(sqlite3_vfs *pVfs, int nByte, char *zBufOut) {
  return ORIGVFS(pVfs)->xRandomness(ORIGVFS(pVfs), nByte, zBufOut);
}

static int vzSleep(sqlite3_vfs *pVfs, int nMicro) {
  return ORIGVFS(pVfs)->xSleep(ORIGVFS(pVfs), nMicro);
}

static int vzCurrentTime(sqlite3_vfs *pVfs, double *pTimeOut) {
  return ORIGVFS(pVfs)->xCurrentTime(ORIGVFS(pVfs), pTimeOut);
}

static int vzGetLastError(sqlite3_vfs *pVfs, int a, char *b) {
  return ORIGVFS(pVfs)->xGetLastError ? ORIGVFS(pVfs)->xGetLastError(ORIGVFS(pVfs), a, b) : 0;
}

static int vzCurrentTimeInt64(sqlite3_vfs *pVfs, sqlite3_int64 *p) {
  sqlite3_vfs *o = ORIGVFS(pVfs);
  if (o->iVersion >= 2 && o->xCurrentTimeInt64) return o->xCurrentTimeInt64(o, p);
  double r = 0;
  int rc = o->xCurrentTime(o, &r);
  *p = (sqlite3_int64)(r * 86400000.0);
  return rc;
}

static int vzSetSystemCall(sqlite3_vfs *pVfs, const char *zName, sqlite3_syscall_ptr pCall) {
  sqlite3_vfs *o = ORIGVFS(pVfs);
  if (o->iVersion < 3 || !o->xSetSystemCall) return SQLITE_NOTFOUND;
  return o->xSetSystemCall(o, zName, pCall);
}

static sqlite3_syscall_ptr vzGetSystemCall(sqlite3_vfs *pVfs, const char *zName) {
  sqlite3_vfs *o = ORIGVFS(pVfs);
  if (o->iVersion < 3 || !o->xGetSystemCall) return nullptr;
  return o->xGetSystemCall(o, zName);
}

static const char *vzNextSystemCall(sqlite3_vfs *pVfs, const char *zName) {
  sqlite3_vfs *o = ORIGVFS(pVfs);
  if (o->iVersion < 3 || !o->xNextSystemCall) return nullptr;
  return o->xNextSystemCall(o, zName);
}

/* ---- Registration and the key functions' entry points ------------------------------------ */

static int gVfsRc = SQLITE_ERROR;
static std::once_flag gVfsOnce;

static void vzVfsRegister() {
  if (sqlite3_initialize() != SQLITE_OK) return;
  sqlite3_vfs *pLower = sqlite3_vfs_find(nullptr);
  if (!pLower) return;
  if (pLower == &vzVfs) {
    gVfsRc = SQLITE_OK;
    return;
  }
  vzVfs.iVersion = pLower->iVersion < 3 ? pLower->iVersion : 3;
  vzVfs.szOsFile = (int)sizeof(VzFile) + pLower->szOsFile;
  vzVfs.mxPathname = pLower->mxPathname;
  vzVfs.pAppData = pLower;
  gVfsRc = sqlite3_vfs_register(&vzVfs, 1);
}

int vzVfsInit(void) {
  std::call_once(gVfsOnce, vzVfsRegister);
  return gVfsRc;
}

static sqlite3_vfs *gLoadLower; /* the VFS below as found at registration */

sqlite3_vfs *vzVfsSetLower(sqlite3_vfs *pLower) {
  if (vzVfsInit() != SQLITE_OK) return nullptr;
  sqlite3_vfs *pOld = ORIGVFS(&vzVfs);
  if (!gLoadLower) gLoadLower = pOld;
  if (!pLower) pLower = gLoadLower;
  vzVfs.szOsFile = (int)sizeof(VzFile) + pLower->szOsFile;
  vzVfs.mxPathname = pLower->mxPathname;
  vzVfs.pAppData = pLower;
  return pOld;
}

/* The VFS is the default from the moment the library is loaded. */
__attribute__((constructor)) static void vzVfsAtLoad(void) { vzVfsInit(); }

int vzVfsFile(sqlite3 *db, const char *zDb, VzFile **ppFile) {
  *ppFile = nullptr;
  sqlite3_file *f = nullptr;
  if (sqlite3_file_control(db, zDb ? zDb : "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK) {
    return -1;
  }
  if (!f || !f->pMethods) return 0;
  if (f->pMethods != &vzMainMethods) return -1;
  *ppFile = (VzFile *)f;
  return 1;
}

void vzVfsSetKey(VzFile *p, VerIvoziCtx *ctx) {
  if (p->pKey == ctx) return;
  if (p->pKey) verivozi_ctx_free(p->pKey);
  p->rbPgno = 0;     /* a noted record belongs to the old key */
  p->bNewPrefix = 0; /* and so does the verifier of a salt chosen for a new file */
  p->pKey = ctx;
  p->bVers = 0; /* what passed under the old key says nothing about the new one */
  if (ctx) {
    if (p->zPath && vzVfsIsEmpty(p)) vzMakeKeyedFilePrivate(p->zPath);
    if (p->szPage && vzKeyGeometry(p, ctx, p->szPage, p->nReserve) != 0) {
      ctx->szPage = 0;
      ctx->pageSize = -1;
    }
  }
}

VerIvoziCtx *vzVfsGetKey(VzFile *p) { return p ? p->pKey : nullptr; }

int vzVfsSetVerify(VzFile *p, int bOn) {
  int bOld = p->bVerify;
  p->bVerify = bOn ? 1 : 0;
  return bOld;
}

unsigned int vzVfsFailedPage(VzFile *p) { return p ? p->failedPg : 0; }

int vzVfsReadRaw(VzFile *p, unsigned char *z, int n, sqlite3_int64 iOfst, int *pnGot) {
  sqlite3_file *f = ORIGFILE(p);
  *pnGot = 0;
  int rc = f->pMethods->xRead(f, z, n, iOfst);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  return vzBytesPresent(f, rc, n, iOfst, pnGot);
}

int vzVfsRawLock(VzFile *p, int eLock) {
  sqlite3_file *f = ORIGFILE(p);
  return eLock == SQLITE_LOCK_NONE ? f->pMethods->xUnlock(f, eLock) : f->pMethods->xLock(f, eLock);
}

int vzVfsKeysForPageOne(VzFile *p, const unsigned char *aRawPage1) {
  return p->pKey ? vzEnsureKeys(p, p->pKey, aRawPage1) : -1;
}

int vzVfsGeometry(VzFile *p, int *pSzPage, int *pReserve) {
  if (vzLoadHeader(p) != SQLITE_OK || !p->szPage) return 0;
  *pSzPage = p->szPage;
  *pReserve = p->nReserve;
  return 1;
}

int vzVfsIsWal(VzFile *p) {
  if (vzLoadHeader(p) != SQLITE_OK || !p->bHdr) return 0;
  return p->aHdr[18] == 2 || p->aHdr[19] == 2;
}

int vzVfsIsEmpty(VzFile *p) {
  sqlite3_int64 sz = 0;
  if (ORIGFILE(p)->pMethods->xFileSize(ORIGFILE(p), &sz) != SQLITE_OK) return 0;
  return sz == 0;
}

unsigned long long vzVfsArmAttach(const char *const *azFull, int nFull, VerIvoziCtx *ctx,
                                  int bLibraryNew) {
  tArmed.clear(); /* drops what was armed before */
  for (int i = 0; i < nFull && i < 2; i++) {
    tArmed.azFull[tArmed.nFull] = sqlite3_mprintf("%s", azFull[i]);
    if (tArmed.azFull[tArmed.nFull]) tArmed.nFull++;
  }
  tArmed.bAny = nFull == 0; /* paths that could not be copied match nothing */
  tArmed.pKey = ctx;
  tArmed.bLibraryNew = bLibraryNew;
  tArmed.bArmed = 1;
  tArmed.gen = ++gArmGen;
  return tArmed.gen;
}

void vzVfsDisarm(unsigned long long gen) {
  if (tArmed.bArmed && tArmed.gen == gen) tArmed.clear();
}

int vzVfsIsArmed(void) { return tArmed.bArmed; }

char *vzVfsFullPath(sqlite3 *db, const char *zName) {
  sqlite3_vfs *v = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &v) != SQLITE_OK || !v) {
    return nullptr;
  }
  char *z = (char *)sqlite3_malloc(v->mxPathname + 1);
  if (!z) return nullptr;
  if (v->xFullPathname(v, zName, v->mxPathname + 1, z) != SQLITE_OK) {
    sqlite3_free(z);
    return nullptr;
  }
  return z;
}

int vzVfsIsShareable(sqlite3 *db, const char *zDb) {
  const char *zPath = sqlite3_db_filename(db, zDb);
  sqlite3_file *pMine = nullptr;
  if (!zPath || !zPath[0] ||
      sqlite3_file_control(db, zDb, SQLITE_FCNTL_FILE_POINTER, &pMine) != SQLITE_OK || !pMine) {
    return 0;
  }
  /* The engine lets a connection opened with a shared cache join an existing cache of the same
  ** file and VFS, whatever else its flags say; the file object is then the one of that cache. */
  sqlite3 *probe = nullptr;
  tProbing = 1;
  int rc = sqlite3_open_v2(zPath, &probe, SQLITE_OPEN_READONLY | SQLITE_OPEN_SHAREDCACHE, nullptr);
  tProbing = 0;
  sqlite3_file *pTheirs = nullptr;
  if (rc == SQLITE_OK) sqlite3_file_control(probe, "main", SQLITE_FCNTL_FILE_POINTER, &pTheirs);
  sqlite3_close(probe);
  return pTheirs == pMine;
}

VerIvoziCtx *vzVfsKeyForCopy(VzFile *p) {
  VerIvoziCtx *k = p->pKey;
  if (!k) return nullptr;
  if (k->bCreate) return vzCtxCopyForNewFile(k);
  /* Open mode: the copy carries the source's bytes 0-15, written as a create-mode key writes
  ** its verifier and salt, under the keys the source already derived from that salt. */
  unsigned char aPrefix[16];
  if (vzKeysReady(p, k) != SQLITE_OK || vzFilePrefix(p, aPrefix) != SQLITE_OK) return nullptr;
  VerIvoziCtx *d = verivozi_ctx_dup(k);
  if (!d) return nullptr;
  d->bCreate = 1;
  verivozi_ctx_set_pwver(d, aPrefix);
  verivozi_ctx_set_salt(d, aPrefix + 2, vzSaltLength(d->mode));
  OPENSSL_cleanse(d->passphrase, sizeof(d->passphrase)); /* create mode keeps no passphrase */
  d->pageOneOk = 0;
  return d;
}

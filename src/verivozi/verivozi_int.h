// verivozi_int.h: the engine's private types: key contexts, cipher and authentication states,
// the page-range cipher the VFS uses, and the VFS's entry points for the key functions.
//
// Threads: a key context and its states are used by one thread at a time (the connection's).
// The crypto library handles (vzCrypto) are made once per process and are read-only after.
#ifndef QKCORE_VERIVOZI_VERIVOZI_INT_H_
#define QKCORE_VERIVOZI_VERIVOZI_INT_H_

// The page authentication code copies the keyed SHA-1 midstates (SHA1_* calls, deprecated in
// OpenSSL 3 but kept there) instead of EVP_MAC_CTX_dup per page: measured on 1014-byte
// regions, a dup-update-final-free round costs 1.1-1.4 us against 0.66-0.72 us for the struct
// copy, which would add about a tenth to a keyed write transaction's CPU.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdint.h>

#include "qkcore/verivozi/verivozi3.h"

// The HMAC-SHA1 state keyed with a derived authentication key: the SHA-1 states after the
// key's inner and outer pads. Copying the struct copies the state (no allocation per page).
struct VerIvoziAuth {
  SHA_CTX inner; /* after key XOR ipad, then the data fed so far */
  SHA_CTX outer; /* after key XOR opad */
};

// The cipher state: what the key derivation produced, and the counter-mode position.
struct VerIvoziCipher {
  EVP_CIPHER_CTX *aes;       /* AES-ECB encryption under the derived cipher key, or null */
  VerIvoziAuth *auth;        /* HMAC state keyed with the derived authentication key */
  unsigned char counter[16]; /* counter block of the current page */
  unsigned char stream[16];  /* key-stream block */
  int pos;                   /* position in stream, 0 to 16 (16: empty) */
  int nPass;                 /* passphrase length the keys came from */
  int mode;                  /* 1 to 3 */
  unsigned char pwver[2];    /* derived password verifier */
  int bKeyed;                /* 1 when aes/auth hold derived keys */
  unsigned char tag[32];     /* SHA-256(mode, passphrase, salt) of the derivation: the cache */
  /* Beyond the format's fields: the key-stream table. The key stream of a page depends only on
  ** the cipher key and the page number modulo 256, so the first nKs bytes of each of the 256
  ** streams are kept once computed. The slot length follows the pages' region (nKsWant, the
  ** longest region asked for, rounded up to 16 bytes, from VZ_KS_MIN to VZ_KS_MAX): a table
  ** made for shorter regions is made again once for longer ones. Wiped and freed whenever the
  ** cipher key changes and with the state. */
  unsigned char *aKs;       /* 256 * nKs (vzSecretAlloc), or null (not yet allocated) */
  int nKs;                  /* slot length */
  int nKsWant;              /* longest region seen */
  unsigned int aKsLen[256]; /* bytes of slot b computed so far (multiples of 16) */
};

/* Key-stream bytes kept per slot: at least a 1024-byte page's region, at most 16 KiB (a 4 MiB
** table; pages up to 16 KiB are covered whole, the rest of longer regions is computed). */
#define VZ_KS_MIN 1024
#define VZ_KS_MAX 65536

/* The authentication-code memo: codes this context computed, found again by page number and a
** keyed 128-bit hash of the encrypted region (two NH passes under a random key that never
** leaves memory). A page's code depends only on the authentication key and its encrypted
** region, so when the region is one the memo has seen the stored code is reused instead of
** running HMAC-SHA1 again: a page journaled after it was written by this context (a rollback
** writes the journal's images back as they are, codes included). Only codes computed here are
** entered, never
** codes read from a file. Cleared whenever the authentication key changes.
**
** The entries are indexed by page number (set = pgno mod VZ_MEMO_SETS, two ways, the newer
** first): a page's newest image is what its next journal record holds, and the one before
** what a statement rolled back may write again, so each page keeps its two latest images and a
** page written
** again replaces only entries of its own set. The slots are one mapping of their own whose
** pages the kernel provides at first touch, so a database of n pages uses about 64 * n bytes
** of them (at most 8 MiB, at 131072 pages and more); only the touched part is wiped. */
#define VZ_MEMO_SETS 131072
#define VZ_MEMO_MAX 65536 /* longest region the memo serves: every page size */
struct VzMacMemo {
  unsigned char nhKey[VZ_MEMO_MAX + 32]; /* random, drawn up to nNhKey as regions need it */
  int nNhKey;
  unsigned long long nHit, nMiss; /* for tests */
  unsigned int nSetsUsed;         /* sets [0, nSetsUsed) may have been touched */
  struct Slot {
    uint64_t h[2];
    uint32_t pgno;
    uint16_t len; /* 0: empty */
    unsigned char mac[10];
  } slots[2 * VZ_MEMO_SETS];
};

// A key context. The first fields are those of the file format's key context; the rest are
// the VFS's.
struct VerIvoziCtx {
  unsigned char salt[15]; /* create mode: the S salt bytes, zero after them */
  unsigned char pwver[2]; /* create mode: the verifier */
  VerIvoziCipher *ctx;    /* owned cipher state */
  VerIvoziAuth *auth_ctx; /* owned authentication state (each page uses a copy) */
  int pageSize;           /* protected bytes per page (usable size), -1 unknown */
  int pageOneOk;          /* 1 once the page-1 step ran for the current page 1 */
  unsigned char mode;     /* 1 to 3 */
  char passphrase[128];   /* open mode: the passphrase, NUL-terminated when shorter */
  /* Beyond the format's fields: */
  int bCreate;          /* 1: create mode (verivozi_encrypt), 0: open mode */
  int szPage;           /* page size P in bytes, 0 unknown */
  unsigned char *aJrnl; /* journal buffer of szPage + 8 bytes (one per context) */
  int nJrnl;            /* its size */
  VzMacMemo *memo;      /* authentication-code memo, or null (allocated at first use) */
};

// Memory for derived key material: whole pages of its own, left out of core dumps
// (MADV_DONTDUMP); vzSecretFree wipes it before it goes back. Null when memory ran out.
void *vzSecretAlloc(size_t n);
void vzSecretFree(void *p, size_t n);
// The same for memory of which only the first nUsed bytes were ever written: only those are
// wiped (the rest was never touched and holds zeros).
void vzSecretFreeUsed(void *p, size_t n, size_t nUsed);

// Mode (1 to 3) for a passphrase of n bytes (8 to 128).
inline int vzModeForLength(int n) { return n <= 31 ? 1 : (n <= 47 ? 2 : 3); }
inline int vzSaltLength(int mode) { return 4 * mode + 2; }
inline int vzKeyLength(int mode) { return 8 * mode + 8; }

// The process's crypto handles, fetched once from a private library context: never null
// after vzCryptoInit returned 0.
struct VzCrypto {
  OSSL_LIB_CTX *libctx;
  EVP_CIPHER *aesEcb[3]; /* AES-128/192/256-ECB */
  EVP_CIPHER *aesCtr;    /* AES-128-CTR, for the engine's temporary files */
  EVP_KDF *pbkdf2;
  EVP_MD *sha256;
};
// 0 on success; the handles live until the process ends.
int vzCryptoInit(void);
const VzCrypto *vzCrypto(void);
// Random bytes of cryptographic quality (the generator is seeded from verivozi_entrophy).
int vzRandom(unsigned char *buf, int n);

// XORs len bytes of data with the key stream of page pgno from byte iOff of its protected
// region on (counter mode: any range can be processed alone). 0, or -1 on failure.
int vzCryptRange(VerIvoziCipher *c, unsigned int pgno, int iOff, unsigned char *data, int len);
// Tells the key-stream table of c how long its pages' regions are (before the first range of
// them, so that the table is made for that length at once).
void vzCryptHint(VerIvoziCipher *c, int regionLen);
// verivozi_ctx_fcrypt for a passphrase of L bytes (no terminator needed).
int vzFcrypt(int mode, const char *zPp, size_t L, const unsigned char *salt, unsigned char *pwver,
             VerIvoziCipher *cipher);
// The authentication code of len bytes (a fresh copy of ctx->auth_ctx): 0, or -1.
int vzMac(VerIvoziCtx *ctx, const unsigned char *data, int len, unsigned char *mac);
// The page-1 step on a page image whose bytes 0-15 are the file's (verifier, salt); runs
// when pageOneOk is 0. 0, or 7 when the derivation failed.
int vzPageOneStep(VerIvoziCtx *ctx, unsigned char *page1);
// The key-stream table and the authentication-code memo are used while this is on (the
// default); tests turn them off to compare the bytes both ways produce.
void vzSetCodecCaches(int on);
// Memo statistics of ctx: codes reused and codes computed through the memo.
void vzMemoStats(const VerIvoziCtx *ctx, unsigned long long *pHit, unsigned long long *pMiss);
// Builds a key context for zPass (length already checked) in open or create mode; null and
// *pRc = 7 (no memory) or SQLITE_ERROR (random generator) on failure.
VerIvoziCtx *vzCtxMake(const char *zPass, int bCreate, int *pRc);
// A key context for a new file that reads under the same passphrase as the create-mode key
// src: a copy of it (keys, salt, verifier, geometry) whose page-1 step runs again. Null when
// memory ran out.
VerIvoziCtx *vzCtxCopyForNewFile(const VerIvoziCtx *src);
// Bytes 0-15 that page 1 of a file keyed in create mode carries: verifier, salt, zeros.
void vzCreatePrefix(const VerIvoziCtx *ctx, unsigned char *aPrefix);

// ---- The VFS (verivozi_vfs.cpp) --------------------------------------------------------
// Registers the VFS "verivozi" over the default VFS as the new default, once. 0 or an error.
int vzVfsInit(void);
// The library's file object of database zDb of db: 1 and *ppFile when it is one of ours,
// 0 with *ppFile null for an in-memory database (no file), -1 for a file of another VFS or
// no such database.
struct VzFile;
int vzVfsFile(sqlite3 *db, const char *zDb, VzFile **ppFile);
// Installs ctx on the file (null: removes the key); the file owns it; the old one is freed.
void vzVfsSetKey(VzFile *pFile, VerIvoziCtx *ctx);
VerIvoziCtx *vzVfsGetKey(VzFile *pFile);
// Geometry from the file's header: 1 with *pSzPage and *pReserve when known, 0 when the file
// has no pages yet.
int vzVfsGeometry(VzFile *pFile, int *pSzPage, int *pReserve);
// 1 when the file's header says WAL (read or write version 2).
int vzVfsIsWal(VzFile *pFile);
// 1 when the file has no bytes yet.
int vzVfsIsEmpty(VzFile *pFile);
// Arms the next open of a database file on this thread (an ATTACH or VACUUM INTO through the
// library): azFull are the full paths the open may name (nFull 0: any), ctx the key to install
// (owned; may be null), bLibraryNew: a new file gets the library's page size and reserved
// bytes. A main-database open that names none of them drops the armed state and, when a key
// was armed, fails (the key never reaches another file). Returns the arming's number for
// vzVfsDisarm; what was armed before is dropped.
unsigned long long vzVfsArmAttach(const char *const *azFull, int nFull, VerIvoziCtx *ctx,
                                  int bLibraryNew);
// Drops this thread's armed state when it is arming number gen (the statement ended).
void vzVfsDisarm(unsigned long long gen);
// 1 while something is armed on this thread (for tests).
int vzVfsIsArmed(void);
// 1 when database zDb of db is in the engine's shared cache, so that another connection of the
// process opening its file with a shared cache would use its pages, file object and key
// (checked with a probe connection that asks to join it). 0 for an entry without a named file.
// Not to be called while db's statement holds that cache's lock (VACUUM INTO).
int vzVfsIsShareable(sqlite3 *db, const char *zDb);
// A key context for a new file (VACUUM INTO) that reads under the passphrase of p's key and
// carries p's salt and verifier in its bytes 0-15. Null when p has no key, its keys cannot be
// derived, or memory ran out.
VerIvoziCtx *vzVfsKeyForCopy(VzFile *p);
// The full path that the VFS gives the engine for zName (sqlite3_malloc'd), or null.
char *vzVfsFullPath(sqlite3 *db, const char *zName);
// Test seam: puts pLower beneath the codec instead of the VFS that was the default when the
// library loaded (null: back to that one); the VFS below before the call is returned. REQUIRES:
// no file is open through the codec (its file objects are sized for the VFS below).
sqlite3_vfs *vzVfsSetLower(sqlite3_vfs *pLower);

// Page checks and the integrity check (verivozi_verify.cpp) reach a main file through these.
// Whether pages read from the file have their authentication code checked (1, the default) or
// not (0); the previous setting is returned.
int vzVfsSetVerify(VzFile *pFile, int bOn);
// The page whose check failed at the file's most recent read, when that read failed; 0 else.
unsigned int vzVfsFailedPage(VzFile *pFile);
// Reads n bytes at iOfst from the file below the codec (raw, as stored) into z: SQLITE_OK with
// *pnGot the bytes the file had (the rest zero-filled), or the I/O error.
int vzVfsReadRaw(VzFile *pFile, unsigned char *z, int n, sqlite3_int64 iOfst, int *pnGot);
// Takes (eLock SQLITE_LOCK_SHARED) or drops (SQLITE_LOCK_NONE) a lock on the file below.
// REQUIRES: the engine holds no lock on the file (no transaction on that database).
int vzVfsRawLock(VzFile *pFile, int eLock);
// The key's keys for the salt in raw page-1 bytes 0-15 (open mode derives them, cached).
int vzVfsKeysForPageOne(VzFile *pFile, const unsigned char *aRawPage1);

// The authentication code of the encrypted region data[0, len) of page pgno, as a write
// computes it (through the code memo when it holds the region; verivozi_ctx.cpp). 0, or -1.
int vzPageCode(VerIvoziCtx *ctx, unsigned int pgno, const unsigned char *data, int len,
               unsigned char *mac);

// ---- Page checks (verivozi_verify.cpp) -------------------------------------------------
// Checks the code stored behind the protected region of raw page pgno (usable size U, region
// from byte 23 on page 1): 0 it matches, 1 it differs, -1 the code could not be computed.
// bMemo: through the code memo (reads), or always computed (the integrity check).
int vzVerifyPage(VerIvoziCtx *ctx, unsigned int pgno, const unsigned char *raw, int U, int bMemo);
// Reports a page whose code differs at a read (through sqlite3_log); returns SQLITE_CORRUPT.
int vzReportFailedPage(const char *zFile, unsigned int pgno, int bTruncated);
// PRAGMA verivozi_verify [= ON|OFF] on a main file: azArg as SQLITE_FCNTL_PRAGMA hands it;
// *pbOn the file's setting. SQLITE_OK with azArg[0] the setting (sqlite3_malloc'd), or
// SQLITE_ERROR with azArg[0] the error text.
int vzVerifyPragma(char **azArg, int *pbOn);
// A new keyed database file (still empty) becomes readable and writable by its owner only;
// its journals take its mode. Never widens a mode, follows no link at the last component.
void vzMakeKeyedFilePrivate(const char *zPath);

// ---- Connection helpers (verivozi3.cpp / verivozi_prepare.cpp) ---------------------------
// Registers the library's SQL functions on db once (verivozi_attach, verivozi_raise).
int vzEnsureFunctions(sqlite3 *db);

#endif  // QKCORE_VERIVOZI_VERIVOZI_INT_H_

/* verivozi3.h: the encrypted database engine's public interface.
 *
 * The library's SQL engine is the distribution's SQLite 3; this header includes <sqlite3.h>, so
 * every sqlite3_* function of that engine is available to callers, and the library links the
 * engine publicly. What the library adds: passphrases that turn a database into an encrypted
 * file (the page codec is a VFS registered as the engine's default when the library loads),
 * the key contexts behind them, the library's own statement preparation (which understands
 * ATTACH ... KEY expr and ATTACH_PASSPHRASE), and sqlite3_key/sqlite3_rekey, which this engine
 * does not support.
 *
 * LIMIT OF THE FORMAT: key-stream reuse. A page's key stream (AES in counter mode) starts from
 * its page number modulo 256 under the file's cipher key, so pages whose numbers agree modulo
 * 256 (1, 257, 513, ...) are encrypted with the same key stream, and a page written again with
 * new content reuses the stream it had. Whoever reads two such ciphertexts (two pages of one
 * file, two versions of one file such as a copy and the file later, or a journal's old page
 * images beside the file) gets the XOR of the two plain pages without any key, and known or
 * guessable content in one then gives the other. Files keyed with the same passphrase and the
 * same salt share their keys, so the same holds between them. The authentication codes detect
 * changes; they do not hide content. This cannot change without changing the file format, which
 * other readers of it rely on: keep keyed files, their journals and copies readable by their
 * owner only. The library creates a new keyed database file with mode 0600 (an empty file
 * keyed by verivozi3_passphrase or by an ATTACH ... KEY is narrowed to it; the mode of a file
 * that has pages is never changed), and the engine gives journals their database's mode.
 *
 * Loading the library initializes the engine (sqlite3_initialize) to register the VFS, so
 * sqlite3_config calls that must precede initialization no longer apply in such a process.
 *
 * Threads: the functions take no lock of their own. A connection and the key contexts installed
 * on its databases are used by one thread at a time (the engine's own connection mutex
 * serializes calls on one handle). Key contexts that a caller makes with verivozi_ctx_new are
 * the caller's and are used by one thread at a time.
 *
 * Error codes share the engine's code space:
 *   VERIVOZI_ERR_SHORT (800) "Passphrase too short."            fewer than 8 bytes
 *   VERIVOZI_ERR_LONG  (801) "Passphrase too long."             more than 128 bytes
 *   SQLITE_NOMEM       (7)   "No memory for VERivozi operation." an allocation failed
 * sqlite3_errcode gives 800 and 801 whole: the library defines it in place of the engine's (which
 * masks a code to its low 8 bits unless the connection asked for extended codes; see its
 * declaration below); sqlite3_extended_errcode gives them too, and sqlite3_errmsg the text.
 *
 * What the format protects and what it does not: every page is AES in counter mode under keys
 * derived from the passphrase and the file's salt, with an HMAC-SHA1 code per page. The key
 * stream of a page depends only on the page number modulo 256, so pages n and n + 256 of one
 * file share it (their XOR is that of their plain pages) and a page rewritten in place reuses
 * it; that is the file format's own limit and cannot change without breaking every reader of
 * it. The library gives every new file a random salt (in both key modes), so files under one
 * passphrase never share keys. Keep keyed files readable by their owner only.
 */
#ifndef QKCORE_VERIVOZI_VERIVOZI3_H_
#define QKCORE_VERIVOZI_VERIVOZI3_H_

#include <qkcore/qkcore_export.h>
#include <sqlite3.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VERIVOZI_ERR_SHORT 800
#define VERIVOZI_ERR_LONG 801
#define VERIVOZI_MIN_PASSPHRASE 8
#define VERIVOZI_MAX_PASSPHRASE 128
#define VERIVOZI_RESERVED_BYTES 10
#define VERIVOZI_DEFAULT_PAGE_SIZE 1024

/* A key context: the keys and state of one keyed database (opaque). */
typedef struct VerIvoziCtx VerIvoziCtx;
/* A cipher state: AES key schedule, counter block, key-stream block and position, passphrase
 * length, mode, and the keyed authentication state that the key derivation produced (opaque). */
typedef struct VerIvoziCipher VerIvoziCipher;
/* An authentication state: HMAC-SHA1 keyed with a derived authentication key (opaque). */
typedef struct VerIvoziAuth VerIvoziAuth;

/* ---- Passphrases ---------------------------------------------------------------------- */

/* Keys the main database of db: _verivozi3_passphrase(db, zPassphrase, enc_op, pzErrMsg, 0). */
QK_EXPORT int verivozi3_passphrase(sqlite3 *db, const char *zPassphrase, int enc_op,
                                   char **pzErrMsg);

/* Keys database entry dbsel of db (dbsel <= 0: the main database) with the NUL-terminated
 * passphrase zPassphrase (8 to 128 bytes; its length picks the mode: up to 31 bytes AES-128,
 * 32 to 47 AES-192, 48 and more AES-256).
 *   enc_op <= 0 (open mode): the salt is read from page 1 of the file when it first passes;
 *     the mode for every existing database, and for new ones made by the access layer. A
 *     file that has no page 1 yet gets a random salt and its verifier in bytes 0-15 when its
 *     first page is written, as create mode writes them (files of the format with a salt of
 *     zeros stay readable and keep it).
 *   enc_op > 0 (create mode): a random salt now, keys derived now; for a database with no
 *     pages yet. A create-mode key on a database that has pages makes its pages read as noise.
 * Result: 0; 800/801 for a bad length (checked first, also for a null db); 7 when memory ran
 * out; SQLITE_ERROR when dbsel names no entry, the entry's file is not under the library's VFS,
 * the database is in WAL mode, or it is in the engine's shared cache ("an encrypted database
 * cannot use a shared cache": another connection of the process could then read and write it
 * through this key without a passphrase of its own). A null db with a good passphrase returns
 * 0 and does nothing.
 * On failure the connection's error is set (sqlite3_errmsg gives the text) and, when pzErrMsg
 * is not null, *pzErrMsg receives the text followed by a line feed (free with sqlite3_free).
 * In-memory entries are never written to a file. Temporary entries (the temporary database, a
 * main database or attachment with an empty name) live in nameless scratch files, and every
 * scratch file of the library's VFS is encrypted under a random key of its own that never
 * leaves memory (such a file cannot be opened again); keying them returns 0 and installs no
 * key (verivozi3_is_keyed gives 0). Applying a passphrase again replaces the key (the page
 * cache is dropped). A new
 * database keyed here gets 10 reserved bytes per page. A wrong passphrase is not detected
 * here: the first statement that reads the database fails with the engine's own error. */
QK_EXPORT int _verivozi3_passphrase(sqlite3 *db, const char *zPassphrase, int enc_op,
                                    char **pzErrMsg, int dbsel);

/* Records errCode and errMsg as db's current error (null db: nothing recorded) and, when pzBuf
 * is not null, stores in *pzBuf a copy of errMsg with a line feed appended (engine allocator;
 * free with sqlite3_free; null when out of memory). Returns errCode. */
QK_EXPORT int verivozi_error(sqlite3 *db, int errCode, const char *errMsg, char **pzBuf);

/* Reads up to len bytes from "/dev/urandom" (non-blocking, no symbolic link followed) into
 * buf. Returns what the read returned (bytes placed, or -1), or 0 when the device cannot be
 * opened; -1 for a null buf with len > 0. */
QK_EXPORT int verivozi_entrophy(unsigned char *buf, int len);

/* The engine's standard key functions are not supported: both return SQLITE_MISUSE (21) and do
 * nothing. PRAGMA key and PRAGMA rekey change nothing either. */
QK_EXPORT int sqlite3_key(sqlite3 *db, const void *pKey, int nKey);
QK_EXPORT int sqlite3_rekey(sqlite3 *db, const void *pKey, int nKey);

/* The engine's sqlite3_errcode, except that the key functions' 800 and 801 come whole (the
 * engine's own masks them to 32 unless the connection asked for extended codes). The library
 * defines it in place of the engine's for programs that link it ahead of the engine (as its
 * CMake target and pkg-config file do; a program that names the engine's library first gets
 * the engine's function); every other code is the engine's own function's answer. */
QK_EXPORT int sqlite3_errcode(sqlite3 *db);

/* ---- Opening and preparing through the library --------------------------------------- */

/* sqlite3_open_v2 through the library: same contract (a handle is returned in *ppDb even on
 * most failures; close it with sqlite3_close). A new database made on this handle gets 10
 * reserved bytes per page and page size 1024 (unless the caller sets another page size before
 * the first page is written). zVfs must be null (the library's VFS, the default) for the
 * handle's databases to be keyable. */
QK_EXPORT int verivozi3_open_v2(const char *zFilename, sqlite3 **ppDb, int flags, const char *zVfs);

/* The library's statement preparation: the first statement of zSql is prepared as by
 * sqlite3_prepare_v2 (same contract; *pzTail points into zSql), except that
 *   ATTACH [DATABASE] file AS name [KEY expr]
 *   ATTACH_PASSPHRASE passphrase [DATABASE] file AS name
 * are rewritten to a plain ATTACH whose new database entry is keyed, from within the library,
 * before its schema is read (KEY NULL: no key; a key of the wrong length makes the ATTACH fail
 * with "Passphrase too short." / "Passphrase too long." and nothing is attached), and a new
 * database attached this way gets 10 reserved bytes and page size 1024. Parameters (?, ?NNN,
 * :name, @name, $name) keep the count, numbers and names the caller wrote. A key applies to
 * exactly the file the statement names, read as the engine reads it (URI escapes, the last of
 * each option, "#" ending the URI): a name the engine keeps in memory (":memory:", a URI path
 * of ":memory:", mode=memory) is attached without a key, and should the engine open a file for
 * it after all, the file gets the key. A "file:" URI whose vfs= names another VFS cannot take
 * a key (the ATTACH fails with "an encrypted database cannot be opened through another VFS
 * (vfs= in the URI)"); a key never goes to a file in the engine's shared cache (cache=shared in
 * the URI, or a connection that opens its files with a shared cache and no cache=private in
 * the URI: "an encrypted database cannot use a shared cache"; the connection's cache is told by
 * its main database file, so a connection whose main database has no file and that opens with
 * a shared cache needs cache=private in the URI of a keyed ATTACH); a key never outlives the
 * statement that carried it. The passphrase
 * of ATTACH_PASSPHRASE is an identifier (a keyword accepted as one, or a join keyword: its
 * text) or a quoted string (quotes removed).
 *   VACUUM [schema] INTO file
 * of a keyed database writes a copy keyed under the same passphrase, with the source's salt
 * and verifier in its bytes 0-15 (the same URI rules as ATTACH); a plain copy of a keyed
 * database is made with verivozi3_backup_init into a database without a key.
 *   PRAGMA journal_mode=WAL
 * without a schema name fails here with "WAL mode is not supported on an encrypted database"
 * when any database of the connection is keyed (with a schema name the keyed file refuses it
 * at prepare time itself). Every other statement reaches the engine unchanged. The rewritten
 * statement's sqlite3_sql text is the rewritten one.
 *
 * PRAGMA page_size=N with another valid size on a keyed file that has pages fails at the
 * pragma, on every path, with "the page size of an encrypted database cannot change (its
 * pages are P bytes)": the file's pages keep their size.
 *
 * NOTE: only this preparation (and verivozi3_exec, and the access layer, which use it) keys
 * an ATTACH. The same statement run through the engine directly (sqlite3_exec,
 * sqlite3_prepare_v2) is parsed, but the engine ignores the KEY clause: the file is attached
 * WITHOUT a key and its rows are written in plain text; ATTACH_PASSPHRASE is a syntax error
 * there, and the engine's VACUUM INTO writes a plain copy. The VFS cannot refuse these: a file
 * open does not say which connection asks for it, and a plain ATTACH or export from another
 * connection of the same thread looks the same to it. Scratch files stay encrypted on every
 * path. */
QK_EXPORT int verivozi3_prepare_v2(sqlite3 *db, const char *zSql, int nByte, sqlite3_stmt **ppStmt,
                                   const char **pzTail);

/* sqlite3_exec over verivozi3_prepare_v2: same contract (*pzErrMsg from sqlite3_malloc). It,
 * not sqlite3_exec, is what keys an ATTACH ... KEY (see above). */
QK_EXPORT int verivozi3_exec(sqlite3 *db, const char *zSql,
                             int (*xCallback)(void *, int, char **, char **), void *pArg,
                             char **pzErrMsg);

/* Whether database zDbName of db ("main" when null) has a key installed: 1 keyed, 0 not (also
 * for "temp" before the temporary database has a file, and for files of other VFSes), -1 no
 * such database or a null db. */
QK_EXPORT int verivozi3_is_keyed(sqlite3 *db, const char *zDbName);

/* sqlite3_backup_init for the library's own copy paths: refuses (returns null and records
 * SQLITE_ERROR with "cannot copy between databases whose reserved bytes per page differ" on
 * pDest) when the two databases' reserved bytes per page differ, since the engine copies page
 * images whole. Otherwise the engine's sqlite3_backup_init (null names mean "main"). A copy
 * into a keyed database is encrypted under its key; a copy out of one is plain. The engine's
 * own backup into a keyed file whose pages have fewer than 10 reserved bytes fails with an I/O
 * error instead of damaging it. */
QK_EXPORT sqlite3_backup *verivozi3_backup_init(sqlite3 *pDest, const char *zDestName,
                                                sqlite3 *pSource, const char *zSourceName);

/* ---- Page authentication and the integrity check --------------------------------------- */
/* Every page read from a keyed database file has its authentication code checked first (the
 * code is HMAC-SHA1 of the page's encrypted region under the authentication key, stored in the
 * page's reserved bytes). A page whose code differs, or of which the file holds only a part,
 * is never decrypted for the engine: the statement that read it fails with SQLITE_CORRUPT
 * ("database disk image is malformed"), sqlite3_log reports "verivozi: page N of FILE failed
 * its authentication check", and verivozi3_failed_page names the page. A wrong passphrase
 * shows the same way at page 1 (verivozi3_integrity_check tells the two apart). A failed check
 * inside a transaction leaves the connection unable to write until that transaction ends.
 *
 *   PRAGMA [schema.]verivozi_verify = ON | OFF     (also 1/0, TRUE/FALSE, YES/NO)
 * turns the check on (the default) or off for one database of the connection and returns the
 * setting (1 or 0); without a value it only returns it. OFF is the explicit way to read a file
 * whose codes cannot be trusted: its pages then decrypt as they are, damage and all. The
 * setting holds until the connection closes; pages already in the page cache keep what they
 * were read as. An attachment whose codes cannot be trusted is attached with the URI parameter
 * verivozi_verify=off ("file:old.db?verivozi_verify=off"), since its schema is read during
 * the ATTACH. The pragma reaches only files opened through the library's VFS. */

/* After a statement failed with SQLITE_CORRUPT because a page of a keyed database failed its
 * check: that page's number, and in *pzDbName (when not null) the database's schema name
 * (borrowed from the engine, valid until the database is detached). 0 (and *pzDbName null)
 * when the most recent read of every database of db passed or db is null. */
QK_EXPORT unsigned int verivozi3_failed_page(sqlite3 *db, const char **pzDbName);

/* What verivozi3_integrity_check found, one item per callback call. */
#define VERIVOZI_CHECK_PAGE 1   /* a page whose stored code differs, or that the file cuts */
#define VERIVOZI_CHECK_KEY 2    /* page 1 and most other pages fail: the key does not fit */
#define VERIVOZI_CHECK_ENGINE 3 /* a line of the engine's PRAGMA integrity_check, or its error */
typedef struct VerIvoziCheckItem {
  int eKind;         /* VERIVOZI_CHECK_PAGE, _KEY or _ENGINE */
  unsigned int pgno; /* _PAGE: the page number; otherwise 0 */
  int bPageOne;      /* _PAGE: 1 when it is page 1 (header, salt and schema root) */
  const char *zText; /* what was found; valid during the call only */
} VerIvoziCheckItem;
/* Called once per item; a result other than 0 stops the check (it then returns SQLITE_ABORT). */
typedef int (*verivozi_check_callback)(void *pContext, const VerIvoziCheckItem *pItem);

/* Checks database zSchema of db ("main" when null) and changes nothing in it:
 *   1. for a keyed database, recomputes the authentication code of every page of the file under
 *      its key and reports each page whose stored code differs (or that the file holds only a
 *      part of). Page 1's code tells a wrong passphrase from damage: when page 1 fails and so
 *      do most pages, one item VERIVOZI_CHECK_KEY "wrong passphrase or not this database's key"
 *      is reported instead of the pages, and step 2 does not run (nothing is read through the
 *      key, so a hot journal is not rolled back under a key that does not fit); when fewer
 *      fail, they are reported as damaged. A changed salt makes every page fail, so it reads as
 *      a key that does not fit, too.
 *   2. runs the engine's PRAGMA integrity_check on the database and reports each line that is
 *      not "ok" (or the error that stopped it). Outside a transaction of the caller, the check
 *      runs in a read transaction of its own with page checks off for that database, so that
 *      the engine reaches past damaged pages (step 1 named them), and the page cache is dropped
 *      afterwards; inside one, page checks stay on, and when step 1 found damage the engine's
 *      check is not run (one item says so): a failed read there would leave the caller's
 *      transaction unable to commit.
 * Before step 1 outside a transaction, the engine's first read lets it roll a hot journal back
 * (only once page 1 showed that the key fits). A database without a key gets step 2 only.
 * Result: SQLITE_OK when every page and the engine's check passed (the callback was never
 * called); SQLITE_CORRUPT when something failed; SQLITE_NOTADB for the key item; SQLITE_ABORT
 * when the callback stopped it; otherwise the error that stopped the check (SQLITE_ERROR for an
 * unknown schema name, SQLITE_BUSY when another connection holds the file locked, an I/O
 * error, SQLITE_MISUSE for a null db), with the connection's error set. The callback may be
 * null (only the result is wanted). Threads: as for the connection. */
QK_EXPORT int verivozi3_integrity_check(sqlite3 *db, const char *zSchema,
                                        verivozi_check_callback xCallback, void *pContext);

/* ---- Key contexts ---------------------------------------------------------------------- */
/* Allocation goes through the engine's allocator; every free wipes key material first
 * (OPENSSL_cleanse). The per-key table of page key streams and the code memo live in pages of
 * their own marked MADV_DONTDUMP, so a core dump does not hold them. The table holds up to 256
 * streams as long as a page's region (at most 16 MiB, at 65536-byte pages, for a database of
 * 256 pages or more); the memo about 64 bytes per page used (at most 8 MiB). Free functions accept
 * null. The library's random generator is a private one (its own OpenSSL library context,
 * seeded from the system random device); the application's default generator is never
 * touched. */

/* A new zero-filled key context (pageSize -1), or null. */
QK_EXPORT VerIvoziCtx *verivozi_ctx_new(void);
/* Releases the authentication state, the cipher state and the context. */
QK_EXPORT void verivozi_ctx_free(VerIvoziCtx *ctx);
/* A new context with the same field values and its own copies of both states, or null. */
QK_EXPORT VerIvoziCtx *verivozi_ctx_dup(const VerIvoziCtx *ctx);
/* A new zero-filled cipher state, or null. */
QK_EXPORT VerIvoziCipher *verivozi_ctx_alloc_ctx(void);
QK_EXPORT void verivozi_ctx_free_ctx(VerIvoziCipher *cipher);
/* A new copy of a cipher state, or null. */
QK_EXPORT VerIvoziCipher *verivozi_ctx_dup_ctx(const VerIvoziCipher *cipher);
/* Stores cipher (the context takes ownership; a previous one is freed) / returns it (borrowed). */
QK_EXPORT void verivozi_ctx_set_ctx(VerIvoziCtx *ctx, VerIvoziCipher *cipher);
QK_EXPORT VerIvoziCipher *verivozi_ctx_get_ctx(const VerIvoziCtx *ctx);
/* A new copy of an authentication state, or null. */
QK_EXPORT VerIvoziAuth *verivozi_dup_authctx(const VerIvoziAuth *auth);
/* Stores a new copy of auth in ctx (a previous one is freed). Returns 0, 7 out of memory, or
 * SQLITE_MISUSE for a null ctx or auth. */
QK_EXPORT int verivozi_ctx_set_authctx(VerIvoziCtx *ctx, const VerIvoziAuth *auth);
QK_EXPORT void verivozi_free_authctx(VerIvoziAuth *auth);
/* Feeds len bytes into auth and writes the first 10 bytes of the HMAC-SHA1 result to mac.
 * auth is finished by this call (it is a per-page copy). Returns 0, or -1 on failure. */
QK_EXPORT int verivozi_authctx_hmac(VerIvoziAuth *auth, const unsigned char *data, int len,
                                    unsigned char *mac);
/* Copies len (at most 15) salt bytes / the 2 verifier bytes into the context (null ctx or
 * bytes: nothing happens). */
QK_EXPORT void verivozi_ctx_set_salt(VerIvoziCtx *ctx, const unsigned char *salt, int len);
QK_EXPORT void verivozi_ctx_set_pwver(VerIvoziCtx *ctx, const unsigned char *pwver);
/* Key derivation: PBKDF2-HMAC-SHA1(zPp, salt of 4*mode+2 bytes, 1000 iterations, 2K+2 bytes,
 * K = 8*mode+8) into cipher (AES key, keyed authentication state); writes the 2 verifier
 * bytes to pwver. Returns 0, -100 for a passphrase longer than 128 bytes, -101 for a mode
 * outside 1 to 3, 7 when the crypto library failed, SQLITE_MISUSE (21) when zPp, salt, pwver
 * or cipher is null. Results are cached per passphrase and salt, so deriving again for the
 * same pair costs no PBKDF2. */
QK_EXPORT int verivozi_ctx_fcrypt(int mode, const char *zPp, const unsigned char *salt,
                                  unsigned char *pwver, VerIvoziCipher *cipher);
/* Sets the counter block (16 bytes of pgno mod 256) and an empty key stream for page pgno. */
QK_EXPORT void verivozi_ctx_prime_ctx(VerIvoziCtx *ctx, unsigned int pgno);
/* Copies len bytes from data to buf; returns 0 (SQLITE_MISUSE when len > 0 and either is
 * null). */
QK_EXPORT int verivozi_retrieve_param(void *buf, const void *data, int len);
/* Sets the context's pageSize to the usable size (page size minus reserved bytes) of database
 * zDbName of db and returns that database's file object; null (nothing changed) when the entry
 * has no file. */
QK_EXPORT sqlite3_file *verivozi_ctx_set_pagesize(VerIvoziCtx *ctx, sqlite3 *db,
                                                  const char *zDbName);
/* Overwrites the bytes of the NUL-terminated string before its terminator with zero; returns
 * that count. */
QK_EXPORT int verivozi_zero_buf(char *buf);

/* ---- The page transform ---------------------------------------------------------------- */
/* data is a page of P bytes as the file holds it (bytes 0-15 of page 1: verifier and salt),
 * pgno its page number, op: 3 or 2 decrypt in place, 6 encrypt in place (authentication code
 * into the 10 bytes behind the protected region), 7 build the file image in the context's
 * journal buffer and return it (data unchanged but for the page-1 step). Other codes return
 * data unchanged. verivozi_encrypt runs the create-mode page-1 step, verivozi_decrypt the
 * open-mode one. The context's pageSize must be set (>= 24). Null ctx or data: null. */
QK_EXPORT void *verivozi_encrypt(void *ctx, void *data, unsigned int pgno, int op);
QK_EXPORT void *verivozi_decrypt(void *ctx, void *data, unsigned int pgno, int op);
/* The counter-mode step over len bytes of data for page pgno (op 6 and 7 also store the
 * authentication code behind them). Returns 0, or -1 for a null ctx, a ctx without a cipher
 * state or keys, null data with len > 0, a negative len, or a failed step. */
QK_EXPORT int verivozi_crypt(VerIvoziCtx *ctx, unsigned char *data, int len, int op,
                             unsigned int pgno);

#ifdef __cplusplus
}
#endif

#endif /* QKCORE_VERIVOZI_VERIVOZI3_H_ */

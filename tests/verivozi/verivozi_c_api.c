/* Compiled as C: the public header is C, and its functions are callable from C. */
#include <string.h>

#include "qkcore/verivozi/verivozi3.h"

int vzCApiSmoke(void) {
  sqlite3 *db = 0;
  char *msg = 0;
  int ok = verivozi3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, 0) == SQLITE_OK;
  ok = ok && verivozi3_passphrase(db, "short", 0, &msg) == VERIVOZI_ERR_SHORT;
  ok = ok && msg && strcmp(msg, "Passphrase too short.\n") == 0;
  sqlite3_free(msg);
  ok = ok && verivozi3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1)", 0, 0, 0) == 0;
  ok = ok && sqlite3_key(db, "k", 1) == SQLITE_MISUSE && sqlite3_rekey(db, "k", 1) == 21;
  VerIvoziCtx *ctx = verivozi_ctx_new();
  ok = ok && ctx != 0;
  verivozi_ctx_free(ctx);
  sqlite3_close(db);
  return ok;
}

// db_engine.h: the engine entry points the access layer calls.
//
// The layer opens, keys and prepares only through the library's own entry
// points (verivozi3_open_v2, verivozi3_passphrase, verivozi3_prepare_v2), so
// that files are encrypted under a passphrase and the statements that carry a
// passphrase are understood; everything else is the engine's own interface,
// which the header below includes. Private to src/DB/sqlite.
#ifndef QKCORE_DB_SQLITE_DB_ENGINE_H_
#define QKCORE_DB_SQLITE_DB_ENGINE_H_

#include "qkcore/verivozi/verivozi3.h"

#endif  // QKCORE_DB_SQLITE_DB_ENGINE_H_

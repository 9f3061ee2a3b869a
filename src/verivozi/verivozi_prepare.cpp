// verivozi_prepare.cpp: the library's statement preparation (ATTACH with a passphrase, VACUUM
// INTO, the WAL pragma) and the library's SQL functions.
//
// The engine parses ATTACH ... KEY expr but ignores the key, and does not know
// ATTACH_PASSPHRASE. verivozi3_prepare_v2 rewrites both (and every plain ATTACH) into
//
//   ATTACH DATABASE verivozi_attach_file((file)) AS verivozi_attach_name((name))
//     KEY verivozi_attach_key((key), 0)
//
// Each operand appears once and in the caller's order, so anonymous, numbered and named
// parameters keep their count and numbers. The engine evaluates the three operands in order
// right before it opens the new file: the first two note file and name, the third checks the
// passphrase, makes the key context and arms the VFS for exactly that file (its full path;
// a URI naming another VFS cannot take a key). The armed state is bound to the statement
// (auxiliary data of the constant argument, released when the statement halts or is reset), so
// it never outlives it. VACUUM [schema] INTO expr becomes VACUUM [schema] INTO
// verivozi_vacuum_into((expr), 'schema', 0), which arms the VFS with a copy of the schema's key:
// the copy reads under the same passphrase. A file, name or key that is a bare or quoted
// identifier becomes a string literal first, as the engine's ATTACH does with identifiers. The
// functions are registered SQLITE_DIRECTONLY, so a schema's triggers and views cannot call them.
//
// Threads: no lock but the one guarding the set of connections with registered functions.

#include <ctype.h>
#include <openssl/crypto.h>
#include <stdint.h>
#include <string.h>

#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/base/qk_mutex.h"
#include "verivozi_int.h"

namespace {

const char kErrSharedCache[] = "an encrypted database cannot use a shared cache";

QKMutex gFuncMutex;
std::set<sqlite3 *> gFuncDbs QK_GUARDED_BY(gFuncMutex); /* connections with our functions */

// verivozi_raise(code, text): fails with that code and text (verivozi_error's setter).
void vzRaiseFunc(sqlite3_context *ctx, int, sqlite3_value **argv) {
  const char *z = (const char *)sqlite3_value_text(argv[1]);
  sqlite3_result_error(ctx, z ? z : "", -1);
  int code = sqlite3_value_int(argv[0]);
  sqlite3_result_error_code(ctx, code ? code : SQLITE_ERROR);
}

int vzHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What the engine reads from a "file:" URI: the path and the last vfs, mode and cache options
// (empty when absent).
struct VzUri {
  std::string path, vfs, mode, cache;
};

// The file name and the options of a "file:" URI, decoded as the engine decodes them:
// %HH escapes anywhere, and an escaped NUL ends the part it is in (the rest of the path up to
// "?", of an option name up to "=" or "&", of a value up to "&"), so "vfs%00x=unix" names the
// vfs option as surely as "vfs=unix" does. An option without a name is skipped; of several vfs
// options the last counts (so for mode and cache). False when the URI is malformed (the engine
// then refuses it before it opens anything).
bool vzParseUri(const char *zUri, VzUri *pUri) {
  const char *z = zUri + 5;
  if (z[0] == '/' && z[1] == '/') {
    const char *a = z + 2;
    const char *e = a;
    while (*e && *e != '/') e++;
    std::string auth(a, (size_t)(e - a));
    if (!auth.empty() && auth != "localhost") return false;
    z = e;
  }
  *pUri = VzUri();
  std::string *pPath = &pUri->path;
  enum { kPath, kName, kValue } state = kPath;
  std::string name, value;
  auto endOption = [&]() {
    if (name == "vfs") pUri->vfs = value;
    if (name == "mode") pUri->mode = value;
    if (name == "cache") pUri->cache = value;
    name.clear();
    value.clear();
  };
  size_t i = 0;
  char c;
  while ((c = z[i]) != 0 && c != '#') {
    i++;
    if (c == '%' && vzHexDigit(z[i]) >= 0 && vzHexDigit(z[i + 1]) >= 0) {
      int octet = vzHexDigit(z[i]) * 16 + vzHexDigit(z[i + 1]);
      i += 2;
      if (octet == 0) {
        while ((c = z[i]) != 0 && c != '#' && (state != kPath || c != '?') &&
               (state != kName || (c != '=' && c != '&')) && (state != kValue || c != '&'))
          i++;
        continue;
      }
      c = (char)octet;
    } else if (state == kName && (c == '&' || c == '=')) {
      if (name.empty()) {
        // An option without a name is ignored up to the next "&".
        while (z[i] && z[i] != '#' && z[i - 1] != '&') i++;
        continue;
      }
      if (c == '&') {
        endOption();
      } else {
        state = kValue;
      }
      continue;
    } else if ((state == kPath && c == '?') || (state == kValue && c == '&')) {
      if (state == kValue) endOption();
      state = kName;
      continue;
    }
    (state == kPath ? *pPath : state == kName ? name : value) += c;
  }
  if (state != kPath && !name.empty()) endOption();
  return true;
}

// 1 when the engine keeps the database that zFile names in memory or in a nameless scratch
// file (never a named database file), read as the engine reads it: an empty name, exactly
// ":memory:", or a "file:" URI whose decoded path is empty or exactly ":memory:" or whose last
// mode option is exactly "memory". Anything else ("file::memory:x", "?xmode=memory",
// "#?mode=memory") names a file.
int vzIsMemoryName(const char *zFile) {
  if (!zFile[0] || strcmp(zFile, ":memory:") == 0) return 1;
  if (strncmp(zFile, "file:", 5) != 0) return 0;
  VzUri u;
  if (!vzParseUri(zFile, &u)) return 0;
  return u.path.empty() || u.path == ":memory:" || u.mode == "memory";
}

// Per connection: the file and name of the ATTACH whose operands are being evaluated. The
// rewritten statement evaluates file, name and key in that order, each wrapped once, so the
// caller's parameters keep their number and order.
struct VzAttachState {
  sqlite3 *db;
  std::string file, name;
  bool bFile = false, bName = false;
};

void vzAttachStateDestroy(void *p) {
  VzAttachState *st = (VzAttachState *)p;
  {
    QKMutexLock lock(gFuncMutex);
    gFuncDbs.erase(st->db);
  }
  delete st;
}

void vzAttachFileFunc(sqlite3_context *ctx, int, sqlite3_value **argv) {
  VzAttachState *st = (VzAttachState *)sqlite3_user_data(ctx);
  const char *z = (const char *)sqlite3_value_text(argv[0]);
  st->file = z ? z : "";
  st->bFile = true;
  st->bName = false;
  sqlite3_result_value(ctx, argv[0]);
}

void vzAttachNameFunc(sqlite3_context *ctx, int, sqlite3_value **argv) {
  VzAttachState *st = (VzAttachState *)sqlite3_user_data(ctx);
  const char *z = (const char *)sqlite3_value_text(argv[0]);
  st->name = z ? z : "";
  st->bName = true;
  sqlite3_result_value(ctx, argv[0]);
}

void vzDisarmAux(void *p) { vzVfsDisarm((unsigned long long)(uintptr_t)p); }

// Arms the VFS for the database file that the running ATTACH or VACUUM INTO opens next, with
// key (owned; may be null) and, with bLibraryNew, the library's defaults for a new file. The
// armed state ends with the statement: it is bound to the statement's constant argument
// iConstArg, whose auxiliary data the engine releases when the statement halts or is reset.
// A key never goes to a file in the engine's shared cache: a URI asking for one is refused,
// and so is an ATTACH (bAttach) on a connection that opens its files with one, unless the URI
// asks for a private cache (the engine shares no file object, and so no key, with it).
// False (the error set on ctx, key freed) when the file cannot be armed.
bool vzArmForStatement(sqlite3_context *ctx, sqlite3 *db, const char *zFile, VerIvoziCtx *key,
                       int bLibraryNew, int iConstArg, bool bAttach) {
  bool bPrivate = false;
  std::vector<std::string> names;
  char *zFull = vzVfsFullPath(db, zFile);
  if (zFull) names.push_back(zFull);
  sqlite3_free(zFull);
  if (strncmp(zFile, "file:", 5) == 0) {
    VzUri u;
    if (vzParseUri(zFile, &u)) {
      if (key && !u.vfs.empty() && u.vfs != "verivozi") {
        verivozi_ctx_free(key);
        sqlite3_result_error(
            ctx, "an encrypted database cannot be opened through another VFS (vfs= in the URI)",
            -1);
        return false;
      }
      if (key && u.cache == "shared") {
        verivozi_ctx_free(key);
        sqlite3_result_error(ctx, kErrSharedCache, -1);
        return false;
      }
      bPrivate = u.cache == "private";
      char *z = vzVfsFullPath(db, u.path.c_str());
      if (z) names.push_back(z);
      sqlite3_free(z);
    }
  }
  if (names.empty() && key) {
    verivozi_ctx_free(key);
    sqlite3_result_error(ctx, "cannot resolve the path of the encrypted database", -1);
    return false;
  }
  if (key && bAttach && !bPrivate && vzVfsIsShareable(db, "main")) {
    // The connection opens its files with a shared cache (its flags or the process's setting),
    // and an ATTACH inherits that: the file could join, or later be joined by, a cache that
    // another connection holds under another key or none.
    verivozi_ctx_free(key);
    sqlite3_result_error(ctx, kErrSharedCache, -1);
    return false;
  }
  std::vector<const char *> az;
  for (const std::string &n : names) az.push_back(n.c_str());
  unsigned long long gen = vzVfsArmAttach(az.data(), (int)az.size(), key, bLibraryNew);
  sqlite3_set_auxdata(ctx, iConstArg, (void *)(uintptr_t)gen, vzDisarmAux);
  if (sqlite3_get_auxdata(ctx, iConstArg) != (void *)(uintptr_t)gen) {
    vzVfsDisarm(gen); /* the engine could not keep it: never leave a key armed */
    sqlite3_result_error_nomem(ctx);
    return false;
  }
  return true;
}

// verivozi_attach_key(key, 0): checks the passphrase, makes the key context and arms the VFS
// for the file the ATTACH opens next (file and name from the two functions before it).
// Returns NULL: the engine ignores an ATTACH's key operand.
void vzAttachKeyFunc(sqlite3_context *ctx, int, sqlite3_value **argv) {
  VzAttachState *st = (VzAttachState *)sqlite3_user_data(ctx);
  sqlite3 *db = sqlite3_context_db_handle(ctx);
  std::string zFileS = st->bFile ? st->file : std::string();
  std::string zNameS = st->bName ? st->name : std::string();
  st->bFile = st->bName = false;
  OPENSSL_cleanse(&st->file[0], st->file.size());
  st->file.clear();
  const char *zFile = zFileS.c_str();
  const char *zName = zNameS.c_str();
  VerIvoziCtx *key = nullptr;
  if (sqlite3_value_type(argv[0]) != SQLITE_NULL) {
    const char *zKey = (const char *)sqlite3_value_text(argv[0]);
    size_t L = zKey ? strlen(zKey) : 0;
    if (L < VERIVOZI_MIN_PASSPHRASE) {
      sqlite3_result_error(ctx, "Passphrase too short.", -1);
      return;
    }
    if (L > VERIVOZI_MAX_PASSPHRASE) {
      sqlite3_result_error(ctx, "Passphrase too long.", -1);
      return;
    }
    VzFile *f = nullptr;
    if (vzVfsFile(db, "main", &f) < 0) {
      sqlite3_result_error(ctx, "the database file is not opened through the encrypting VFS", -1);
      return;
    }
    int rc = 0;
    key = vzCtxMake(zKey, 0, &rc);
    if (!key) {
      sqlite3_result_error(ctx, "No memory for VERivozi operation.", -1);
      sqlite3_result_error_code(ctx, SQLITE_NOMEM);
      return;
    }
  }
  // Arm only when the engine is going to open a file for this ATTACH: a name in use or too
  // many databases make it fail before it opens anything.
  int nDb = 0, bInUse = 0;
  for (const char *z; (z = sqlite3_db_name(db, nDb)) != nullptr; nDb++) {
    if (sqlite3_stricmp(z, zName) == 0) bInUse = 1;
  }
  if (sqlite3_stricmp(zName, "main") == 0 || sqlite3_stricmp(zName, "temp") == 0) bInUse = 1;
  int bTooMany = nDb >= sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, -1) + 2;
  // A key is armed even for a name taken for memory: should the engine open a file after all,
  // that file gets the key (or, named otherwise, fails to open) instead of plain pages.
  if (bInUse || bTooMany || (!key && vzIsMemoryName(zFile))) {
    verivozi_ctx_free(key);
  } else if (!vzArmForStatement(ctx, db, zFile, key, 1, 1, true)) {
    return;
  }
  sqlite3_result_null(ctx);
}

// verivozi_vacuum_into(file, schema, 0): VACUUM INTO of a keyed database writes a copy keyed
// under the same passphrase with the same salt: arms the VFS for the output file with a copy of
// the schema's key.
// Returns the file unchanged.
void vzVacuumIntoFunc(sqlite3_context *ctx, int, sqlite3_value **argv) {
  sqlite3 *db = sqlite3_context_db_handle(ctx);
  const char *zFile = (const char *)sqlite3_value_text(argv[0]);
  const char *zSchema = (const char *)sqlite3_value_text(argv[1]);
  VzFile *f = nullptr;
  VerIvoziCtx *src = nullptr;
  if (zFile && zSchema && vzVfsFile(db, zSchema, &f) == 1) src = vzVfsGetKey(f);
  if (src) {
    VerIvoziCtx *key = vzVfsKeyForCopy(f);
    if (!key) {
      sqlite3_result_error(ctx, "No memory for VERivozi operation.", -1);
      sqlite3_result_error_code(ctx, SQLITE_NOMEM);
      return;
    }
    if (!vzArmForStatement(ctx, db, zFile, key, 0, 2, false)) return;
  }
  sqlite3_result_value(ctx, argv[0]);
}

// ---- A small tokenizer: enough of the engine's lexical rules to find statement ends and the
// top-level keywords of ATTACH. -------------------------------------------------------------

enum TokKind {
  TK_SPACE,
  TK_WORD,
  TK_STRING,
  TK_QUOTED_ID,
  TK_PARAM, /* ?, ?NNN, :name, @name, $name */
  TK_OTHER,
  TK_SEMI,
  TK_LP,
  TK_RP
};

struct Tok {
  TokKind kind;
  size_t start, len;
};

bool vzIdChar(unsigned char c) { return c >= 0x80 || c == '_' || c == '$' || isalnum(c); }

// The token at z[i] (i < n).
Tok vzNextToken(const char *z, size_t n, size_t i) {
  unsigned char c = (unsigned char)z[i];
  size_t j = i + 1;
  if (isspace(c)) {
    while (j < n && isspace((unsigned char)z[j])) j++;
    return {TK_SPACE, i, j - i};
  }
  if (c == '-' && j < n && z[j] == '-') {
    while (j < n && z[j] != '\n') j++;
    return {TK_SPACE, i, j - i};
  }
  if (c == '/' && j < n && z[j] == '*') {
    j++;
    while (j + 1 < n && !(z[j] == '*' && z[j + 1] == '/')) j++;
    j = j + 1 < n ? j + 2 : n;
    return {TK_SPACE, i, j - i};
  }
  if (c == '\'' || c == '"' || c == '`') {
    while (j < n) {
      if ((unsigned char)z[j] == c) {
        if (j + 1 < n && (unsigned char)z[j + 1] == c) {
          j += 2;
          continue;
        }
        j++;
        break;
      }
      j++;
    }
    return {c == '\'' ? TK_STRING : TK_QUOTED_ID, i, j - i};
  }
  if (c == '[') {
    while (j < n && z[j] != ']') j++;
    if (j < n) j++;
    return {TK_QUOTED_ID, i, j - i};
  }
  if ((c == 'x' || c == 'X') && j < n && z[j] == '\'') {
    j++;
    while (j < n && z[j] != '\'') j++;
    if (j < n) j++;
    return {TK_OTHER, i, j - i};
  }
  if (c == '?') {
    while (j < n && isdigit((unsigned char)z[j])) j++;
    return {TK_PARAM, i, j - i};
  }
  if ((c == ':' || c == '@' || c == '$') && j < n && vzIdChar((unsigned char)z[j])) {
    while (j < n && (vzIdChar((unsigned char)z[j]) ||
                     (c == '$' && z[j] == ':' && j + 1 < n && z[j + 1] == ':'))) {
      j += z[j] == ':' ? 2 : 1;
    }
    return {TK_PARAM, i, j - i};
  }
  if (vzIdChar(c)) {
    while (j < n && vzIdChar((unsigned char)z[j])) j++;
    return {TK_WORD, i, j - i};
  }
  if (c == ';') return {TK_SEMI, i, 1};
  if (c == '(') return {TK_LP, i, 1};
  if (c == ')') return {TK_RP, i, 1};
  return {TK_OTHER, i, 1};
}

bool vzIsWord(const char *z, const Tok &t, const char *w) {
  return t.kind == TK_WORD && strlen(w) == t.len &&
         sqlite3_strnicmp(z + t.start, w, (int)t.len) == 0;
}

// The text of an identifier or string token without its quotes.
std::string vzDequote(const char *z, const Tok &t) {
  const char *s = z + t.start;
  if (t.kind == TK_WORD) return std::string(s, t.len);
  char q = s[0];
  if (q == '[') return std::string(s + 1, t.len >= 2 ? t.len - 2 : 0);
  std::string out;
  for (size_t k = 1; k < t.len; k++) {
    if (s[k] == q) {
      if (k + 1 < t.len && s[k + 1] == q) {
        out += q;
        k++;
        continue;
      }
      break;
    }
    out += s[k];
  }
  return out;
}

std::string vzQuoteLiteral(const std::string &s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// The text of tokens [a, b) of toks; a single identifier token becomes a string literal when
// bIdToString (the engine's ATTACH treats identifiers as names, not columns).
std::string vzExprText(const char *z, const std::vector<Tok> &toks, size_t a, size_t b,
                       bool bIdToString) {
  std::vector<size_t> sig;
  for (size_t k = a; k < b; k++) {
    if (toks[k].kind != TK_SPACE) sig.push_back(k);
  }
  if (bIdToString && sig.size() == 1) {
    const Tok &t = toks[sig[0]];
    bool bKeyword = vzIsWord(z, t, "NULL") || vzIsWord(z, t, "CURRENT_TIME") ||
                    vzIsWord(z, t, "CURRENT_DATE") || vzIsWord(z, t, "CURRENT_TIMESTAMP");
    bool bId = (t.kind == TK_WORD && !isdigit((unsigned char)z[t.start]) && !bKeyword) ||
               (t.kind == TK_QUOTED_ID);
    if (bId) return vzQuoteLiteral(vzDequote(z, t));
  }
  if (sig.empty()) return std::string();
  size_t s = toks[sig.front()].start;
  size_t e = toks[sig.back()].start + toks[sig.back()].len;
  return std::string(z + s, e - s);
}

// Rewrites the ATTACH statement in tokens [0, nTok) (without its semicolon). False when it
// does not have the shape of one: the engine then reports the original text.
bool vzRewriteAttach(const char *z, const std::vector<Tok> &toks, std::string *pOut) {
  std::vector<size_t> sig;
  for (size_t k = 0; k < toks.size(); k++) {
    if (toks[k].kind != TK_SPACE) sig.push_back(k);
  }
  if (sig.empty()) return false;
  size_t s = 1; /* index into sig after the first keyword */
  std::string keyText = "NULL";
  bool bPassphrase = vzIsWord(z, toks[sig[0]], "ATTACH_PASSPHRASE");
  if (bPassphrase) {
    if (s >= sig.size()) return false;
    const Tok &p = toks[sig[s]];
    bool ok = (p.kind == TK_WORD && !isdigit((unsigned char)z[p.start])) || p.kind == TK_STRING ||
              p.kind == TK_QUOTED_ID;
    if (!ok) return false;
    std::string pass = vzDequote(z, p);
    keyText = vzQuoteLiteral(pass);
    OPENSSL_cleanse(&pass[0], pass.size());
    s++;
  }
  if (s < sig.size() && vzIsWord(z, toks[sig[s]], "DATABASE")) s++;
  // file expr up to the first top-level AS
  int depth = 0;
  size_t fileA = s, asAt = 0;
  bool bAs = false;
  for (size_t k = s; k < sig.size(); k++) {
    const Tok &t = toks[sig[k]];
    if (t.kind == TK_LP) depth++;
    if (t.kind == TK_RP) depth--;
    if (depth == 0 && k > fileA && vzIsWord(z, t, "AS")) {
      asAt = k;
      bAs = true;
      break;
    }
  }
  if (!bAs || asAt + 1 >= sig.size()) return false;
  // name expr up to a top-level KEY that is not its first token
  size_t nameA = asAt + 1, keyAt = sig.size();
  depth = 0;
  for (size_t k = nameA; k < sig.size(); k++) {
    const Tok &t = toks[sig[k]];
    if (t.kind == TK_LP) depth++;
    if (t.kind == TK_RP) depth--;
    if (depth == 0 && k > nameA && vzIsWord(z, t, "KEY")) {
      keyAt = k;
      break;
    }
  }
  if (keyAt < sig.size()) {
    if (bPassphrase || keyAt + 1 >= sig.size()) return false;
    keyText = vzExprText(z, toks, sig[keyAt + 1], sig.back() + 1, false);
  }
  size_t fileEnd = sig[asAt];
  size_t nameEnd = keyAt < sig.size() ? sig[keyAt] : sig.back() + 1;
  std::string file = vzExprText(z, toks, sig[fileA], fileEnd, true);
  std::string name = vzExprText(z, toks, sig[nameA], nameEnd, true);
  // Each operand once, in the caller's order: its parameters keep their numbers.
  *pOut = "ATTACH DATABASE verivozi_attach_file((" + file + ")) AS verivozi_attach_name((" + name +
          ")) KEY verivozi_attach_key((" + keyText + "), 0)";
  OPENSSL_cleanse(&keyText[0], keyText.size());
  return true;
}

// Rewrites VACUUM [schema] INTO expr so that the copy of a keyed database is keyed under the
// same passphrase. False when the statement has no INTO (it reaches the engine unchanged).
bool vzRewriteVacuum(const char *z, const std::vector<Tok> &toks, std::string *pOut) {
  std::vector<size_t> sig;
  for (size_t k = 0; k < toks.size(); k++) {
    if (toks[k].kind != TK_SPACE) sig.push_back(k);
  }
  size_t into = 0;
  for (size_t k = 1; k < sig.size() && k <= 2; k++) {
    if (vzIsWord(z, toks[sig[k]], "INTO")) {
      into = k;
      break;
    }
  }
  if (!into || into + 1 >= sig.size()) return false;
  std::string schema = "main";
  std::string schemaText;
  if (into == 2) {
    const Tok &t = toks[sig[1]];
    if (t.kind != TK_WORD && t.kind != TK_QUOTED_ID && t.kind != TK_STRING) return false;
    schema = vzDequote(z, t);
    schemaText = std::string(z + t.start, t.len);
  }
  std::string expr = vzExprText(z, toks, sig[into + 1], sig.back() + 1, false);
  *pOut = "VACUUM " + schemaText + " INTO verivozi_vacuum_into((" + expr + "), " +
          vzQuoteLiteral(schema) + ", 0)";
  return true;
}

// 1 when the statement in toks is PRAGMA journal_mode = WAL without a schema name.
bool vzIsUnqualifiedWalPragma(const char *z, const std::vector<Tok> &toks) {
  std::vector<size_t> sig;
  for (size_t k = 0; k < toks.size(); k++) {
    if (toks[k].kind != TK_SPACE) sig.push_back(k);
  }
  if (sig.size() < 4 || !vzIsWord(z, toks[sig[1]], "journal_mode")) return false;
  size_t v = 3;
  const Tok &op = toks[sig[2]];
  bool bEq = op.kind == TK_OTHER && op.len == 1 && z[op.start] == '=';
  if (!bEq && op.kind != TK_LP) return false;
  const Tok &val = toks[sig[v]];
  if (val.kind != TK_WORD && val.kind != TK_STRING && val.kind != TK_QUOTED_ID) return false;
  std::string mode = vzDequote(z, val);
  return sqlite3_stricmp(mode.c_str(), "wal") == 0;
}

// 1 when any database of db has a key.
bool vzAnyKeyed(sqlite3 *db) {
  for (int i = 0; sqlite3_db_name(db, i) != nullptr; i++) {
    if (verivozi3_is_keyed(db, sqlite3_db_name(db, i)) == 1) return true;
  }
  return false;
}

}  // namespace

int vzEnsureFunctions(sqlite3 *db) {
  {
    QKMutexLock lock(gFuncMutex);
    if (gFuncDbs.count(db)) return SQLITE_OK;
  }
  const int kFlags = SQLITE_UTF8 | SQLITE_DIRECTONLY;
  int rc = sqlite3_create_function_v2(db, "verivozi_raise", 2, kFlags, nullptr, vzRaiseFunc,
                                      nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, "verivozi_vacuum_into", 3, kFlags, nullptr,
                                    vzVacuumIntoFunc, nullptr, nullptr, nullptr);
  }
  VzAttachState *st = rc == SQLITE_OK ? new (std::nothrow) VzAttachState() : nullptr;
  if (rc == SQLITE_OK && !st) rc = SQLITE_NOMEM;
  if (rc == SQLITE_OK) {
    st->db = db;
    rc = sqlite3_create_function_v2(db, "verivozi_attach_file", 1, kFlags, st, vzAttachFileFunc,
                                    nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_create_function_v2(db, "verivozi_attach_name", 1, kFlags, st, vzAttachNameFunc,
                                      nullptr, nullptr, nullptr);
    }
    /* The last one owns the state: the engine destroys it with the connection (or at once
    ** when the registration fails). */
    if (rc == SQLITE_OK) {
      rc = sqlite3_create_function_v2(db, "verivozi_attach_key", 2, kFlags, st, vzAttachKeyFunc,
                                      nullptr, nullptr, vzAttachStateDestroy);
    } else {
      delete st;
    }
  }
  if (rc == SQLITE_OK) {
    QKMutexLock lock(gFuncMutex);
    gFuncDbs.insert(db);
  }
  return rc;
}

extern "C" {

int verivozi3_prepare_v2(sqlite3 *db, const char *zSql, int nByte, sqlite3_stmt **ppStmt,
                         const char **pzTail) {
  if (ppStmt) *ppStmt = nullptr;
  if (!db || !zSql || !ppStmt) return sqlite3_prepare_v2(db, zSql, nByte, ppStmt, pzTail);
  size_t n = nByte < 0 ? strlen(zSql) : strnlen(zSql, (size_t)nByte);
  // Find the first statement's first word.
  size_t i = 0;
  Tok first = {TK_SPACE, 0, 0};
  while (i < n) {
    first = vzNextToken(zSql, n, i);
    if (first.kind != TK_SPACE) break;
    i += first.len;
  }
  bool bAttach =
      i < n && (vzIsWord(zSql, first, "ATTACH") || vzIsWord(zSql, first, "ATTACH_PASSPHRASE"));
  bool bVacuum = i < n && vzIsWord(zSql, first, "VACUUM");
  bool bPragma = i < n && vzIsWord(zSql, first, "PRAGMA");
  if (!bAttach && !bVacuum && !bPragma) return sqlite3_prepare_v2(db, zSql, nByte, ppStmt, pzTail);
  std::vector<Tok> toks;
  size_t end = i;
  while (end < n) {
    Tok t = vzNextToken(zSql, n, end);
    end += t.len;
    if (t.kind == TK_SEMI) break;
    toks.push_back(t);
  }
  if (bPragma) {
    // Without a schema name the engine asks only the main file, then switches every database:
    // refuse at once when any of them is keyed.
    if (vzIsUnqualifiedWalPragma(zSql, toks) && vzAnyKeyed(db)) {
      verivozi_error(db, SQLITE_ERROR, "WAL mode is not supported on an encrypted database",
                     nullptr);
      return SQLITE_ERROR;
    }
    return sqlite3_prepare_v2(db, zSql, nByte, ppStmt, pzTail);
  }
  std::string rewritten;
  bool bRewritten =
      bAttach ? vzRewriteAttach(zSql, toks, &rewritten) : vzRewriteVacuum(zSql, toks, &rewritten);
  if (!bRewritten) return sqlite3_prepare_v2(db, zSql, nByte, ppStmt, pzTail);
  int rc = vzEnsureFunctions(db);
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, rewritten.c_str(), -1, ppStmt, nullptr);
  OPENSSL_cleanse(&rewritten[0], rewritten.size());
  if (pzTail) *pzTail = zSql + end;
  return rc;
}

int verivozi3_exec(sqlite3 *db, const char *zSql, int (*xCallback)(void *, int, char **, char **),
                   void *pArg, char **pzErrMsg) {
  if (pzErrMsg) *pzErrMsg = nullptr;
  if (!zSql) zSql = "";
  int rc = SQLITE_OK;
  while (rc == SQLITE_OK && zSql[0]) {
    sqlite3_stmt *st = nullptr;
    const char *zTail = nullptr;
    rc = verivozi3_prepare_v2(db, zSql, -1, &st, &zTail);
    if (rc != SQLITE_OK) break;
    zSql = zTail;
    if (!st) continue; /* whitespace or a comment */
    int nCol = sqlite3_column_count(st);
    std::vector<char *> row(2 * (size_t)nCol + 1);
    while (true) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW && xCallback) {
        for (int c = 0; c < nCol; c++) {
          row[(size_t)c] = (char *)sqlite3_column_name(st, c);
          row[(size_t)(nCol + c)] = (char *)sqlite3_column_text(st, c);
        }
        if (xCallback(pArg, nCol, row.data() + nCol, row.data())) {
          sqlite3_finalize(st);
          st = nullptr;
          rc = SQLITE_ABORT;
          if (pzErrMsg) *pzErrMsg = sqlite3_mprintf("%s", sqlite3_errstr(SQLITE_ABORT));
          return rc;
        }
        continue;
      }
      if (rc == SQLITE_ROW) continue;
      break;
    }
    int rcF = sqlite3_finalize(st);
    rc = rc == SQLITE_DONE ? SQLITE_OK : rcF;
    while (zSql[0] && isspace((unsigned char)zSql[0])) zSql++;
  }
  if (rc != SQLITE_OK && pzErrMsg) *pzErrMsg = sqlite3_mprintf("%s", sqlite3_errmsg(db));
  return rc;
}

}  // extern "C"

// cmd_db.cpp: `qkcore db`, SQL on a database file, plain or keyed with a
// passphrase, and the encrypted-database part of `qkcore demo`.
//
//   qkcore db [--passphrase-file F] FILE [SQL ...]
//
// Each SQL argument may hold several statements; with no SQL argument the
// statements come from standard input. Result rows print as an aligned table
// when standard output is a terminal and as CSV (RFC 4180, a header line per
// result) otherwise. NULL prints as nothing in CSV and as NULL in the table;
// blobs print as X'hex'. The passphrase comes only from a file ("-" is
// standard input), never from the command line; one trailing line break of
// the file is not part of it.
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "command.h"
#include "qkcore/DB/sqlite/SQLiteConnection.h"
#include "qkcore/cf_helpers/fun_helpers.h"

namespace {

using namespace qktool;
using brisolt_db::SQLiteConnection;
using brisolt_db::SQLiteRecordSet;

const char kUsage[] = "db [--passphrase-file F] FILE [SQL ...]";
const Command &dbCommand();

// ---- Splitting SQL text into statements ----

// Splits text into complete statements. A `;` ends a statement when it stands
// outside quotes, identifiers and comments and the text up to it is complete
// for the engine (so the `;` inside CREATE TRIGGER ... END stay inside).
// Pieces holding only blanks and comments are dropped; a last piece without
// `;` is kept.
std::vector<std::string> splitStatements(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0, i = 0;
  const size_t n = text.size();
  bool content = false;
  while (i < n) {
    char c = text[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      char closing = c == '[' ? ']' : c;
      content = true;
      for (++i; i < n; ++i) {
        if (text[i] != closing) continue;
        if (closing != ']' && i + 1 < n && text[i + 1] == closing) {
          ++i;  // a doubled quote stays inside
          continue;
        }
        break;
      }
      ++i;
    } else if (c == '-' && i + 1 < n && text[i + 1] == '-') {
      i = text.find('\n', i);
      if (i == std::string::npos) i = n;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
    } else if (c == ';') {
      ++i;
      std::string piece = text.substr(start, i - start);
      if (sqlite3_complete(piece.c_str())) {
        if (content) out.push_back(piece);
        start = i;
        content = false;
      }
    } else {
      if (!isspace(static_cast<unsigned char>(c))) content = true;
      ++i;
    }
  }
  if (content && start < n) out.push_back(text.substr(start));
  return out;
}

// ---- Printing results ----

struct Result {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::vector<bool>> nulls;
};

std::string hexBlob(const std::string &bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s = "X'";
  for (unsigned char b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s + "'";
}

std::string csvField(const std::string &v) {
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string s = "\"";
  for (char c : v) {
    if (c == '"') s += '"';
    s += c;
  }
  return s + "\"";
}

// Control characters become visible escapes, so data cannot drive the
// terminal.
std::string terminalSafe(const std::string &v) {
  std::string s;
  for (unsigned char c : v) {
    if (c == '\n') {
      s += "\\n";
    } else if (c == '\t') {
      s += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

// Width on the terminal: UTF-8 code points.
size_t displayWidth(const std::string &v) {
  size_t w = 0;
  for (unsigned char c : v) w += (c & 0xC0) != 0x80;
  return w;
}

void printCsv(const Result &r, FILE *out) {
  for (size_t c = 0; c < r.names.size(); ++c)
    fprintf(out, "%s%s", c ? "," : "", csvField(r.names[c]).c_str());
  fputs("\r\n", out);
  for (const auto &row : r.rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      if (c) fputc(',', out);
      fwrite(csvField(row[c]).data(), 1, csvField(row[c]).size(), out);
    }
    fputs("\r\n", out);
  }
}

void printTable(const Result &r, FILE *out) {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> cells;
  std::vector<size_t> width;
  for (const std::string &n : r.names) {
    names.push_back(terminalSafe(n));
    width.push_back(displayWidth(names.back()));
  }
  for (size_t i = 0; i < r.rows.size(); ++i) {
    std::vector<std::string> row;
    for (size_t c = 0; c < r.rows[i].size(); ++c) {
      row.push_back(r.nulls[i][c] ? "NULL" : terminalSafe(r.rows[i][c]));
      width[c] = std::max(width[c], displayWidth(row.back()));
    }
    cells.push_back(row);
  }
  auto line = [&](const std::vector<std::string> &v) {
    std::string s;
    for (size_t c = 0; c < v.size(); ++c) {
      if (c) s += "  ";
      s += v[c];
      if (c + 1 < v.size()) s.append(width[c] - displayWidth(v[c]), ' ');
    }
    fprintf(out, "%s\n", s.c_str());
  };
  line(names);
  std::vector<std::string> rule;
  for (size_t w : width) rule.push_back(std::string(w, '-'));
  line(rule);
  for (const auto &row : cells) line(row);
}

// Runs one statement; returns its result when it has result columns.
bool runStatement(SQLiteConnection &db, const std::string &sql, Result &r) {
  auto &rs = static_cast<SQLiteRecordSet &>(db.executeQuery("%s", sql.c_str()));
  const int32_t columns = rs.columnCount();
  for (int32_t c = 0; c < columns; ++c) r.names.push_back(rs.getColumnName(c));
  while (rs.next()) {
    std::vector<std::string> row;
    std::vector<bool> nulls;
    for (int32_t c = 0; c < columns; ++c) {
      int type = rs.getColumnType(c);
      nulls.push_back(type == SQLITE_NULL);
      row.push_back(type == SQLITE_BLOB ? hexBlob(rs.getBlob(c)) : rs.getString(c));
    }
    r.rows.push_back(row);
    r.nulls.push_back(nulls);
  }
  rs.close();
  return columns > 0;
}

int runDb(const std::vector<std::string> &args) {
  const Command &cmd = dbCommand();
  std::string passphraseFile;
  bool keyed = false;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--passphrase-file") {
      if (i + 1 >= args.size()) return usageError(cmd, "--passphrase-file needs a file");
      passphraseFile = args[++i];
      keyed = true;
    } else if (a.rfind("--passphrase-file=", 0) == 0) {
      passphraseFile = a.substr(strlen("--passphrase-file="));
      keyed = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return usageError(cmd, "unknown option '" + a + "'");
    } else {
      break;
    }
  }
  if (i >= args.size()) return usageError(cmd, "no database FILE given");
  const std::string file = args[i++];
  std::vector<std::string> sqlArgs(args.begin() + static_cast<long>(i), args.end());
  if (keyed && passphraseFile.empty()) return usageError(cmd, "--passphrase-file needs a file");
  if (keyed && passphraseFile == "-" && sqlArgs.empty())
    return usageError(cmd,
                      "the passphrase and the statements cannot both come from standard input");

  std::string passphrase, err;
  if (keyed) {
    if (!readSecretFile(passphraseFile, passphrase, err)) return fail(err);
    if (passphrase.find('\0') != std::string::npos)
      return fail(passphraseFile + ": the passphrase holds a zero byte");
  }

  std::vector<std::string> statements;
  if (sqlArgs.empty()) {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    statements = splitStatements(input);
  } else {
    for (const std::string &s : sqlArgs)
      for (std::string &piece : splitStatements(s)) statements.push_back(std::move(piece));
  }

  const bool terminal = isatty(STDOUT_FILENO);
  int status = kExitOk;
  try {
    std::unique_ptr<SQLiteConnection> db(
        keyed ? new SQLiteConnection(copyStr(file.c_str()), copyStr(passphrase.c_str()))
              : new SQLiteConnection(copyStr(file.c_str())));
    explicit_bzero(&passphrase[0], passphrase.size());
    bool first = true;
    for (const std::string &sql : statements) {
      Result r;
      if (!runStatement(*db, sql, r)) continue;
      if (terminal) {
        if (!first) fputc('\n', stdout);
        printTable(r, stdout);
      } else {
        printCsv(r, stdout);
      }
      first = false;
    }
    db->close();
  } catch (const std::exception &e) {
    status = fail(e.what());
  } catch (int) {
    status = fail(file + ": the database is busy");
  } catch (const char *text) {
    status = fail(text);
  }
  explicit_bzero(&passphrase[0], passphrase.size());
  fflush(stdout);
  return status;
}

const Command &dbCommand() {
  static const Command c = {"db", kUsage,
                            "run SQL on a database file, plain or keyed with a passphrase", runDb};
  return c;
}

QK_TOOL_COMMAND("db", kUsage, "run SQL on a database file, plain or keyed with a passphrase",
                runDb);

// ---- Demo ----

// The demo's passphrase: made once from the system random device and kept in
// a file only the user can read, beside the database, in a folder only the user
// can enter. An existing file is read as any passphrase file is (readSecretFile:
// never one another user owns or can change).
bool demoPassphrase(const std::string &passFile, std::string &passphrase, bool &made,
                    std::string &err) {
  made = false;
  protectSecrets();
  struct stat st;
  if (lstat(passFile.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      err = passFile + ": not a regular file";
      return false;
    }
    return readSecretFile(passFile, passphrase, err);
  }
  unsigned char raw[24];
  int rnd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (rnd < 0 || read(rnd, raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) {
    if (rnd >= 0) close(rnd);
    err = "/dev/urandom: cannot read";
    return false;
  }
  close(rnd);
  static const char kHex[] = "0123456789abcdef";
  passphrase.clear();
  for (unsigned char b : raw) {
    passphrase += kHex[b >> 4];
    passphrase += kHex[b & 15];
  }
  explicit_bzero(raw, sizeof raw);
  int fd = open(passFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = passFile + ": " + strerror(errno);
    return false;
  }
  bool ok =
      write(fd, passphrase.data(), passphrase.size()) == static_cast<ssize_t>(passphrase.size());
  if (close(fd) != 0) ok = false;
  if (!ok) {
    err = passFile + ": cannot write";
    unlink(passFile.c_str());
    return false;
  }
  made = true;
  return true;
}

int demoDb(DemoContext &ctx) {
  const std::string dbFile = ctx.dataFolder + "/demo.db";
  const std::string passFile = ctx.dataFolder + "/demo-db.passphrase";
  const char kNote[] = "written by qkcore demo";
  // The folder holds the passphrase: it must be this user's own, private folder.
  std::string err;
  if (mkdir(ctx.dataFolder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(ctx.dataFolder + ": cannot create the folder: " + strerror(errno));
  if (!checkPrivateFolder(ctx.dataFolder, err)) return fail(err);
  std::string passphrase;
  bool made = false;
  if (!demoPassphrase(passFile, passphrase, made, err)) return fail(err);
  // A database left without its passphrase file cannot be read again: it
  // moves aside instead of being overwritten.
  if (made && access(dbFile.c_str(), F_OK) == 0) rename(dbFile.c_str(), (dbFile + ".old").c_str());

  try {
    int64_t rowId = 0;
    {
      SQLiteConnection db(copyStr(dbFile.c_str()), copyStr(passphrase.c_str()));
      db.executeNonQuery(
          "CREATE TABLE IF NOT EXISTS visits(id INTEGER PRIMARY KEY, at TEXT, note TEXT)");
      std::unique_ptr<brisolt_db::DBAbstractStatement> st(
          db.createStatement("INSERT INTO visits(at, note) VALUES(datetime('now'), ?)"));
      st->setParam(0, new brisolt_db::StringParameter(kNote));
      st->isChanges();
      rowId = db.insertRow();
      printf("database     %s (keyed; passphrase in %s)\n", dbFile.c_str(), passFile.c_str());
      printf("wrote        row %lld\n", static_cast<long long>(rowId));
      printf("rows         %d\n", db.executeInt32("SELECT count(*) FROM visits"));
      brisolt_db::DBAbstractRecordSet &rs =
          db.executeQuery("SELECT id, at, note FROM visits ORDER BY id DESC LIMIT 3");
      while (rs.next())
        printf("  row %-6s %s  %s\n", rs.getString(0).c_str(), rs.getString(1).c_str(),
               rs.getString(2).c_str());
      rs.close();
      db.close();
    }
    std::string bytes;
    readWholeFile(dbFile, bytes, err);
    printf("file         %zu bytes; the note text %s in the file; %s\n", bytes.size(),
           bytes.find(kNote) == std::string::npos ? "does not appear" : "APPEARS IN CLEAR",
           bytes.compare(0, 16, "SQLite format 3", 16) == 0 ? "plain SQLite header"
                                                            : "no plain SQLite header");
    std::string plainErr;
    try {
      SQLiteConnection plain(copyStr(dbFile.c_str()));
      plain.executeInt32("SELECT count(*) FROM visits");
      plainErr = "read without the passphrase";
    } catch (const std::exception &e) {
      plainErr = e.what();
    }
    printf("no key       %s\n", plainErr.c_str());
    printf("look inside  qkcore db --passphrase-file %s %s 'SELECT * FROM visits'\n",
           passFile.c_str(), dbFile.c_str());
  } catch (const std::exception &e) {
    explicit_bzero(&passphrase[0], passphrase.size());
    return fail(e.what());
  } catch (int) {  // the connection's "database is busy" form
    explicit_bzero(&passphrase[0], passphrase.size());
    return fail(dbFile + ": the database is busy");
  }
  explicit_bzero(&passphrase[0], passphrase.size());
  return kExitOk;
}

QK_DEMO_SECTION(70, "Encrypted database", demoDb);

}  // namespace

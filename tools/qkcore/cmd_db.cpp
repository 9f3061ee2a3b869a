// cmd_db.cpp: `qkcore db`, SQL on a database file, plain or keyed with a
// passphrase, and the encrypted-database part of `qkcore demo`.
//
//   qkcore db [--passphrase-file F] [--timeout S] [--no-verify]
//             [--csv [--header]|--column|--table|--box|--markdown|--json] FILE [SQL ...]
//   qkcore db [--passphrase-file F] [--timeout S] --check [--csv [--header]|--column|...|--json]
//             FILE
//
// Each SQL argument may hold several statements; with no SQL argument the statements come from
// standard input. Result rows print as they come: in aligned columns when standard output is a
// terminal and as CSV (RFC 4180 quoting, LF line ends, no header line unless --header, as the
// engine's own shell writes it) otherwise; the modes are named as that shell names them
// (--column, --table boxed in ASCII, --box in line-drawing characters, --markdown), and --json
// writes numbers that read back to the same double. NULL prints as nothing in CSV (an empty
// text as "") and as NULL in the aligned modes; blobs print as X'hex'. The passphrase comes
// only from a file ("-" is standard input), never from the command line; one trailing line
// break of the file is not part of it, and a passphrase inside command-line SQL is refused.
// Ctrl-C interrupts the running statement and rolls back its transaction (exit 130).
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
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

const char kUsage[] =
    "db [--passphrase-file F] [--timeout S] [--no-verify|--check] "
    "[--csv [--header]|--column|--table|--box|--markdown|--json] FILE "
    "[SQL ...]";

// How long a statement waits for a lock another process holds, unless --timeout says: several
// scripts may run the tool on one file at once.
const int kDefaultBusyMs = 5000;
const Command &dbCommand();

// ---- SQL's lexical rules: quoted tokens and comments ----
//
// The statement splitter and the statement check below read SQL with these two, so both see
// the same quotes and comments.

// The character that closes a quoted token c opens (a text, a quoted identifier), or 0.
char closingQuote(char c) { return c == '[' ? ']' : (c == '\'' || c == '"' || c == '`') ? c : 0; }

// The offset of the close that ends a quoted token, looking from text[from] on (just after the
// opening character, or where an earlier look stopped inside the token): a doubled close stays
// inside, except for ']'. text.size() when the text ends first.
size_t quoteEnd(const std::string &text, size_t from, char close) {
  const size_t n = text.size();
  for (size_t i = from; i < n; ++i) {
    if (text[i] != close) continue;
    if (close != ']' && i + 1 < n && text[i + 1] == close) {
      ++i;
      continue;
    }
    return i;
  }
  return n;
}

// Where the comment that starts at text[i] ends (a "--" comment at its line break, a "/* */"
// one past its "*/", either at text.size() when the text ends first), or i when none starts.
size_t commentEnd(const std::string &text, size_t i) {
  const size_t n = text.size();
  if (i + 1 >= n) return i;
  if (text[i] == '-' && text[i + 1] == '-') {
    const size_t end = text.find('\n', i);
    return end == std::string::npos ? n : end;
  }
  if (text[i] == '/' && text[i + 1] == '*') {
    const size_t end = text.find("*/", i + 2);
    return end == std::string::npos ? n : end + 2;
  }
  return i;
}

// ---- Splitting SQL text into statements ----

// Splits text into complete statements. A `;` ends a statement when it stands
// outside quotes, identifiers and comments and the text up to it is complete
// for the engine (so the `;` inside CREATE TRIGGER ... END stay inside).
// Pieces holding only blanks and comments are dropped; a last piece without
// `;` is kept, unless at is given: then it is left out, for text that goes on (standard input
// read in pieces), and *at says where the next scan of the longer text goes on.
struct SplitPoint {
  size_t start = 0;      // the offset of the statement not complete yet
  size_t resume = 0;     // where the scan goes on: text after it may extend the token there
  bool content = false;  // the statement holds more than blanks and comments before resume
  char quote = 0;        // the closing quote when resume is inside a quoted token
};
std::vector<std::string> splitStatements(const std::string &text, SplitPoint *at = nullptr) {
  std::vector<std::string> out;
  size_t start = at ? at->start : 0, i = at ? at->resume : 0;
  const size_t n = text.size();
  bool content = at ? at->content : false;
  char quote = at ? at->quote : 0;
  size_t token = i;  // where the last token read began
  bool contentBefore = content;
  while (i < n) {
    token = i;
    contentBefore = content;
    const char c = text[i];
    const char open = quote == 0 ? closingQuote(c) : 0;
    size_t comment;
    if (quote != 0 || open != 0) {
      if (quote == 0) {
        quote = open;
        content = true;
        ++i;
      }
      i = quoteEnd(text, i, quote);
      // Text that goes on may still close the quote, or double the quote that ends the text:
      // the next scan goes on from here, inside the quote.
      if (at != nullptr && (i == n || (quote != ']' && i + 1 == n))) {
        at->start = start;
        at->resume = i;
        at->content = true;
        at->quote = quote;
        return out;
      }
      quote = 0;
      ++i;
    } else if ((comment = commentEnd(text, i)) != i) {
      i = comment;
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
  if (at != nullptr) {
    // Each token before the last was decided by bytes already here; the last one (a '-' that
    // may start a comment, a comment not closed yet) is read again with what follows.
    at->start = start;
    at->resume = token < start ? start : token;
    at->content = token < start ? false : contentBefore;
    at->quote = quote;
  } else if (content && start < n) {
    out.push_back(text.substr(start));
  }
  return out;
}

// ---- Interrupted runs ----
//
// SIGINT (and SIGTERM, SIGHUP) during a run does what the engine's shell does: the statement
// that runs is interrupted (sqlite3_interrupt, which the engine allows from a signal handler),
// the transaction it was in is rolled back, the connection is closed and the run ends with
// 128 + the signal's number (130 for SIGINT). Killing the process instead would leave a hot
// journal behind, which the next open rolls back. A second signal ends the run at once.

volatile sig_atomic_t gSignal = 0;        // the first ending signal that came, or 0
std::atomic<sqlite3 *> gEngine{nullptr};  // the connection a signal interrupts
const int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onInterrupt(int sig) {
  if (gSignal != 0) {  // the second one: no more waiting
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  gSignal = sig;
  if (sqlite3 *db = gEngine.load()) sqlite3_interrupt(db);
}

// The handler comes without SA_RESTART (catchSignals), so that a read of standard input returns.
void catchInterrupts() {
  catchSignals(kInterruptSignals, std::size(kInterruptSignals), onInterrupt);
}

// Thrown out of the statement loop when a signal came.
struct Interrupted {};

void stopIfInterrupted() {
  if (gSignal != 0) throw Interrupted();
}

// Runs the statements of standard input as they arrive, so a script of any size passes in
// bounded memory: each piece read is added to the text not run yet, and the complete
// statements in it run. Each scan goes on where the last one stopped, so a long statement
// that arrives in many pieces (a pipe gives 64 KiB at a time) is scanned about once.
template <typename Run>
void runStandardInput(Run run) {
  std::string pending;
  std::vector<char> buffer(64 * 1024);
  SplitPoint at;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
    stopIfInterrupted();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("standard input: ") + strerror(errno));
    if (n == 0) break;
    pending.append(buffer.data(), static_cast<size_t>(n));
    for (const std::string &sql : splitStatements(pending, &at)) run(sql);
    pending.erase(0, at.start);
    at.resume -= at.start;
    at.start = 0;
  }
  for (const std::string &sql : splitStatements(pending)) run(sql);
}

// ---- Printing results ----
//
// Rows are printed as the engine yields them: nothing holds a whole result, so a result of any
// size passes through in bounded memory. Only the table holds its first kTableProbeRows rows,
// to size its columns; later rows use those widths (a wider cell pushes its line out).

constexpr size_t kTableProbeRows = 1000;

enum class Format { kCsv, kColumn, kTable, kBox, kMarkdown, kJson };

struct Cell {
  int type;          // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL
  std::string text;  // blobs as X'hex', NULL as ""
  double real = 0;   // the value of a SQLITE_FLOAT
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

// The code point of the UTF-8 sequence at v[i] and its length in *n, or -1 when the bytes there
// are no valid sequence (a stray continuation byte, a cut or overlong sequence, a surrogate).
long decodeUtf8(const std::string &v, size_t i, size_t *n) {
  const unsigned char c = static_cast<unsigned char>(v[i]);
  *n = 1;
  if (c < 0x80) return c;
  size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? (c < 0xF0 ? 3 : 0) : c >= 0xC2 ? 2 : 0;
  if (len == 0 || i + len > v.size()) return -1;
  long cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const unsigned char d = static_cast<unsigned char>(v[i + k]);
    if ((d & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (d & 0x3F);
  }
  static const long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *n = len;
  return cp;
}

// A JSON string of v. Bytes that are no UTF-8 (a text cast from a blob) become U+FFFD, one
// per byte, as a decoder replaces them: the document stays valid JSON whatever the data.
std::string jsonString(const std::string &v) {
  std::string s = "\"";
  for (size_t i = 0; i < v.size();) {
    size_t n = 1;
    if (decodeUtf8(v, i, &n) < 0) {
      s += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      s.append(v, i, n);
      i += n;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(v[i++]);
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c == '\n') {
      s += "\\n";
    } else if (c == '\t') {
      s += "\\t";
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      s += buf;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s + "\"";
}

std::string jsonValue(const Cell &cell) {
  switch (cell.type) {
    case SQLITE_NULL:
      return "null";
    case SQLITE_INTEGER:
      return cell.text;
    case SQLITE_FLOAT: {
      // The shortest digits that read back as the same double (0.1+0.2 is 0.30000000000000004,
      // not the engine's 15-digit 0.3), with ".0" on a whole number so that it still reads as
      // a real. JSON has no word for infinity, and readers take an out-of-range number as one.
      if (std::isinf(cell.real)) return cell.real > 0 ? "1e999" : "-1e999";
      char buf[64];
      const auto r = std::to_chars(buf, buf + sizeof buf, cell.real);
      std::string text(buf, r.ptr);
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      return text;
    }
    default:
      return jsonString(cell.text);
  }
}

// Control characters (C0, DEL and the C1 range U+0080 to U+009F, which some terminals take as
// escape sequences) and bytes that are no UTF-8 become visible escapes, so data cannot drive
// the terminal.
std::string terminalSafe(const std::string &v) {
  std::string s;
  for (size_t i = 0; i < v.size();) {
    size_t n = 1;
    const long cp = decodeUtf8(v, i, &n);
    char buf[12];
    if (cp == '\n') {
      s += "\\n";
    } else if (cp == '\t') {
      s += "\\t";
    } else if (cp < 0) {
      snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(v[i]));
      s += buf;
    } else if (cp < 0x20 || cp == 0x7f) {
      snprintf(buf, sizeof buf, "\\x%02lx", cp);
      s += buf;
    } else if (cp >= 0x80 && cp <= 0x9f) {
      snprintf(buf, sizeof buf, "\\u%04lx", cp);
      s += buf;
    } else {
      s.append(v, i, n);
    }
    i += n;
  }
  return s;
}

// Width on the terminal of text made by terminalSafe: the columns of its characters, two for
// East Asian wide ones and none for combining marks, as the C.UTF-8 locale gives them (one per
// character where that locale is missing).
size_t displayWidth(const std::string &v) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const locale_t before = utf8 != static_cast<locale_t>(0) ? uselocale(utf8) : nullptr;
  size_t w = 0;
  for (size_t i = 0; i < v.size();) {
    size_t n = 1;
    const long cp = decodeUtf8(v, i, &n);
    const int cw = cp < 0 || before == nullptr ? 1 : wcwidth(static_cast<wchar_t>(cp));
    w += cw < 0 ? 1 : static_cast<size_t>(cw);
    i += n;
  }
  if (before != nullptr) uselocale(before);
  return w;
}

// How the aligned modes draw a result: the text around and between the cells of a line, and
// the rules above the header, below it and below the last row (a rule with no fill is not
// drawn). Column is the engine shell's -column layout, table its boxed -table, box the same
// with line-drawing characters, markdown a pipe table.
struct Rule {
  const char *left, *fill, *cross, *right;  // fill: one column of the line
};
struct Frame {
  const char *left, *between, *right;  // around and between the cells
  bool padLast;                        // the last cell is padded to its width too
  Rule top, underHeader, bottom;
};

const Frame kColumnFrame = {"", "  ", "", false, {}, {"", "-", "  ", ""}, {}};
const Frame kTableFrame = {"| ",
                           " | ",
                           " |",
                           true,
                           {"+-", "-", "-+-", "-+"},
                           {"+-", "-", "-+-", "-+"},
                           {"+-", "-", "-+-", "-+"}};
const Frame kBoxFrame = {"\u2502 ",
                         " \u2502 ",
                         " \u2502",
                         true,
                         {"\u250c\u2500", "\u2500", "\u2500\u252c\u2500", "\u2500\u2510"},
                         {"\u251c\u2500", "\u2500", "\u2500\u253c\u2500", "\u2500\u2524"},
                         {"\u2514\u2500", "\u2500", "\u2500\u2534\u2500", "\u2500\u2518"}};
const Frame kMarkdownFrame = {"| ", " | ", " |", true, {}, {"|-", "-", "-|-", "-|"}, {}};

const Frame *frameOf(Format format) {
  switch (format) {
    case Format::kColumn:
      return &kColumnFrame;
    case Format::kTable:
      return &kTableFrame;
    case Format::kBox:
      return &kBoxFrame;
    case Format::kMarkdown:
      return &kMarkdownFrame;
    default:
      return nullptr;
  }
}

// Prints one result after another in one format: begin with the column names, each row as it
// comes, end.
class ResultPrinter {
 public:
  ResultPrinter(Format format, bool csvHeader, FILE *out)
      : format_(format), frame_(frameOf(format)), csvHeader_(csvHeader), out_(out) {}

  void begin(const std::vector<std::string> &names) {
    names_ = names;
    rows_ = 0;
    probe_.clear();
    width_.clear();
    if (format_ == Format::kCsv && csvHeader_) {
      for (size_t c = 0; c < names.size(); ++c) {
        if (c) fputc(',', out_);
        put(csvField(names[c]));
      }
      fputc('\n', out_);
    } else if (frame_ != nullptr) {
      if (results_ > 0) fputc('\n', out_);
      for (std::string &n : names_) {
        n = shown(n);
        width_.push_back(displayWidth(n));
      }
    }
    ++results_;
  }

  void row(const std::vector<Cell> &cells) {
    if (format_ == Format::kCsv) {
      for (size_t c = 0; c < cells.size(); ++c) {
        if (c) fputc(',', out_);
        // An empty text is "", as the engine's shell writes it: only NULL is an empty field.
        const bool emptyText = cells[c].type != SQLITE_NULL && cells[c].text.empty();
        put(emptyText ? std::string("\"\"") : csvField(cells[c].text));
      }
      fputc('\n', out_);
    } else if (format_ == Format::kJson) {
      fputs(rows_ == 0 ? "[{" : ",\n{", out_);
      for (size_t c = 0; c < cells.size(); ++c) {
        if (c) fputc(',', out_);
        put(jsonString(names_[c]) + ":" + jsonValue(cells[c]));
      }
      fputc('}', out_);
    } else {
      std::vector<std::string> line;
      for (const Cell &cell : cells)
        line.push_back(cell.type == SQLITE_NULL ? "NULL" : shown(cell.text));
      if (rows_ < kTableProbeRows) {
        for (size_t c = 0; c < line.size(); ++c)
          width_[c] = std::max(width_[c], displayWidth(line[c]));
        probe_.push_back(std::move(line));
      } else {
        if (rows_ == kTableProbeRows) flushProbe();
        cellLine(line);
      }
    }
    ++rows_;
  }

  void end() {
    if (format_ == Format::kJson) fputs(rows_ == 0 ? "[]\n" : "]\n", out_);
    if (frame_ == nullptr) return;
    if (rows_ <= kTableProbeRows) flushProbe();
    ruleLine(frame_->bottom);
  }

 private:
  void put(const std::string &s) { fwrite(s.data(), 1, s.size(), out_); }

  // A cell's text as an aligned mode shows it: control characters as escapes, and in a pipe
  // table a '|' escaped so that it does not end the cell.
  std::string shown(const std::string &v) const {
    std::string s = terminalSafe(v);
    if (format_ != Format::kMarkdown || s.find('|') == std::string::npos) return s;
    std::string escaped;
    for (char c : s) {
      if (c == '|') escaped += '\\';
      escaped += c;
    }
    return escaped;
  }

  void cellLine(const std::vector<std::string> &v) {
    std::string s = frame_->left;
    for (size_t c = 0; c < v.size(); ++c) {
      if (c) s += frame_->between;
      s += v[c];
      const size_t w = displayWidth(v[c]);
      if ((frame_->padLast || c + 1 < v.size()) && w < width_[c]) s.append(width_[c] - w, ' ');
    }
    s += frame_->right;
    s += '\n';
    put(s);
  }

  void ruleLine(const Rule &rule) {
    if (rule.fill == nullptr) return;
    std::string s = rule.left;
    for (size_t c = 0; c < width_.size(); ++c) {
      if (c) s += rule.cross;
      for (size_t k = 0; k < width_[c]; ++k) s += rule.fill;
    }
    s += rule.right;
    s += '\n';
    put(s);
  }

  // The header with its rules and the rows held to size the columns.
  void flushProbe() {
    ruleLine(frame_->top);
    cellLine(names_);
    ruleLine(frame_->underHeader);
    for (const auto &r : probe_) cellLine(r);
    probe_.clear();
    probe_.shrink_to_fit();
  }

  Format format_;
  const Frame *frame_;  // null for CSV and JSON
  bool csvHeader_;
  FILE *out_;
  std::vector<std::string> names_;
  std::vector<size_t> width_;
  std::vector<std::vector<std::string>> probe_;
  size_t rows_ = 0;
  size_t results_ = 0;
};

// Runs one statement, printing its rows as they come when it has result columns.
void runStatement(SQLiteConnection &db, const std::string &sql, ResultPrinter &printer) {
  auto &rs = static_cast<SQLiteRecordSet &>(db.executeQuery("%s", sql.c_str()));
  const int32_t columns = rs.columnCount();
  if (columns > 0) {
    std::vector<std::string> names;
    for (int32_t c = 0; c < columns; ++c) names.push_back(rs.getColumnName(c));
    printer.begin(names);
    std::vector<Cell> cells(static_cast<size_t>(columns));
    while (rs.next()) {
      for (int32_t c = 0; c < columns; ++c) {
        Cell &cell = cells[static_cast<size_t>(c)];
        cell.type = rs.getColumnType(c);
        cell.text = cell.type == SQLITE_BLOB   ? hexBlob(rs.getBlob(c))
                    : cell.type == SQLITE_NULL ? std::string()
                                               : rs.getString(c);
        if (cell.type == SQLITE_FLOAT) cell.real = rs.getDouble(c);
      }
      printer.row(cells);
    }
    printer.end();
  } else {
    while (rs.next()) {
    }  // a statement without result columns runs in its steps too
  }
  rs.close();
}

// ---- Statements that carry a passphrase ----
//
// A passphrase written into command-line SQL is in every user's `ps` for as long as the run
// lasts, so ATTACH ... KEY with a key and ATTACH_PASSPHRASE are refused there and work from
// standard input. PRAGMA key and rekey do not key a database in this library (the file would
// stay plain while the caller believes it encrypted), so they are refused everywhere.

struct SqlToken {
  enum Kind { kWord, kLiteral, kPunct } kind;
  std::string text;  // a word upper-cased; a literal or punctuation as written
  int depth;         // parentheses around it
};

// The tokens of one statement, without blanks and comments: words, literals (quoted texts,
// blobs, numbers, quoted identifiers) and punctuation.
std::vector<SqlToken> sqlTokens(const std::string &sql) {
  std::vector<SqlToken> out;
  const size_t n = sql.size();
  int depth = 0;
  auto isWordChar = [](unsigned char c) { return isalnum(c) || c == '_' || c == '$' || c >= 0x80; };
  for (size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    size_t comment;
    if (isspace(c)) {
      ++i;
    } else if ((comment = commentEnd(sql, i)) != i) {
      i = comment;
    } else if (closingQuote(static_cast<char>(c)) != 0 ||
               ((c == 'x' || c == 'X') && i + 1 < n && sql[i + 1] == '\'')) {
      const size_t open = c == 'x' || c == 'X' ? i + 1 : i;  // a blob: X'hex'
      const size_t end = std::min(quoteEnd(sql, open + 1, closingQuote(sql[open])) + 1, n);
      out.push_back({SqlToken::kLiteral, sql.substr(i, end - i), depth});
      i = end;
    } else if (isWordChar(c)) {
      size_t k = i;
      while (k < n && isWordChar(static_cast<unsigned char>(sql[k]))) ++k;
      std::string w = sql.substr(i, k - i);
      const bool number = isdigit(c) != 0;
      for (char &ch : w) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      out.push_back({number ? SqlToken::kLiteral : SqlToken::kWord, w, depth});
      i = k;
    } else {
      if (c == ')') --depth;
      if (c != ';')  // the end of the statement
        out.push_back({SqlToken::kPunct, std::string(1, static_cast<char>(c)), depth});
      if (c == '(') ++depth;
      ++i;
    }
  }
  return out;
}

const char kPassphrasePointer[] =
    "give the database's passphrase with --passphrase-file F, and attach a keyed file with "
    "ATTACH ... KEY on standard input";

// Why the statement may not run where it comes from, or "" when it may.
std::string passphraseRefusal(const std::string &sql, bool commandLine) {
  const std::vector<SqlToken> t = sqlTokens(sql);
  if (t.empty() || t[0].kind != SqlToken::kWord) return "";
  if (t[0].text == "PRAGMA") {
    // PRAGMA [schema.]name
    size_t at = t.size() > 2 && t[2].text == "." ? 3 : 1;
    if (at < t.size()) {
      std::string name = t[at].text;
      if (t[at].kind == SqlToken::kLiteral && name.size() >= 2) {
        name = name.substr(1, name.size() - 2);
        for (char &ch : name) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      }
      if (name == "KEY" || name == "REKEY" || name == "HEXKEY" || name == "HEXREKEY") {
        for (char &ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        return "PRAGMA " + name +
               " does not key a database here (the file would stay plain text): " +
               kPassphrasePointer;
      }
    }
    return "";
  }
  if (!commandLine) return "";
  const char kSeen[] =
      "a passphrase in command-line SQL can be read by every user of the machine (ps): ";
  if (t[0].text == "ATTACH_PASSPHRASE") return std::string(kSeen) + kPassphrasePointer;
  if (t[0].text != "ATTACH") return "";
  // ATTACH [DATABASE] file AS name [KEY expr]: a KEY after the name's first token, outside
  // parentheses, with anything but NULL after it.
  size_t as = 0;
  for (size_t k = 2; k < t.size() && as == 0; ++k)
    if (t[k].depth == 0 && t[k].kind == SqlToken::kWord && t[k].text == "AS") as = k;
  if (as == 0) return "";
  for (size_t k = as + 2; k < t.size(); ++k) {
    if (t[k].depth != 0 || t[k].kind != SqlToken::kWord || t[k].text != "KEY") continue;
    const bool onlyNull = k + 2 == t.size() && t[k + 1].text == "NULL";
    if (!onlyNull) return std::string(kSeen) + kPassphrasePointer;
    break;
  }
  return "";
}

// Thrown by the statement loop for a statement refused on standard input.
struct Refused {
  std::string why;
};

// ---- The command ----

const std::vector<OptionDef> kOptions = {
    {"passphrase-file", true, nullptr},
    {"timeout", true, nullptr},
    {"csv", false, nullptr},
    {"column", false, nullptr},
    {"table", false, nullptr},
    {"box", false, nullptr},
    {"markdown", false, nullptr},
    {"json", false, nullptr},
    {"header", false, nullptr},
    {"no-verify", false, nullptr},
    {"check", false, nullptr},
    {"passphrase", true,
     "a passphrase is read from a file (--passphrase-file F), never from the command line"},
};

struct ModeOption {
  const char *name;
  Format format;
};
const ModeOption kModes[] = {{"csv", Format::kCsv},           {"column", Format::kColumn},
                             {"table", Format::kTable},       {"box", Format::kBox},
                             {"markdown", Format::kMarkdown}, {"json", Format::kJson}};

// --check: the integrity check of FILE, one row per finding (or one "ok" row per part that
// passed); kExitOk only when every page and the engine's check pass.
int checkDb(SQLiteConnection &db, bool keyed, ResultPrinter &printer) {
  const std::vector<brisolt_db::IntegrityProblem> found = db.checkIntegrity();
  printer.begin({"check", "page", "result"});
  auto row = [&](const char *check, uint32_t page, const std::string &result) {
    printer.row({{SQLITE_TEXT, check},
                 page ? Cell{SQLITE_INTEGER, std::to_string(page)} : Cell{SQLITE_NULL, ""},
                 {SQLITE_TEXT, result}});
  };
  bool engineFailed = false;
  for (const brisolt_db::IntegrityProblem &p : found) {
    const bool engine = p.kind == brisolt_db::IntegrityProblem::kEngine;
    engineFailed = engineFailed || engine;
    row(engine                                              ? "engine"
        : p.kind == brisolt_db::IntegrityProblem::kWrongKey ? "key"
                                                            : "page",
        p.page, p.text);
  }
  if (found.empty()) row("pages", 0, keyed ? "ok" : "not encrypted: no codes to check");
  if (!engineFailed && (found.empty() || found[0].kind != brisolt_db::IntegrityProblem::kWrongKey))
    row("engine", 0, "ok");
  printer.end();
  return found.empty() ? kExitOk : kExitFailure;
}

int runDb(const std::vector<std::string> &args) {
  const Command &cmd = dbCommand();
  ParsedOptions opts;
  int status = kExitOk;
  if (parseOptions(cmd, kOptions, args, opts, &status) == kParseDone) return status;
  const ModeOption *mode = nullptr;
  for (const ModeOption &m : kModes) {
    if (!opts.has(m.name)) continue;
    if (mode != nullptr)
      return usageError(cmd, std::string("--") + mode->name + " and --" + m.name +
                                 " are two output modes: choose one");
    mode = &m;
  }
  // The aligned modes print their column names themselves and JSON names every value: a
  // --header there would change nothing, so it is refused rather than ignored.
  if (opts.has("header") && mode != nullptr && mode->format != Format::kCsv)
    return usageError(cmd, std::string("--header is for CSV: --") + mode->name +
                               " prints its column names itself");
  const Format format = mode != nullptr         ? mode->format
                        : isatty(STDOUT_FILENO) ? Format::kColumn
                                                : Format::kCsv;
  const bool keyed = opts.has("passphrase-file");
  const std::string passphraseFile = opts.get("passphrase-file");
  if (opts.operands.empty()) return usageError(cmd, "no database FILE given");
  const std::string file = opts.operands[0];
  std::vector<std::string> sqlArgs(opts.operands.begin() + 1, opts.operands.end());
  if (keyed && passphraseFile.empty()) return usageError(cmd, "--passphrase-file needs a file");
  const bool check = opts.has("check");
  if (check && opts.has("no-verify"))
    return usageError(cmd, "--check checks every code; it cannot be combined with --no-verify");
  if (check && !sqlArgs.empty()) return usageError(cmd, "--check takes FILE and no SQL");
  struct stat st;
  if (check && stat(file.c_str(), &st) != 0) return fail(file + ": " + strerror(errno));
  if (keyed && passphraseFile == "-" && sqlArgs.empty() && !check)
    return usageError(cmd,
                      "the passphrase and the statements cannot both come from standard input");

  int busyMs = kDefaultBusyMs;
  if (opts.has("timeout")) {
    const std::string t = opts.get("timeout");
    char *end = nullptr;
    errno = 0;
    const double seconds = t.empty() ? -1 : strtod(t.c_str(), &end);
    if (errno != 0 || !end || *end != '\0' || !(seconds >= 0 && seconds <= 86400))
      return usageError(cmd, "--timeout needs a number of seconds from 0 to 86400");
    busyMs = static_cast<int>(seconds * 1000 + 0.5);
  }

  // Every statement of the command line is checked before anything runs or is read.
  std::vector<std::string> statements;
  for (const std::string &s : sqlArgs)
    for (std::string &piece : splitStatements(s)) {
      const std::string why = passphraseRefusal(piece, true);
      if (!why.empty()) return usageError(cmd, why);
      statements.push_back(std::move(piece));
    }

  std::string passphrase, err;
  if (keyed) {
    if (!readSecretFile(passphraseFile, passphrase, err)) return fail(err);
    if (passphrase.find('\0') != std::string::npos)
      return fail(passphraseFile + ": the passphrase holds a zero byte");
    // Said here once, with the file it came from; the layer's own text repeats its reason.
    if (passphrase.size() < 8 || passphrase.size() > 128) {
      const size_t n = passphrase.size();
      explicit_bzero(&passphrase[0], passphrase.size());
      return fail(passphraseFile + ": the passphrase is " + std::to_string(n) +
                  (n == 1 ? " byte" : " bytes") + " long; a database passphrase has 8 to 128");
    }
  }

  catchInterrupts();
  ResultPrinter printer(format, opts.has("header"), stdout);
  std::unique_ptr<SQLiteConnection> db;
  auto run = [&](const std::string &sql, bool fromStdin) {
    stopIfInterrupted();
    if (fromStdin) {
      const std::string why = passphraseRefusal(sql, false);
      if (!why.empty()) throw Refused{why};
    }
    runStatement(*db, sql, printer);
    stopIfInterrupted();
  };
  try {
    db.reset(keyed ? new SQLiteConnection(file, passphrase) : new SQLiteConnection(file));
    explicit_bzero(&passphrase[0], passphrase.size());
    db->executeNonQuery("PRAGMA busy_timeout=%d", busyMs);
    gEngine.store(db->engineHandle());
    if (check) {
      if (checkDb(*db, keyed, printer) != kExitOk) status = fail(file + ": the check failed");
    } else {
      if (opts.has("no-verify")) db->executeNonQuery("PRAGMA verivozi_verify=OFF");
      for (const std::string &sql : statements) run(sql, false);
      if (sqlArgs.empty()) runStandardInput([&](const std::string &sql) { run(sql, true); });
    }
    gEngine.store(nullptr);
    db->close();
  } catch (const Interrupted &) {
    status = 128 + gSignal;
  } catch (const Refused &r) {
    fflush(stdout);
    status = fail(file + ": " + r.why);
  } catch (const brisolt_db::DBOpenError &e) {
    status = fail(file + ": cannot open the database: " + e.reason());
  } catch (const std::exception &e) {
    fflush(stdout);
    // The engine says "interrupted" for a statement a signal stopped.
    status = gSignal != 0 ? 128 + gSignal : fail(file + ": " + e.what());
  } catch (int) {
    fflush(stdout);
    status = fail(file + ": the database is busy");
  } catch (const char *text) {
    fflush(stdout);
    status = fail(file + ": " + text);
  }
  gEngine.store(nullptr);
  if (db && db->isConnected()) {
    // What a failed or interrupted statement left open is rolled back, so the file is never
    // left with a hot journal; closing then releases the handle.
    try {
      if (!sqlite3_get_autocommit(db->engineHandle())) db->executeNonQuery("ROLLBACK");
    } catch (const std::exception &) {
    }
    try {
      db->close();
    } catch (const std::exception &) {
    }
  }
  if (gSignal != 0) {
    fflush(stdout);
    fprintf(stderr, "qkcore: %s: interrupted (%s); the unfinished transaction was rolled back\n",
            file.c_str(), strsignal(gSignal));
    status = 128 + gSignal;
  }
  explicit_bzero(&passphrase[0], passphrase.size());
  if (fflush(stdout) != 0 && status == kExitOk)
    status = fail(std::string("standard output: ") + strerror(errno));
  return status;
}

const char kHelp[] =
    "Runs SQL on a database file, plain or encrypted with a passphrase, and prints the rows\n"
    "of every statement that returns some, as the engine yields them. Each SQL argument may\n"
    "hold several statements separated by ';'; with no SQL argument the statements are read\n"
    "from standard input. A statement that fails ends the run (exit 1); the statements before\n"
    "it are done, and a transaction it leaves open is rolled back. A missing FILE is created.\n"
    "Ctrl-C (SIGINT, also SIGTERM and SIGHUP) interrupts the statement that runs, rolls back\n"
    "its transaction and ends the run with 128 + the signal (130 for Ctrl-C); a second one\n"
    "ends it at once.\n"
    "\n"
    "Options:\n"
    "  --passphrase-file F  the database is encrypted under the passphrase in F, of\n"
    "                       8 to 128 bytes and no zero byte. A new FILE is created\n"
    "                       encrypted; an existing one must have the same passphrase.\n"
    "  --timeout S          a statement waits up to S seconds (decimals allowed, 0: not\n"
    "                       at all) for a lock that another connection holds; 5 unless\n"
    "                       given. Past it the run fails with \"database is locked\".\n"
    "  --csv                CSV: RFC 4180 quoting, LF line ends, NULL as an empty field\n"
    "                       (an empty text as \"\"); the default when standard output\n"
    "                       is not a terminal\n"
    "  --header             CSV starts each result with a line of its column names (the\n"
    "                       other modes print their names themselves: refused with them)\n"
    "  --column             aligned columns under a header and a rule of dashes; the\n"
    "                       default on a terminal\n"
    "  --table              the same in a box of ASCII lines (+---+)\n"
    "  --box                the same in a box of line-drawing characters\n"
    "  --markdown           a Markdown pipe table ('|' in a value as \\|)\n"
    "  --json               one JSON array of objects (column name: value) per result;\n"
    "                       reals in the shortest digits that read back to the same\n"
    "                       double, text that is not UTF-8 with U+FFFD per bad byte\n"
    "  --no-verify          read pages without checking their authentication codes, for\n"
    "                       an encrypted FILE whose codes cannot be trusted (damaged\n"
    "                       pages then read as they are). Without it a damaged page\n"
    "                       fails the statement and is named.\n"
    "  --check              check FILE instead of running SQL: the authentication code\n"
    "                       of every page (an encrypted FILE), then the engine's\n"
    "                       integrity check. One row per finding (check, page, result):\n"
    "                       \"page\" rows name damaged pages, a \"key\" row says \"wrong\n"
    "                       passphrase or not this database's key\", \"engine\" rows\n"
    "                       are the engine's findings; \"ok\" rows when all passed.\n"
    "                       Exit 0 only when every check passed. FILE must exist.\n"
    "  --help               this text\n"
    "The aligned modes show NULL as NULL and control characters as escapes; their first\n"
    "1000 rows size the columns. Blobs print as X'hex' in every mode. Options may come\n"
    "anywhere; after \"--\" every argument is FILE or SQL, also one that starts with \"-\"\n"
    "(SQL that begins with a \"--\" comment needs it).\n"
    "\n" QK_TOOL_SECRET_FILE_HELP
    "The passphrase and the statements cannot both come from standard input.\n"
    "SQL on the command line is in every user's `ps`: ATTACH ... KEY with a key and\n"
    "ATTACH_PASSPHRASE are refused there (exit 2) and work from standard input. PRAGMA key\n"
    "and PRAGMA rekey do not key a database in this library and are refused everywhere.\n"
    "\n"
    "Examples:\n"
    "  qkcore db notes.db 'CREATE TABLE n(t); INSERT INTO n VALUES (1)'\n"
    "  qkcore db --passphrase-file ~/.notes.pass --json notes.db 'SELECT * FROM n'\n"
    "  qkcore db notes.db < attach-and-copy.sql   # ATTACH 'old.db' AS o KEY '...'; ...\n"
    "  qkcore db --passphrase-file ~/.notes.pass --check notes.db\n"
    "  n=$(qkcore db notes.db 'SELECT count(*) FROM n')\n";

const Command &dbCommand() {
  static const Command c = {
      "db", kUsage, "run SQL on a database file, plain or keyed with a passphrase", runDb, kHelp};
  return c;
}

QK_TOOL_COMMAND(dbCommand());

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

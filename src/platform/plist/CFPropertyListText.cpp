// CFPropertyListText.cpp: base64, dates, numbers and XML character checks for property lists.

#include "platform/plist/CFPropertyListText.h"

#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <limits>

namespace qk_plist {

namespace {

// Turns the bytes, dates and numbers of a property list into text and back; integers are only
// parsed here. The formatters append to the caller's string. The date and number parsers strip
// surrounding whitespace, must consume the whole text, and store their result only on success.
// Dates pass through a day count from 1970 and are then shifted to seconds from 2001. Nothing here
// depends on the process locale, and the only shared state is constant once set up.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63: the digit's value; 64: whitespace; 65: "="; 255: anything else.
struct Base64Table {
  uint8_t v[256];
  Base64Table() {
    memset(v, 255, sizeof v);
    for (int i = 0; i < 64; i++) v[(uint8_t)kBase64Alphabet[i]] = (uint8_t)i;
    v[(uint8_t)' '] = v[(uint8_t)'\t'] = v[(uint8_t)'\n'] = v[(uint8_t)'\r'] = 64;
    v[(uint8_t)'\f'] = v[(uint8_t)'\v'] = 64;
    v[(uint8_t)'='] = 65;
  }
};
// Filled by a constructor, so base64Decode must not be called from another file's static
// initialiser, which may run first.
const Base64Table kTable;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void trim(const char*& text, size_t& length) {
  while (length > 0 && isSpace(text[0])) text++, length--;
  while (length > 0 && isSpace(text[length - 1])) length--;
}

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  // Division rounded down: year -1 gives era -1, where plain truncation would give 0 and make yoe
  // wrap.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = (unsigned)(y - era * 400);
  // March becomes month 0 and February month 11; adding -3 wraps in unsigned arithmetic to the
  // right result. (153 * month + 2) / 5 is the number of days before that month: 31 for April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
  // 1970-01-01 era is 4 and doe 135080, so the result is 0.
  return era * 146097 + (int64_t)doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = (unsigned)(z - era * 146097);
  // Takes out the leap days so that dividing by 365 gives the year. The last term matters on the
  // final day of an era: doe 146096 gives 145999 / 365 = 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = (int64_t)yoe + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table.
unsigned daysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Seconds from 1970-01-01 to 2001-01-01.
const int64_t kEpoch2001 = 978307200;

// Reads n bytes without a bounds check, so the caller must know they are there.
bool digits(const char* p, int n, unsigned& value) {
  value = 0;
  for (int i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    value = value * 10 + (unsigned)(p[i] - '0');
  }
  return true;
}

bool equalsNoCase(const char* a, size_t n, const char* lower) {
  if (strlen(lower) != n) return false;
  for (size_t i = 0; i < n; i++) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

void base64Encode(const uint8_t* bytes, size_t length, size_t lineLength, int indent,
                  std::string& out) {
  size_t groups = (length + 2) / 3;
  size_t chars = groups * 4;
  // Rounded up, to reserve once: 100 bytes make 136 characters, which take two lines of 76.
  size_t lines = lineLength ? (chars + lineLength - 1) / lineLength : 1;
  if (chars == 0) lines = 0;
  out.reserve(out.size() + chars + lines * (size_t)(indent + 1));
  size_t col = 0;
  // Tabs are written only when a character follows, so a full last line leaves no stray indent.
  // With lineLength 0, col never matches after the increment and the text stays on one line.
  auto put = [&](char c) {
    if (col == 0) out.append((size_t)indent, '\t');
    out.push_back(c);
    if (++col == lineLength) {
      out.push_back('\n');
      col = 0;
    }
  };
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = (uint32_t)bytes[i] << 16 | (uint32_t)bytes[i + 1] << 8 | bytes[i + 2];
    put(kBase64Alphabet[v >> 18]);
    put(kBase64Alphabet[(v >> 12) & 63]);
    put(kBase64Alphabet[(v >> 6) & 63]);
    put(kBase64Alphabet[v & 63]);
  }
  // One leftover byte gives two digits and "==", two give three digits and "=": the byte 0x4D
  // becomes "TQ==".
  if (i < length) {
    uint32_t v = (uint32_t)bytes[i] << 16;
    if (i + 1 < length) v |= (uint32_t)bytes[i + 1] << 8;
    put(kBase64Alphabet[v >> 18]);
    put(kBase64Alphabet[(v >> 12) & 63]);
    put(i + 1 < length ? kBase64Alphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  // Ends a partly filled line; a full one already got its line feed in put.
  if (col != 0) out.push_back('\n');
}

// When this returns false, out may already hold the groups decoded before the error.
bool base64Decode(const char* text, size_t length, std::string& out) {
  out.reserve(out.size() + length / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0;  // digits in acc
  size_t pads = 0;
  for (size_t i = 0; i < length; i++) {
    uint8_t v = kTable.v[(uint8_t)text[i]];
    if (v == 64) continue;
    if (v == 65) {
      pads++;
      continue;
    }
    if (v == 255 || pads) return false;  // a digit after padding, or a stray character
    acc = acc << 6 | v;
    if (++n == 4) {
      out.push_back((char)(acc >> 16));
      out.push_back((char)(acc >> 8));
      out.push_back((char)acc);
      acc = 0;
      n = 0;
    }
  }
  // A single digit carries 6 bits, too few for a byte. Two digits carry 12 and three carry 18; the
  // 4 or 2 spare low bits are ignored.
  if (n == 1) return false;
  if (n == 2) {
    out.push_back((char)(acc >> 4));
  } else if (n == 3) {
    out.push_back((char)(acc >> 10));
    out.push_back((char)(acc >> 2));
  }
  // Padding may only complete the last group.
  if (pads && (n == 0 || pads > (size_t)(4 - n))) return false;
  return true;
}

bool parseDate(const char* text, size_t length, double& absoluteTime) {
  trim(text, length);
  // The shortest form is "2024Z", so the four year digits are sure to be in range.
  if (length < 5 || text[length - 1] != 'Z') return false;
  const char* p = text;
  size_t n = length - 1;  // without the Z
  unsigned year, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  if (!digits(p, 4, year)) return false;
  size_t pos = 4;
  // Each further field is a separator and two digits.
  static const char kSeparators[] = {'-', '-', 'T', ':', ':'};
  unsigned* fields[] = {&month, &day, &hour, &minute, &second};
  // Text may end after any field, and the rest keep their defaults: "2024-03Z" is midnight on
  // 2024-03-01.
  for (int f = 0; f < 5 && pos < n; f++) {
    if (n - pos < 3 || p[pos] != kSeparators[f] || !digits(p + pos + 1, 2, *fields[f]))
      return false;
    pos += 3;
  }
  // Refuses what follows the seconds, such as a fraction.
  if (pos != n) return false;
  // The month is tested first because daysInMonth relies on it. A leap second (60) is refused.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return false;
  int64_t days = daysFromCivil(year, month, day);
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - kEpoch2001;
  absoluteTime = (double)secs;
  return true;
}

bool formatDate(double absoluteTime, std::string& out) {
  if (!isfinite(absoluteTime)) return false;
  double whole = floor(absoluteTime);
  // Years 0000-9999 lie well inside +-2^53 seconds.
  if (whole < -1e15 || whole > 1e15) return false;
  int64_t secs = (int64_t)whole + kEpoch2001;
  // Rounded down so that rem stays within 0 to 86399: secs -1 gives day -1 and rem 86399, which is
  // 23:59:59 on 1969-12-31.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  // Keeps the year to the four digits parseDate expects.
  if (y < 0 || y > 9999) return false;
  char buf[32];
  int len = snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", (int)y, m, d,
                     (int)(rem / 3600), (int)(rem / 60 % 60), (int)(rem % 60));
  out.append(buf, (size_t)len);
  return true;
}

bool parseInteger(const char* text, size_t length, int64_t& value, bool* unsignedBig) {
  if (unsignedBig) *unsignedBig = false;
  trim(text, length);
  if (length == 0) return false;
  bool negative = false;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  int base = 10;
  // Needs a digit after the prefix; a bare "0x" is read as decimal and fails at the "x".
  if (length - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i == length) return false;
  uint64_t magnitude = 0;
  auto r = std::from_chars(text + i, text + length, magnitude, base);
  // An unsigned from_chars takes no sign, so "+-5" fails here, as do trailing characters and
  // values above 2^64-1.
  if (r.ec != std::errc() || r.ptr != text + length) return false;
  if (negative) {
    // A magnitude of exactly 2^63 is allowed, being the lowest int64_t; negating in unsigned
    // arithmetic avoids signed overflow.
    if (magnitude > (uint64_t)1 << 63) return false;
    value = (int64_t)(0 - magnitude);
  } else {
    if (magnitude > (uint64_t)std::numeric_limits<int64_t>::max()) {
      if (!unsignedBig) return false;
      *unsignedBig = true;  // 2^63 ... 2^64-1: the bits, read as unsigned
    }
    value = (int64_t)magnitude;
  }
  return true;
}

bool parseReal(const char* text, size_t length, double& value) {
  trim(text, length);
  if (length == 0) return false;
  bool negative = false;
  const char* p = text;
  size_t n = length;
  if (p[0] == '+' || p[0] == '-') {
    negative = p[0] == '-';
    p++, n--;
  }
  if (equalsNoCase(p, n, "nan")) {
    value = negative ? -std::numeric_limits<double>::quiet_NaN()
                     : std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (equalsNoCase(p, n, "inf") || equalsNoCase(p, n, "infinity")) {
    value = negative ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity();
    return true;
  }
  // from_chars accepts a minus sign itself, so without this test "--1" would pass as 1.
  if (n == 0 || p[0] == '+' || p[0] == '-') return false;
  double v = 0;
  auto r = std::from_chars(p, p + n, v, std::chars_format::general);
  // Out of range: overflow becomes infinity and underflow zero (or the nearest subnormal), as
  // strtod gives them; strtod_l in the C locale decides which.
  if (r.ec == std::errc::result_out_of_range && r.ptr == p + n) {
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    // strtod_l needs a terminating NUL, which text is not required to have. "1e400" gives infinity
    // here and "1e-400" gives zero.
    std::string copy(p, n);
    v = cLocale ? strtod_l(copy.c_str(), nullptr, cLocale) : 0.0;
  } else if (r.ec != std::errc() || r.ptr != p + n) {
    return false;
  }
  // Applying the sign last also keeps "-0" as negative zero.
  value = negative ? -v : v;
  return true;
}

void formatReal(double value, std::string& out) {
  if (isnan(value)) {
    out.append("nan");
    return;
  }
  if (isinf(value)) {
    out.append(value > 0 ? "+infinity" : "-infinity");
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back exactly, at most 24
  // characters for a double, so buf is large enough.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, (size_t)(r.ptr - buf));
}

bool isXmlText(const char* text, size_t length) {
  const uint8_t* p = (const uint8_t*)text;
  const uint8_t* end = p + length;
  while (p < end) {
    uint8_t c = *p;
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      p++;
      continue;
    }
    uint32_t cp;
    int extra;
    // The lead byte tells how many continuation bytes follow; a stray continuation byte or 0xF8
    // and above is refused.
    if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, extra = 3;
    } else {
      return false;
    }
    // The sequence must end within the text, or the loop below would read past it.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; i++) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i] & 0x3F);
    }
    // Smallest code point for each count of extra bytes: C0 80 decodes to 0, below 0x80, and is
    // refused.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF) return false;  // overlong or too large
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace qk_plist

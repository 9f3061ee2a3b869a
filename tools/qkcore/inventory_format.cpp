// inventory_format.cpp: printable and JSON forms of system text.
#include "inventory_format.h"

#include <stdarg.h>
#include <stdio.h>

namespace qktool {

namespace {

// The code point of the UTF-8 sequence at s[i], its length in n; false when the bytes there
// are no well-formed sequence (a stray continuation byte, a lead byte C0, C1 or F5-FF, a
// sequence cut short, an overlong form, an encoded surrogate, a value past U+10FFFF).
bool decode(const std::string &s, size_t i, unsigned &cp, size_t &n) {
  const unsigned char c = (unsigned char)s[i];
  if (c < 0x80) {
    cp = c;
    n = 1;
    return true;
  }
  unsigned min;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + n > s.size()) return false;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char d = (unsigned char)s[i + k];
    if ((d & 0xc0) != 0x80) return false;
    cp = cp << 6 | (d & 0x3f);
  }
  return cp >= min && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
}

// C0 controls, DEL and the C1 controls (CSI among them): what a terminal may act on.
bool isControl(unsigned cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

}  // namespace

std::string printable(const std::string &s) {
  std::string out;
  unsigned cp;
  size_t n;
  for (size_t i = 0; i < s.size(); i += n) {
    if (!decode(s, i, cp, n)) {
      out += '?';
      n = 1;
    } else if (isControl(cp)) {
      out += '?';
    } else {
      out.append(s, i, n);
    }
  }
  return out;
}

std::string jsonString(const std::string &s) {
  std::string out = "\"";
  unsigned cp;
  size_t n;
  for (size_t i = 0; i < s.size(); i += n) {
    if (!decode(s, i, cp, n)) {
      out += "\\ufffd";
      n = 1;
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += (char)cp;
    } else if (isControl(cp)) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      out.append(s, i, n);
    }
  }
  return out + "\"";
}

std::string formatted(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    out.resize((size_t)n + 1);
    vsnprintf(&out[0], out.size(), format, again);
    out.resize((size_t)n);
  }
  va_end(again);
  return out;
}

}  // namespace qktool

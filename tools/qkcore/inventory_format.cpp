// inventory_format.cpp: printable and JSON forms of system text.
#include "inventory_format.h"

#include <stdio.h>

namespace qktool {

std::string printable(const std::string &s) {
  std::string out = s;
  for (char &c : out) {
    // The cast matters where char is signed: without it bytes from 0x80 up would compare as
    // negative and UTF-8 text would turn into question marks.
    if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::string jsonString(const std::string &s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
    } else if (c < 0x80) {
      out += (char)c;
      ++i;
    } else {
      // The lead byte gives the sequence length: 0xc3 0xa9 yields 2 and is copied whole, while a
      // stray 0x80 yields 0.
      size_t n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
      bool ok = n > 0 && i + n <= s.size();
      for (size_t k = 1; ok && k < n; ++k) ok = ((unsigned char)s[i + k] & 0xc0) == 0x80;
      if (ok) {
        out.append(s, i, n);
        i += n;
      } else {
        out += "\\ufffd";
        // Only one byte is skipped, so 0xc3 followed by 'A' becomes U+FFFD and then 'A'.
        ++i;
      }
    }
  }
  return out + "\"";
}

}  // namespace qktool

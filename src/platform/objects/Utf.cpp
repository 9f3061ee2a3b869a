// Utf.cpp: the platform layer's UTF-8 <-> UTF-16 codec (see Utf.h for the rules).
//
// The UTF-8 reader follows the table of well-formed byte sequences of the Unicode standard:
// the lead byte fixes how many continuation bytes follow and the range the first of them may
// take (E0 needs A0..BF, ED 80..9F, F0 90..BF, F4 80..8F; all others 80..BF), which is what
// rules out overlong forms, surrogates and values above U+10FFFF without decoding first.
#include "platform/objects/Utf.h"

namespace qkplatform {
namespace utf {

size_t readUtf8(const unsigned char *p, size_t n, char32_t *cp) {
  unsigned char b = p[0];
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t need;                         // continuation bytes
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
  char32_t c;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    c = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    c = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    *cp = kIllFormed;  // a stray continuation byte, C0/C1, or F5..FF
    return 1;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (k >= n || p[k] < lo || p[k] > hi) {
      *cp = kIllFormed;
      return k;
    }
    c = (c << 6) | (p[k] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  *cp = c;
  return need + 1;
}

size_t readUtf16(const char16_t *u, size_t n, char32_t *cp) {
  char32_t c = u[0];
  if (c < 0xD800 || c > 0xDFFF) {
    *cp = c;
    return 1;
  }
  if (c <= 0xDBFF && n > 1 && u[1] >= 0xDC00 && u[1] <= 0xDFFF) {
    *cp = 0x10000 + ((c - 0xD800) << 10) + (u[1] - 0xDC00);
    return 2;
  }
  *cp = kIllFormed;
  return 1;
}

void appendUtf8(char32_t cp, std::string *out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void appendUtf16(char32_t cp, std::u16string *out) {
  if (cp < 0x10000) {
    out->push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

namespace {

// One converter for both directions: runs of ASCII are copied unit for unit in one pass (the
// common case for keys and property-list text), anything else is read one character at a
// time and appended in the other form.
template <class From, class To, size_t (*Read)(const From *, size_t, char32_t *),
          void (*Append)(char32_t, std::basic_string<To> *)>
bool transcode(const From *p, size_t n, std::basic_string<To> *out, Malformed malformed) {
  const size_t start = out->size();
  out->reserve(start + n);
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n && p[run] < 0x80) ++run;
    if (run > i) {
      size_t at = out->size();
      out->resize(at + (run - i));
      for (size_t k = i; k < run; ++k) (*out)[at + (k - i)] = static_cast<To>(p[k]);
      i = run;
      if (i >= n) break;
    }
    char32_t cp;
    i += Read(p + i, n - i, &cp);
    if (cp == kIllFormed) {
      if (malformed == Malformed::kRefuse) {
        out->resize(start);
        return false;
      }
      cp = kReplacement;
    }
    Append(cp, out);
  }
  return true;
}

}  // namespace

bool utf8ToUtf16(const unsigned char *p, size_t n, std::u16string *out, Malformed malformed) {
  return transcode<unsigned char, char16_t, readUtf8, appendUtf16>(p, n, out, malformed);
}

bool utf16ToUtf8(const char16_t *u, size_t n, std::string *out, Malformed malformed) {
  return transcode<char16_t, char, readUtf16, appendUtf8>(u, n, out, malformed);
}

bool isUtf8(const unsigned char *p, size_t n) {
  size_t i = 0;
  while (i < n) {
    char32_t cp;
    i += readUtf8(p + i, n - i, &cp);
    if (cp == kIllFormed) return false;
  }
  return true;
}

}  // namespace utf
}  // namespace qkplatform

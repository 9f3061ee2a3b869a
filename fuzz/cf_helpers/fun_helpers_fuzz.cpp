// fun_helpers_fuzz: the text helpers on any bytes.
//
// The first byte picks the helper, the rest is its text:
//   0  parseVersionString: -1 or a number the grammar can give (fields recomputed from the
//      result agree with the weights; never NaN); only the part before the first
//      terminator counts, so the text cut there gives the same number;
//   1  UTF-8 text to a string and back (getCFStrFromBytes, getUTF8Str): valid input comes back
//      byte for byte (a leading byte-order mark may go); getStrBytes keeps the length;
//   2  UTF-16 units (getCFStrFromUniChars, getStrWChars, unichar_to_wcs, wcs_to_unichar):
//      the units survive the wide round trip;
//   3  addComponentToPath on the text cut in two at its first NUL byte, qk_hash and
//      invertData twice (the bytes come back).
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/CoreFoundation.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

static void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "fun_helpers_fuzz: %s\n", what);
    abort();
  }
}

static void version(const std::string &text) {
  double v = parseVersionString(text.c_str());
  check(!std::isnan(v), "NaN version");
  if (v == -1) return;
  check(v >= 0 && v == std::floor(v), "version is not a whole number");
  // major has at most 5 digits, each field below its next weight... except minor, which the
  // grammar does not range check (up to 999 * 1,000,000).
  check(v < 99999.0 * 100000000 + 999.0 * 1000000 + 999.0 * 10000 + 9 * 1000 + 255 + 1,
        "version out of range");
  double build = std::fmod(v, 1000);
  check(build <= 255, "build above 255");
  double stage = std::fmod(std::floor(v / 1000), 10);
  check(stage == 1 || stage == 3 || stage == 5 || stage == 7 || stage == 9, "unknown stage");
  check(stage != 9 || build == 0, "a release with a build number");
  size_t cut = text.find_first_of(" \t\r\n");
  if (cut != std::string::npos) {
    check(parseVersionString(text.substr(0, cut).c_str()) == v, "the terminator changed it");
  }
}

static void utf8(const std::string &text) {
  CFStringRef s = getCFStrFromBytes(text.c_str());
  if (!s) return;
  char *back = getUTF8Str(s);
  // A leading byte-order mark may be taken as such rather than as text.
  bool bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  check(back && (text == back || (bom && text.substr(3) == back)), "UTF-8 round trip");
  qkFree(back);
  char *ascii = getStrBytes(s);
  check(ascii && strlen(ascii) <= (size_t)CFStringGetLength(s), "ASCII form too long");
  qkFree(ascii);
  CFRelease(s);
}

static void utf16(const uint8_t *d, size_t n) {
  std::vector<UniChar> u(n / 2);
  if (!u.empty()) memcpy(u.data(), d, u.size() * 2);
  CFStringRef s = getCFStrFromUniChars(u.data(), (CFIndex)u.size());
  check(s && CFStringGetLength(s) == (CFIndex)u.size(), "UTF-16 length");
  wchar_t *w = getStrWChars(s);
  check(w != nullptr, "no wide string");
  for (size_t i = 0; i < u.size() && u[i]; ++i) check(w[i] == u[i], "wide units differ");
  qkFree(w);
  CFDataRef data = getCFDataFromCFStr(s);
  check(CFDataGetLength(data) == (CFIndex)(u.size() * 2), "data length");
  check(u.empty() || memcmp(CFDataGetBytePtr(data), u.data(), u.size() * 2) == 0, "data bytes");
  CFRelease(data);
  CFRelease(s);
  wchar_t *w2 = unichar_to_wcs(u.data(), (uint32_t)u.size());
  UniChar *u2 = wcs_to_unichar(w2);
  for (size_t i = 0; i < u.size() && u[i]; ++i) check(u2[i] == u[i], "unichar round trip");
  qkFree(u2);
  qkFree(w2);
}

static void paths(const uint8_t *d, size_t n) {
  std::string all((const char *)d, n);
  std::string base = all.substr(0, all.find('\0'));
  std::string comp = base.size() < all.size() ? all.substr(base.size() + 1) : "";
  comp = comp.substr(0, comp.find('\0'));
  char *p = addComponentToPath(base.c_str(), comp.c_str());
  std::string want = base.empty() ? comp : (base.back() == '/' ? base + comp : base + "/" + comp);
  check(p && want == p, "addComponentToPath");
  qkFree(p);
  std::vector<uint8_t> copy(d, d + n);
  uint32_t h = qk_hash(copy.data(), (uint32_t)n);
  invertData(copy.data(), (uint32_t)n);
  invertData(copy.data(), (uint32_t)n);
  check(copy == std::vector<uint8_t>(d, d + n), "invertData twice");
  check(qk_hash(d, (uint32_t)n) == h, "qk_hash is not a function of the bytes");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t *d = data + 1;
  size_t n = size - 1;
  std::string text((const char *)d, n);
  text = text.substr(0, text.find('\0'));  // the helpers take C strings
  switch (data[0] % 4) {
    case 0:
      version(text);
      break;
    case 1:
      utf8(text);
      break;
    case 2:
      utf16(d, n);
      break;
    default:
      paths(d, n);
      break;
  }
  return 0;
}

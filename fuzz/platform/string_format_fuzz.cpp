// string_format_fuzz: CFStringCreateWithFormat with any format and any arguments.
//
// The first byte picks the arguments, the rest is the format (UTF-8, or Latin-1 when it is not
// valid UTF-8). Whatever the format asks for, every argument it can reach is safe to read as
// any type: the call passes 96 integer-class arguments, all the same pointer, and 8 doubles;
// a conversion reading past the eighth double reads the pointer's bits as a double, which is
// only a number, and a long double takes at most three of the pointer slots. The pointer is NULL
// (every pointer conversion prints "(null)") or a string object, which %@ describes and which %s,
// %S and %ls may read as text: the object begins with its method table's address (on 64-bit Linux
// the top bytes of a user address are zero) followed by its small type id, so a zero byte, unit and
// wide character come within its first 16 bytes. Formats that could reach past the arguments (a
// positional index, or more conversions and '*'s, beyond 30 arguments) are skipped: no caller can
// pass them safely.
//
// Checked: no crash, no hang; a format without '%' comes back as it is.
#include <qkcore/platform/CoreFoundation.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "string_format_fuzz: %s\n", what);
    abort();
  }
}

// The largest argument index the format could reach, counted generously.
static long reach(const uint8_t *d, size_t n) {
  long percents = 0, stars = 0, maxPos = 0;
  for (size_t i = 0; i < n; ++i) {
    if (d[i] == '%') ++percents;
    if (d[i] == '*') ++stars;
    if (d[i] >= '0' && d[i] <= '9') {
      long v = 0;
      size_t j = i;
      while (j < n && d[j] >= '0' && d[j] <= '9') {
        v = v > 1000000 ? v : v * 10 + (d[j] - '0');
        ++j;
      }
      if (j < n && d[j] == '$' && v > maxPos) maxPos = v;
      i = j - 1;
    }
  }
  return maxPos + percents + stars;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const uint8_t *d = data + 1;
  size_t n = size - 1;
  if (reach(d, n) > 30) return 0;
  CFStringRef format =
      CFStringCreateWithBytes(nullptr, d, (CFIndex)n, kCFStringEncodingUTF8, false);
  if (!format) {
    format = CFStringCreateWithBytes(nullptr, d, (CFIndex)n, kCFStringEncodingISOLatin1, false);
  }
  check(format != nullptr, "no format string");
  static CFStringRef object = CFSTR("an argument object");
  const void *p = (data[0] & 1) ? (const void *)object : nullptr;
  double x = (data[0] >> 1) * 1.25e-3, y = -x * 1e300, z = 0.0;
#define P8 p, p, p, p, p, p, p, p
  CFStringRef s =
      CFStringCreateWithFormat(nullptr, nullptr, format, p, x, p, y, p, z, p, x, p, y, p, z, p, x,
                               p, y, P8, P8, P8, P8, P8, P8, P8, P8, P8, P8, P8);
#undef P8
  if (s && !memchr(d, '%', n)) check(CFEqual(s, format), "a format without '%' changed");
  if (s) CFRelease(s);
  CFRelease(format);
  return 0;
}

// fun_helpers.cpp: the common helpers (allocation, string conversions, formatting, the
// version parser, the table hash, paths and full-length descriptor I/O). Stateless and
// reentrant; the hash table is a compile-time constant.
#include <errno.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "cf_helpers/qk_report.h"

// Allocation, string conversion, unit formatting, version parsing, hashing, path joining, byte
// reversal and full-length descriptor I/O behind a C interface, plus one std::string helper. The
// allocating helpers build on qkMalloc, whose zero fill supplies the terminators that several of
// them never write. Blocks they return belong to the caller and go back through qkFree; returned
// CF objects follow the CF create rule and need CFRelease. The wide-character conversions pass
// through a temporary UTF-16 buffer that is freed before they return.
static_assert(sizeof(wchar_t) == 4, "wide characters are 32 bits on every supported build");
// The conversions below size their buffers with the literal factors 2 and 4, so both widths must
// hold.
static_assert(sizeof(UniChar) == 2, "UTF-16 units are 16 bits");

namespace {

// The standard 256-entry table of the reflected CRC-32 polynomial.
constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Eight steps, one for each bit of the index. For i = 128 seven plain shifts bring the set bit
    // down to 1 and the eighth step gives 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

// A size or frequency text: the first row whose threshold v exceeds (strictly) wins.
struct UnitRow {
  double threshold;
  double divisor;
  CFStringRef (*format)();
  const char *unit;
};

// The rows must run from the largest threshold to the smallest. The last row is taken whatever its
// threshold, so zero and negative values still get a text. With the byte rows, 1536 gives "1.5KB",
// while exactly 1024 does not exceed the KB threshold and gives "1024B".
CFStringRef formatWithUnits(double v, const UnitRow *rows, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (v > rows[i].threshold || i + 1 == n) {
      CFStringRef unit = CFStringCreateWithCString(NULL, rows[i].unit, kCFStringEncodingASCII);
      CFStringRef s =
          CFStringCreateWithFormat(NULL, NULL, rows[i].format(), v / rows[i].divisor, unit);
      CFRelease(unit);
      return s;
    }
  }
  return NULL;
}

// These formats must take a double and then a CF object, the order in which formatWithUnits passes
// the scaled value and the unit.
CFStringRef fmt2() { return CFSTR("%.2f%@"); }
CFStringRef fmt1() { return CFSTR("%.1f%@"); }
CFStringRef fmt0() { return CFSTR("%.0f%@"); }

// White space ends a version just as the end of the string does; what follows it is not looked at.
inline bool isTerminator(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads up to maxDigits decimal digits at *p into *value. False when a further digit follows.
bool readNumber(const char **p, int maxDigits, long *value) {
  int n = 0;
  long v = 0;
  // No digit at all is a success with value 0, so a caller that needs a number tests isDigit
  // first. On failure *value is left as it was.
  while (isDigit(**p)) {
    if (++n > maxDigits) return false;
    v = v * 10 + (**p - '0');
    ++*p;
  }
  *value = v;
  return true;
}

}  // namespace

extern "C" {

// ---- Memory ----

void *qkMalloc(uint32_t size) {
  // A size of 0 still gets one byte, so the result is a distinct block that can be freed. Running
  // out of memory aborts, so callers need no NULL test.
  void *pBuff = calloc(1, size ? size : 1);
  QK_ASSERT(pBuff != NULL);
  return pBuff;
}

void qkFree(void *buffer) { free(buffer); }

void *_qkMalloc(uint32_t size, void * /*allocRef*/) { return qkMalloc(size); }
void _qkFree(void *memblock, void * /*allocRef*/) { qkFree(memblock); }
// Unlike qkMalloc this can return NULL, and bytes gained by growing are not zeroed.
void *_qkRealloc(void *memblock, uint32_t size, void * /*allocRef*/) {
  return realloc(memblock, size);
}
void *_qkCalloc(uint32_t num, uint32_t size, void * /*allocRef*/) { return calloc(num, size); }

// All four functions use the C heap, so a block from one may be resized or freed by the others.
const QKMemoryFuncsRecord qkMemoryFuncs = {_qkMalloc, _qkFree, _qkRealloc, _qkCalloc, NULL};

char *copyStr(const char *str) {
  if (str == NULL) return NULL;
  size_t n = strlen(str);
  // The extra byte stays zero from qkMalloc and ends the copy.
  char *out = static_cast<char *>(qkMalloc(static_cast<uint32_t>(n + 1)));
  memcpy(out, str, n);
  return out;
}

void *copyMem(const void *src, uint32_t count) {
  void *out = qkMalloc(count);
  // With a count of 0, src is not touched and the caller still gets a block to free.
  if (count > 0) memcpy(out, src, count);
  return out;
}

// ---- Strings ----

char *getStrBytes(CFStringRef str) {
  if (str == NULL) return NULL;
  CFIndex len = CFStringGetLength(str);
  char *out = static_cast<char *>(qkMalloc(static_cast<uint32_t>(len + 1)));
  // Unit by unit, so that the text has one byte per unit as its length says: a character
  // outside the Basic Multilingual Plane (two units) becomes "??", never one '?'.
  const UniChar *units = CFStringGetCharactersPtr(str);
  // Filled only when the string offers no direct pointer to its units; it must outlive the loop
  // that reads through units.
  std::vector<UniChar> copy;
  if (units == NULL && len > 0) {
    copy.resize(static_cast<size_t>(len));
    CFStringGetCharacters(str, CFRangeMake(0, len), copy.data());
    units = copy.data();
  }
  for (CFIndex i = 0; i < len; ++i) out[i] = units[i] < 0x80 ? static_cast<char>(units[i]) : '?';
  out[len] = '\0';
  return out;
}

char *getUTF8Str(CFStringRef str) {
  if (str == NULL) return NULL;
  CFIndex len = CFStringGetLength(str);
  // The worst-case size for the length, plus one byte for the terminator.
  CFIndex size = CFStringGetMaximumSizeForEncoding(len, kCFStringEncodingUTF8) + 1;
  char *out = static_cast<char *>(qkMalloc(static_cast<uint32_t>(size)));
  // A failed conversion gives an empty string; NULL is returned only for a NULL str.
  if (!CFStringGetCString(str, out, size, kCFStringEncodingUTF8)) out[0] = '\0';
  return out;
}

CFStringRef getCFStrFromBytes(const char *bytes) {
  if (bytes == NULL) return NULL;
  return CFStringCreateWithCString(kCFAllocatorDefault, bytes, kCFStringEncodingUTF8);
}

CFStringRef getCFStrFromUniChars(const UniChar *chars, CFIndex count) {
  return CFStringCreateWithCharacters(kCFAllocatorDefault, chars, count);
}

CFStringRef getCFStrFromWChars(const wchar_t *wstr) {
  if (wstr == NULL) return NULL;
  UniChar *units = wcs_to_unichar(wstr);
  // wcs_to_unichar writes one unit per wide character, so wcslen is also the unit count.
  CFStringRef s =
      CFStringCreateWithCharacters(kCFAllocatorDefault, units, static_cast<CFIndex>(wcslen(wstr)));
  qkFree(units);
  return s;
}

wchar_t *getStrWChars(CFStringRef str) {
  CFIndex len = CFStringGetLength(str);
  UniChar *units = static_cast<UniChar *>(qkMalloc(static_cast<uint32_t>(len * 2)));
  CFStringGetCharacters(str, CFRangeMake(0, len), units);
  wchar_t *out = unichar_to_wcs(units, static_cast<uint32_t>(len));
  qkFree(units);
  return out;
}

// The data holds the UTF-16 units in the machine's byte order, two bytes each, with no byte order
// mark or terminator: "AB" gives 4 bytes.
CFDataRef getCFDataFromCFStr(CFStringRef str) {
  CFIndex len = CFStringGetLength(str);
  UniChar *units = static_cast<UniChar *>(qkMalloc(static_cast<uint32_t>(len * 2)));
  CFStringGetCharacters(str, CFRangeMake(0, len), units);
  CFDataRef strDataRef =
      CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(units), len * 2);
  qkFree(units);
  QK_ASSERT(strDataRef != NULL);
  return strDataRef;
}

UniChar *wcs_to_unichar(const wchar_t *wstr) {
  size_t n = wcslen(wstr);
  UniChar *out = static_cast<UniChar *>(qkMalloc(static_cast<uint32_t>(n * 2 + 2)));
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<UniChar>(wstr[i] & 0xFFFF);
  return out;
}

wchar_t *unichar_to_wcs(const UniChar *chars, uint32_t count) {
  // Room for count characters and a zero one, which the allocation has already filled in.
  wchar_t *out = static_cast<wchar_t *>(qkMalloc(count * 4 + 4));
  for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<wchar_t>(chars[i]);
  return out;
}

// ---- Formatting ----

CFStringRef copyBytesToString(double bytes) {
  static const UnitRow rows[] = {{1073741824.0, 1073741824.0, fmt2, "GB"},
                                 {1048576.0, 1048576.0, fmt1, "MB"},
                                 {1024.0, 1024.0, fmt1, "KB"},
                                 {0.0, 1.0, fmt0, "B"}};
  return formatWithUnits(bytes, rows, sizeof rows / sizeof rows[0]);
}

CFStringRef copyFrequencyToString(double hertz) {
  static const UnitRow rows[] = {{1e9, 1e9, fmt2, "GHz"},
                                 {1e6, 1e6, fmt1, "MHz"},
                                 {1e3, 1e3, fmt1, "KHz"},
                                 {0.0, 1.0, fmt0, "Hz"}};
  return formatWithUnits(hertz, rows, sizeof rows / sizeof rows[0]);
}

// ---- Version numbers ----

double parseVersionString(const char *version) {
  if (version == NULL || !isDigit(version[0])) return -1;  // "" fails here too
  const char *p = version;
  long major = 0, minor = 0, bugFix = 0, build = 0;
  // No stage letter means a release, which ranks above d, a, b and f (1, 3, 5 and 7).
  int stage = 9;

  if (!readNumber(&p, 5, &major)) return -1;
  if (*p == '.') {
    ++p;
    // A missing number after the dot reads as 0, so "1." equals "1.0".
    if (!readNumber(&p, 3, &minor)) return -1;
    if (*p == '.') {
      ++p;
      if (!readNumber(&p, 3, &bugFix)) return -1;
      // One rule for every "." after the bug-fix number: the text is not a version.
      if (*p == '.') return -1;
    }
  }
  if (!isTerminator(*p)) {
    switch (*p) {
      case 'd':
        stage = 1;
        break;
      case 'a':
        stage = 3;
        break;
      case 'b':
        stage = 5;
        break;
      case 'f':
        stage = 7;
        break;
      default:
        return -1;
    }
    ++p;
    // "fc" and "f" are the same stage: "1.0fc2" equals "1.0f2".
    if (stage == 7 && *p == 'c') ++p;
    // readNumber accepts an empty number, so "1.0b" has to be turned down here.
    if (!isDigit(*p)) return -1;
    if (!readNumber(&p, 4, &build)) return -1;
    if (!isTerminator(*p)) return -1;
    // One bound for every build number: it fits the one byte a build number has.
    if (build > 255) return -1;
    // Build 0 is refused for the f stage only; "1.0d0" is valid.
    if (stage == 7 && build == 0) return -1;
  }
  return static_cast<double>(major) * 100000000.0 + static_cast<double>(minor) * 1000000.0 +
         static_cast<double>(bugFix) * 10000.0 + stage * 1000.0 + static_cast<double>(build);
}

// ---- Hash, paths, bytes ----

uint32_t qk_hash(const void *data, uint32_t length) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  // The register starts at 0 and is not inverted at the end, unlike the usual CRC-32, so values
  // differ from common CRC tools. Empty input hashes to 0, and leading zero bytes do not change
  // the result.
  uint32_t reg = 0;
  for (uint32_t i = 0; i < length; ++i) reg = (reg >> 8) ^ kCrcTable[(reg ^ p[i]) & 0xFF];
  return reg;
}

char *addComponentToPath(const char *base, const char *component) {
  size_t nb = strlen(base), nc = strlen(component);
  // Two extra bytes: one for a possible slash, one for the terminator.
  char *out = static_cast<char *>(qkMalloc(static_cast<uint32_t>(nb + nc + 2)));
  memcpy(out, base, nb);
  size_t at = nb;
  // "/a" and "/a/" joined with "b" both give "/a/b"; an empty base adds no slash, so the result
  // stays relative.
  if (nb > 0 && base[nb - 1] != '/') out[at++] = '/';
  memcpy(out + at, component, nc);
  return out;
}

// Reverses the order of the bytes in place by swapping from both ends. With an odd length the
// middle byte stays: length 5 swaps two pairs.
void invertData(void *buffer, uint32_t length) {
  uint8_t *p = static_cast<uint8_t *>(buffer);
  for (uint32_t i = 0; i < length / 2; ++i) {
    uint8_t t = p[i];
    p[i] = p[length - 1 - i];
    p[length - 1 - i] = t;
  }
}

// ---- Descriptors ----

int32_t readNBuff(int fd, void *buffer, int32_t count) {
  char *p = static_cast<char *>(buffer);
  int32_t remaining = count;
  while (remaining > 0) {
    ssize_t r = read(fd, p, static_cast<size_t>(remaining));
    if (r > 0) {
      p += r;
      remaining -= static_cast<int32_t>(r);
    } else if (r == 0) {
      return -1;  // end of file before count bytes
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return count - remaining;
    } else {
      return -1;
    }
  }
  return count - remaining;
}

int32_t writeNBuff(int fd, const void *buffer, int32_t count) {
  const char *p = static_cast<const char *>(buffer);
  int32_t remaining = count;
  // Assumes a socket until send reports ENOTSOCK; that attempt wrote nothing, so the same bytes
  // are then sent with write.
  bool socketFd = true;
  while (remaining >= 1) {
    ssize_t w;
    // A socket whose peer went away must give an error here, not kill the process with
    // SIGPIPE; other descriptors take a plain write.
    if (socketFd) {
      w = send(fd, p, static_cast<size_t>(remaining), MSG_NOSIGNAL);
      if (w < 0 && errno == ENOTSOCK) {
        socketFd = false;
        continue;
      }
    } else {
      w = write(fd, p, static_cast<size_t>(remaining));
    }
    // A partial write moves on by what was taken. EINTR and EAGAIN retry at once, so the function
    // returns only with everything written or with an error.
    if (w >= 0) {
      p += w;
      remaining -= static_cast<int32_t>(w);
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      QK_SYSTEM_ERROR("*** Fatal write socket error: ");
      return -1;
    }
  }
  return count;
}

}  // extern "C"

std::string getStdStr(CFStringRef str) {
  if (str == NULL) return std::string();
  char *bytes = getStrBytes(str);
  // The text is built up to the first zero byte, so a U+0000 in str cuts the result there.
  // Characters outside ASCII arrive as '?', as getStrBytes makes them.
  std::string s(bytes);
  qkFree(bytes);
  return s;
}

// CFString.cpp: strings: storage, encodings, mutation, comparison, search, numeric values,
// splitting and joining, and the CFSTR constant table. Formatting lives in CFStringFormat.cpp.
//
// A string holds its UTF-16 units in a std::u16string. Decoding has a fast path for ASCII
// bytes (the common case for keys and property-list text): a straight widening loop. Immutable
// strings cache their hash and, when all their units are ASCII, a C string for
// CFStringGetCStringPtr; both caches are filled atomically so immutable strings stay safe to
// share between threads. The CFSTR table is guarded by a shared mutex.

#include <locale.h>
#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFData.h>
#include <qkcore/platform/CFString.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/qk_mutex.h"
#include "platform/objects/Utf.h"
#include "platform/objects/cf_object.h"

// The object behind each CFStringRef and CFMutableStringRef: the UTF-16 units, a flag fixed at
// creation that says whether they may change, and two lazily filled caches. Both caches rely on
// the units staying the same, so they are used only when is_mutable is false. Code that changes
// units should get the object from mutable_arg, which checks that flag.
struct __CFString final : public qkcf::Object {
  static CFTypeID staticTypeID() { return qkcf::kStringTypeID; }

  __CFString(std::u16string&& u, bool is_mutable)
      : Object(qkcf::kStringTypeID), units(std::move(u)), is_mutable(is_mutable) {}
  ~__CFString() override;

  // Compares unit by unit, with no case folding or Unicode normalization, and ignores is_mutable,
  // so a mutable and an immutable string with the same units are equal. The cast requires other to
  // be a string already.
  bool equal(const Object& other) const override {
    return units == static_cast<const __CFString&>(other).units;
  }
  // A mutable string is hashed afresh on each call because its units may have changed since the
  // last one. Both paths go through compute_hash, so equal strings hash alike whatever their
  // mutability, as equal() requires.
  CFHashCode hash() const override {
    if (is_mutable) return compute_hash();
    // Relaxed order is enough: the number is the whole message and guards no other data. Two
    // threads that both see 0 compute the same value from the same units and store it twice
    // without harm.
    uint32_t h = cached_hash.load(std::memory_order_relaxed);
    if (h == 0) {
      h = compute_hash();
      cached_hash.store(h, std::memory_order_relaxed);
    }
    return h;
  }
  CFStringRef copyDescription() const override;

  // The 64-bit hash of the units folded to 32 bits, never 0 (0 marks "not cached yet").
  uint32_t compute_hash() const {
    uint64_t h = qkcf::hashBytes(units.data(), units.size() * sizeof(char16_t));
    // Mixes the high half into the low half rather than dropping it. A result of 0 would look like
    // an empty cache and be recomputed on each call, so it is replaced by 1.
    uint32_t folded = static_cast<uint32_t>(h ^ (h >> 32));
    return folded == 0 ? 1 : folded;
  }

  // 56 bytes with the header: a tree of a million keys and values is mostly strings. The
  // C string of CFStringGetCStringPtr, rarely asked for, lives in a side table (cStrings()).
  std::u16string units;
  // Constant for the life of the object. Copies, full-range substrings and descriptions share an
  // immutable string by retaining it, which works only because it can never turn mutable later.
  const bool is_mutable;
  mutable std::atomic<bool> has_cstr{false};     // an entry in cStrings() is ours
  mutable std::atomic<uint32_t> cached_hash{0};  // immutable strings only; 0 = not yet
};

namespace {

// The C strings CFStringGetCStringPtr made, by string: kept until the string goes.
struct CStrings {
  // Guards the map against strings being asked for their C string and strings being destroyed on
  // different threads.
  QKMutex mutex;
  // Keyed by object address, so an entry must be removed before its string's memory is reused;
  // otherwise a new string at the same address would be handed the old text. The destructor does
  // this. The char arrays are owned by the map and come from new[].
  std::unordered_map<const __CFString*, char*> map QK_GUARDED_BY(mutex);
};
CStrings& cStrings() {
  static CStrings* table = new CStrings;  // never destroyed: strings may outlive static data
  return *table;
}

}  // namespace

// Removes the side-table entry, if this string has one. The flag is read first, so a string that
// was never asked for a C string is destroyed without taking the global lock.
__CFString::~__CFString() {
  if (!has_cstr.load(std::memory_order_acquire)) return;
  CStrings& t = cStrings();
  char* c = nullptr;
  {
    // The lock covers only the lookup and the erase; the array is freed after the block ends,
    // which keeps the shared lock short.
    QKMutexLock lock(t.mutex);
    auto it = t.map.find(this);
    if (it != t.map.end()) {
      c = it->second;
      t.map.erase(it);
    }
  }
  delete[] c;
}

namespace {

using String = __CFString;

String* str_arg(CFTypeRef s, const char* fn) { return qkcf::cast<String>(s, fn); }

// The entry check for the mutating functions: besides the cast, it passes an immutable string to
// qkcf::fatal. Changing such a string would leave its cached hash and C string stale and would
// alter it for each holder that shares it.
String* mutable_arg(CFTypeRef s, const char* fn) {
  String* m = qkcf::cast<String>(s, fn);
  if (!m->is_mutable) qkcf::fatal(fn, "attempt to mutate an immutable string %p", s);
  return m;
}

// Accepts ranges that lie wholly within the string, including an empty one at the very end: for
// length 5, {5, 0} passes and {5, 1} does not.
void check_range(const String* s, CFRange r, const char* fn) {
  CFIndex len = static_cast<CFIndex>(s->units.size());
  // The test subtracts instead of adding because location + length could overflow. With length 5,
  // the range {2, LONG_MAX} is compared as LONG_MAX > 3 and rejected. The order matters: location
  // is known to be within 0 to len before it is subtracted.
  if (r.location < 0 || r.length < 0 || r.location > len || r.length > len - r.location)
    qkcf::fatal(fn, "range {%ld, %ld} out of bounds (length %ld)", r.location, r.length, len);
}

// Takes over the units and returns a new immutable string that the caller owns and must release.
CFStringRef make(std::u16string&& u) {
  return qkcf::toRef<CFStringRef>(new String(std::move(u), false));
}
CFMutableStringRef make_mutable(std::u16string&& u) {
  return qkcf::toRef<CFMutableStringRef>(new String(std::move(u), true));
}

// ---- Mac Roman ----
// Unicode for the bytes 0x80..0xFF (0x00..0x7F are ASCII).
const char16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 80
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 88
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 90
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 98
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // A0
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // A8
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // B0
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  // B8
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  // C0
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // C8
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // D0
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,  // D8
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // E0
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // E8
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // F0
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // F8
};

// The inverse of kMacRomanHigh, kept as pairs sorted by unit so that encoding can use a binary
// search instead of scanning 128 entries for each character.
struct MacRomanReverse {
  struct Pair {
    char16_t unit;
    uint8_t byte;
  };
  Pair pairs[128];
  MacRomanReverse() {
    // Entry i stands for byte 0x80 + i, so the first pair is U+00C4 with byte 0x80. The byte has
    // to be stored in the pair because sorting then destroys the position it was derived from.
    for (int i = 0; i < 128; ++i) pairs[i] = {kMacRomanHigh[i], static_cast<uint8_t>(0x80 + i)};
    // lookup() uses std::lower_bound, which gives right answers only on a table sorted by this
    // same key.
    std::sort(std::begin(pairs), std::end(pairs),
              [](const Pair& a, const Pair& b) { return a.unit < b.unit; });
  }
  // The Mac Roman byte for a unit, or -1.
  int lookup(char16_t u) const {
    if (u < 0x80) return u;
    auto it = std::lower_bound(std::begin(pairs), std::end(pairs), u,
                               [](const Pair& p, char16_t v) { return p.unit < v; });
    // lower_bound returns the first unit not less than u, which may be a different one or the end
    // of the table, so an exact match still has to be checked.
    if (it != std::end(pairs) && it->unit == u) return it->byte;
    return -1;
  }
};

// Built on first use; the language makes initialization of a function-local static happen once
// even when several threads arrive together.
const MacRomanReverse& mac_roman_reverse() {
  static const MacRomanReverse table;
  return table;
}

// Looks at the first byte in memory of the 16-bit value 1: it is 0 when the high byte comes first
// and 1 when the low byte does.
bool host_is_big_endian() {
  const uint16_t one = 1;
  unsigned char b;
  std::memcpy(&b, &one, 1);
  return b == 0;
}

// ---- Decoding ----

// Appends the UTF-8 bytes to out; false on malformed input (the platform codec's rules).
bool decode_utf8(const unsigned char* p, size_t n, std::u16string& out) {
  return qkplatform::utf::utf8ToUtf16(p, n, &out, qkplatform::utf::Malformed::kRefuse);
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::u16string> decode_ascii(const unsigned char* p, size_t n) {
  std::u16string out(n, u'\0');
  for (size_t i = 0; i < n; ++i) {
    // One byte past 0x7F rejects the whole input; nothing is replaced or skipped. The output was
    // sized up front because each ASCII byte gives exactly one unit.
    if (p[i] >= 0x80) return std::nullopt;
    out[i] = p[i];
  }
  return out;
}

// UTF-8 text, after a byte order mark if there is one.
std::optional<std::u16string> decode_utf8_text(const unsigned char* p, size_t n) {
  // Drops one leading EF BB BF so that it does not become a U+FEFF unit at the start of the text.
  // Input of just those three bytes gives an empty string, not a failure.
  if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
    p += 3;
    n -= 3;
  }
  std::u16string out;
  if (!decode_utf8(p, n, out)) return std::nullopt;
  return out;
}

// Latin-1 byte values equal their Unicode code points, so widening is the whole conversion and no
// input is refused.
std::optional<std::u16string> decode_latin1(const unsigned char* p, size_t n) {
  std::u16string out(n, u'\0');
  for (size_t i = 0; i < n; ++i) out[i] = p[i];
  return out;
}

// Each of the 256 byte values has a unit, so this cannot fail. make_constant depends on that when
// it falls back to this encoding.
std::optional<std::u16string> decode_mac_roman(const unsigned char* p, size_t n) {
  std::u16string out(n, u'\0');
  for (size_t i = 0; i < n; ++i) out[i] = p[i] < 0x80 ? p[i] : kMacRomanHigh[p[i] - 0x80];
  return out;
}

// ASCII with "\\" for a backslash and "\uXXXX" for any other unit; a backslash that starts
// neither stays as it is.
std::optional<std::u16string> decode_nonlossy_ascii(const unsigned char* p, size_t n) {
  std::u16string out;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] >= 0x80) return std::nullopt;
    // A backslash as the last byte has nothing to pair with and drops through to be kept as an
    // ordinary character.
    if (p[i] == '\\' && i + 1 < n) {
      if (p[i + 1] == '\\') {
        out.push_back(u'\\');
        // Steps over the second backslash here, with the loop's own ++i covering the first.
        // Without it, the second would be read again as the start of another escape.
        ++i;
        continue;
      }
      if (p[i + 1] == 'u' && i + 5 < n) {
        int v = 0;
        bool ok = true;
        for (int k = 2; k < 6; ++k) {
          int h = hex_value(p[i + k]);
          if (h < 0) ok = false;
          v = v * 16 + h;
        }
        if (ok) {
          out.push_back(static_cast<char16_t>(v));
          i += 5;
          continue;
        }
      }
    }
    out.push_back(p[i]);
  }
  return out;
}

// UTF-16 in the byte order enc names. Plain UTF-16 takes the order of a byte order mark and
// drops it; without one, external bytes are big-endian and others in the host's order.
std::optional<std::u16string> decode_utf16(const unsigned char* p, size_t n, CFStringEncoding enc,
                                           bool external) {
  // An odd byte count cannot be whole units. Checking it first also keeps the count even when the
  // mark's two bytes are taken off.
  if (n % 2 != 0) return std::nullopt;
  bool big;
  // When the encoding names its order, the start of the data is not examined, so a byte order mark
  // there stays in the string as U+FEFF. Only plain UTF-16 reaches the branches that consume a
  // mark.
  if (enc == kCFStringEncodingUTF16BE) {
    big = true;
  } else if (enc == kCFStringEncodingUTF16LE) {
    big = false;
  } else if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
    big = true;
    p += 2;
    n -= 2;
  } else if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
    big = false;
    p += 2;
    n -= 2;
  } else {
    big = external ? true : host_is_big_endian();
  }
  std::u16string out(n / 2, u'\0');
  for (size_t i = 0; i < n / 2; ++i) {
    unsigned char a = p[2 * i], b = p[2 * i + 1];
    // Building the unit from two bytes works on either kind of host and for unaligned input. Bytes
    // 00 41 give 0x0041 when big is true and 0x4100 when it is false.
    out[i] = big ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
  }
  return out;
}

// The units of n bytes in enc; nullopt when they are not valid in it or enc is not handled.
std::optional<std::u16string> decode(const unsigned char* p, size_t n, CFStringEncoding enc,
                                     bool external) {
  switch (enc) {
    case kCFStringEncodingASCII:
      return decode_ascii(p, n);
    case kCFStringEncodingUTF8:
      return decode_utf8_text(p, n);
    case kCFStringEncodingISOLatin1:
      return decode_latin1(p, n);
    case kCFStringEncodingMacRoman:
      return decode_mac_roman(p, n);
    case kCFStringEncodingNonLossyASCII:
      return decode_nonlossy_ascii(p, n);
    case kCFStringEncodingUTF16:
    case kCFStringEncodingUTF16BE:
    case kCFStringEncodingUTF16LE:
      return decode_utf16(p, n, enc, external);
    default:
      return std::nullopt;
  }
}

// ---- Encoding ----

struct EncodeResult {
  CFIndex units = 0;  // units converted
  CFIndex bytes = 0;  // bytes written (or needed when out is NULL)
};

// Where encoded bytes go: out (NULL: measure only), never past cap bytes.
struct ByteSink {
  uint8_t* out;
  CFIndex cap;
  EncodeResult r;
  // Appends k bytes when they fit; false (writing nothing) when they do not.
  bool put(const uint8_t* b, CFIndex k) {
    // The subtraction cannot overflow because r.bytes never exceeds cap, whereas r.bytes + k could
    // when cap is LONG_MAX in a measuring pass. Refusing the whole group keeps a multi-byte
    // character from being cut in half.
    if (cap - r.bytes < k) return false;
    if (out) std::memcpy(out + r.bytes, b, static_cast<size_t>(k));
    r.bytes += k;
    return true;
  }
};

// Writes units as they are, so lone surrogates pass through here although the UTF-8 encoder
// refuses them. No loss byte is needed since each unit has a form.
EncodeResult encode_utf16(const char16_t* u, size_t n, CFStringEncoding enc, bool external,
                          ByteSink& sink) {
  bool big =
      enc == kCFStringEncodingUTF16BE || (enc == kCFStringEncodingUTF16 && host_is_big_endian());
  // The mark is written only for external plain UTF-16, where a reader could not otherwise know
  // the order. It adds two bytes but no units, so an empty string encodes to 2 bytes with a unit
  // count of 0.
  if (external && enc == kCFStringEncodingUTF16) {
    const uint8_t bom[2] = {static_cast<uint8_t>(big ? 0xFE : 0xFF),
                            static_cast<uint8_t>(big ? 0xFF : 0xFE)};
    if (!sink.put(bom, 2)) return sink.r;
  }
  for (size_t i = 0; i < n; ++i) {
    uint8_t b[2] = {static_cast<uint8_t>(big ? u[i] >> 8 : u[i] & 0xFF),
                    static_cast<uint8_t>(big ? u[i] & 0xFF : u[i] >> 8)};
    if (!sink.put(b, 2)) return sink.r;
    ++sink.r.units;
  }
  return sink.r;
}

// One character of a byte encoding: unit is its first UTF-16 unit, cp the character (the unit
// itself for a lone surrogate). Writes its bytes to b (room for 12) and returns their count, or
// 0 when the encoding has no bytes for it.
using CharEncoder = CFIndex (*)(char16_t unit, char32_t cp, bool lone_surrogate, uint8_t* b);

CFIndex encode_char_ascii(char16_t, char32_t cp, bool, uint8_t* b) {
  if (cp >= 0x80) return 0;
  b[0] = static_cast<uint8_t>(cp);
  return 1;
}

CFIndex encode_char_latin1(char16_t, char32_t cp, bool, uint8_t* b) {
  if (cp >= 0x100) return 0;
  b[0] = static_cast<uint8_t>(cp);
  return 1;
}

CFIndex encode_char_mac_roman(char16_t, char32_t cp, bool, uint8_t* b) {
  // The range test has to come before the cast, which keeps only 16 bits: U+100C4 would otherwise
  // shrink to U+00C4 and be encoded as byte 0x80.
  int m = cp < 0x10000 ? mac_roman_reverse().lookup(static_cast<char16_t>(cp)) : -1;
  if (m < 0) return 0;
  b[0] = static_cast<uint8_t>(m);
  return 1;
}

CFIndex encode_char_utf8(char16_t, char32_t cp, bool lone_surrogate, uint8_t* b) {
  // A surrogate without its partner has no valid UTF-8 form, so returning 0 leaves the choice
  // between the loss byte and stopping to encode_bytes.
  if (lone_surrogate) return 0;
  std::string piece;
  qkplatform::utf::appendUtf8(cp, &piece);
  CFIndex k = 0;
  for (char byte : piece) b[k++] = static_cast<uint8_t>(byte);
  return k;
}

// Escapes are per unit: "\\" for a backslash, "\uXXXX" for a unit past ASCII.
CFIndex encode_unit_nonlossy_ascii(char16_t c, char32_t, bool, uint8_t* b) {
  CFIndex k = 0;
  if (c == '\\') {
    b[k++] = '\\';
    b[k++] = '\\';
  } else if (c < 0x80) {
    b[k++] = static_cast<uint8_t>(c);
  } else {
    static const char kHex[] = "0123456789abcdef";
    b[k++] = '\\';
    b[k++] = 'u';
    // Takes the four hex digits from the highest down by shifting 12, 8, 4 and 0 bits: 0x00E9
    // gives 0, 0, e, 9.
    for (int s = 12; s >= 0; s -= 4) b[k++] = static_cast<uint8_t>(kHex[(c >> s) & 0xF]);
  }
  return k;
}

// Encodes u[0..n) one character at a time with char_encoder. per_unit: the encoder takes one
// unit at a time and ASCII is not necessarily kept as it is (no fast path for ASCII runs). A
// character with no bytes becomes loss_byte, or ends the conversion while loss_byte is 0.
EncodeResult encode_bytes(const char16_t* u, size_t n, CharEncoder char_encoder, bool per_unit,
                          uint8_t loss_byte, ByteSink& sink) {
  // A reference into the sink, so the unit count kept here and the byte count kept by put() end up
  // in the same result on each return path.
  EncodeResult& r = sink.r;
  size_t i = 0;
  while (i < n) {
    // ASCII run for the byte encodings that keep ASCII as it is: one store per unit.
    if (!per_unit) {
      size_t run = i;
      // The run is limited to the space left, since this path writes directly and bypasses the
      // check in put(). With no space left the run is empty, and the slow path below then fails in
      // put() and returns.
      CFIndex room = sink.cap - r.bytes;
      while (run < n && u[run] < 0x80 && static_cast<CFIndex>(run - i) < room) ++run;
      if (run > i) {
        if (sink.out)
          for (size_t k = i; k < run; ++k) sink.out[r.bytes + (k - i)] = static_cast<uint8_t>(u[k]);
        r.bytes += static_cast<CFIndex>(run - i);
        r.units += static_cast<CFIndex>(run - i);
        i = run;
        if (i >= n) break;
      }
    }
    char16_t c = u[i];
    // Whole character: one unit, or a valid surrogate pair.
    char32_t cp;
    // Reading a surrogate pair as one character makes the loss byte replace it once: U+1F600
    // converted to ASCII with '?' yields one byte and advances two units.
    size_t width = qkplatform::utf::readUtf16(u + i, n - i, &cp);
    bool lone_surrogate = cp == qkplatform::utf::kIllFormed;
    if (lone_surrogate) cp = c;
    // The escape encoder only looks at the unit c, so each half of a pair must be visited by
    // itself; advancing by two would lose the second half.
    if (per_unit) width = 1;
    uint8_t b[12];
    CFIndex k = char_encoder(c, cp, lone_surrogate, b);
    if (k == 0) {
      // Stops with the counts of what was converted so far. Callers notice the failure by
      // comparing r.units with the length they passed in.
      if (loss_byte == 0) return r;
      b[0] = loss_byte;
      k = 1;
    }
    if (!sink.put(b, k)) return r;
    // Units are counted only after put() succeeds, so units and bytes always describe the same
    // converted prefix.
    r.units += static_cast<CFIndex>(width);
    i += width;
  }
  return r;
}

// Converts u[0..n) into out (NULL: measure only), stopping before a character that does not
// fit in max_bytes or that does not convert while loss_byte is 0.
EncodeResult encode(const char16_t* u, size_t n, CFStringEncoding enc, uint8_t loss_byte,
                    bool external, uint8_t* out, CFIndex max_bytes) {
  // A NULL out switches to measuring: the given limit is ignored and the capacity becomes
  // LONG_MAX. Measuring and writing share one path, so a measured size fits the later write
  // exactly if the string, encoding and options are the same.
  ByteSink sink{out, out ? max_bytes : LONG_MAX, {}};
  switch (enc) {
    case kCFStringEncodingUTF16:
    case kCFStringEncodingUTF16BE:
    case kCFStringEncodingUTF16LE:
      return encode_utf16(u, n, enc, external, sink);
    case kCFStringEncodingASCII:
      return encode_bytes(u, n, encode_char_ascii, false, loss_byte, sink);
    case kCFStringEncodingISOLatin1:
      return encode_bytes(u, n, encode_char_latin1, false, loss_byte, sink);
    case kCFStringEncodingMacRoman:
      return encode_bytes(u, n, encode_char_mac_roman, false, loss_byte, sink);
    case kCFStringEncodingUTF8:
      return encode_bytes(u, n, encode_char_utf8, false, loss_byte, sink);
    case kCFStringEncodingNonLossyASCII:
      return encode_bytes(u, n, encode_unit_nonlossy_ascii, true, loss_byte, sink);
    default:
      // An encoding not handled here reports 0 units and 0 bytes. For a non-empty string that
      // looks like a failed conversion to the callers.
      return sink.r;
  }
}

bool is_space(char16_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x00A0 ||
         c == 0x2028 || c == 0x2029 || c == 0x3000 || (c >= 0x2000 && c <= 0x200B);
}

// Simple one-to-one lowercasing for ASCII and Latin-1 letters, where the two cases lie 32 apart.
// U+00D7, the multiplication sign, sits among the capitals but is no letter and must stay. Letters
// outside these ranges, such as Greek or Cyrillic, are returned unchanged and so still compare by
// case.
char16_t fold(char16_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char16_t>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  return c;
}

bool is_digit(char16_t c) { return c >= '0' && c <= '9'; }

// Orders by UTF-16 unit value, not by language rules. Folding is to lowercase, which affects order
// as well as equality: 'A' (0x41) sorts before '_' (0x5F) normally, but after it when case is
// ignored, as 'a' is 0x61.
CFComparisonResult compare_units(const char16_t* a, size_t na, const char16_t* b, size_t nb,
                                 CFStringCompareFlags flags) {
  bool ci = (flags & kCFCompareCaseInsensitive) != 0;
  bool num = (flags & kCFCompareNumerically) != 0;
  size_t i = 0, j = 0;
  while (i < na && j < nb) {
    // Digit runs are compared only where both sides have one at the same moment. The two positions
    // can then move by different amounts, which is why i and j are separate.
    if (num && is_digit(a[i]) && is_digit(b[j])) {
      // Compare the runs of digits by value: skip leading zeros, then length, then digits.
      size_t si = i, sj = j;
      while (si < na && a[si] == '0') ++si;
      while (sj < nb && b[sj] == '0') ++sj;
      size_t ei = si, ej = sj;
      while (ei < na && is_digit(a[ei])) ++ei;
      while (ej < nb && is_digit(b[ej])) ++ej;
      // Without leading zeros the longer run is the larger number: "a10" against "a9" has 2 digits
      // against 1 and sorts after it. No number is ever built, so runs of any length cannot
      // overflow.
      if (ei - si != ej - sj) return ei - si < ej - sj ? kCFCompareLessThan : kCFCompareGreaterThan;
      for (size_t k = 0; k < ei - si; ++k) {
        if (a[si + k] != b[sj + k])
          return a[si + k] < b[sj + k] ? kCFCompareLessThan : kCFCompareGreaterThan;
      }
      // Equal values continue after both runs, so "007" and "7" compare as equal under this flag
      // although equal() tells them apart. A run of only zeros has no digits left and matches any
      // other such run.
      i = ei;
      j = ej;
      continue;
    }
    char16_t x = ci ? fold(a[i]) : a[i];
    char16_t y = ci ? fold(b[j]) : b[j];
    if (x != y) return x < y ? kCFCompareLessThan : kCFCompareGreaterThan;
    ++i;
    ++j;
  }
  // One side ran out with no difference found, so the string with units left is the greater: "abc"
  // sorts after "ab".
  if (i < na) return kCFCompareGreaterThan;
  if (j < nb) return kCFCompareLessThan;
  return kCFCompareEqualTo;
}

bool units_match(const char16_t* a, const char16_t* b, size_t n, bool ci) {
  if (!ci) return std::memcmp(a, b, n * sizeof(char16_t)) == 0;
  for (size_t k = 0; k < n; ++k)
    if (fold(a[k]) != fold(b[k])) return false;
  return true;
}

// Finds needle inside hay[loc, loc+len). Returns the absolute index or -1.
CFIndex find_units(const std::u16string& hay, CFIndex loc, CFIndex len,
                   const std::u16string& needle, CFStringCompareFlags flags) {
  CFIndex m = static_cast<CFIndex>(needle.size());
  // An empty needle is never found. A needle longer than the range has to be refused here because
  // last would fall before first and the anchored branch would read outside the range.
  if (m == 0 || m > len) return -1;
  bool ci = (flags & kCFCompareCaseInsensitive) != 0;
  bool back = (flags & kCFCompareBackwards) != 0;
  bool anchored = (flags & kCFCompareAnchored) != 0;
  // last is the highest start at which the needle still ends inside the range: for loc 2, len 5
  // and a needle of 2, starts run from 2 to 5.
  CFIndex first = loc, last = loc + len - m;
  if (anchored) {
    // An anchored search tests a single position: the start of the range, or its end when
    // searching backwards.
    CFIndex at = back ? last : first;
    return units_match(hay.data() + at, needle.data(), static_cast<size_t>(m), ci) ? at : -1;
  }
  if (!back) {
    for (CFIndex at = first; at <= last; ++at)
      if (units_match(hay.data() + at, needle.data(), static_cast<size_t>(m), ci)) return at;
  } else {
    // The index must be signed: with first at 0 the loop ends when at reaches -1, which an
    // unsigned type could not represent.
    for (CFIndex at = last; at >= first; --at)
      if (units_match(hay.data() + at, needle.data(), static_cast<size_t>(m), ci)) return at;
  }
  return -1;
}

// ---- CFSTR table ----
struct ConstantTable {
  QKSharedMutex mutex;
  // Keys point at leaked copies.
  std::unordered_map<std::string_view, CFStringRef> map QK_GUARDED_BY(mutex);
};

ConstantTable& constants() {
  static ConstantTable* table = new ConstantTable;  // never destroyed: constants outlive exit
  return *table;
}

// Returns the one shared string for a given text, so equal constants are the same pointer. It is
// created on first use and kept for good. NULL is treated as empty text, and the text ends at its
// first NUL.
CFStringRef make_constant(const char* text) {
  if (text == nullptr) text = "";
  std::string_view key(text);
  ConstantTable& t = constants();
  {
    // Most calls find an existing entry, and the shared lock lets them run side by side.
    QKReaderLock lock(t.mutex);
    auto it = t.map.find(key);
    if (it != t.map.end()) return it->second;
  }
  QKWriterLock lock(t.mutex);
  // The second lookup is needed because another thread may have added the same text between the
  // release of the reader lock and this one. Skipping it would create a second string for one
  // constant.
  auto it = t.map.find(key);
  if (it != t.map.end()) return it->second;
  auto bytes = reinterpret_cast<const unsigned char*>(text);
  std::optional<std::u16string> u = decode(bytes, key.size(), kCFStringEncodingUTF8, false);
  // Bytes that are not valid UTF-8 are read as Mac Roman, which accepts any bytes. That guarantees
  // u holds a value for the dereference below.
  if (!u) u = decode(bytes, key.size(), kCFStringEncodingMacRoman, false);
  String* s = new String(std::move(*u), false);
  // Constants are handed out without a retain for each caller, so the object must outlast
  // unbalanced releases. It is marked before the reference enters the table, where other threads
  // can reach it.
  s->makeImmortal();
  // The map key is only a view, and the caller's buffer may change or go away later. The key
  // therefore has to point at a copy that is never freed.
  char* copy = new char[key.size() + 1];
  std::memcpy(copy, text, key.size() + 1);
  CFStringRef ref = qkcf::toRef<CFStringRef>(s);
  t.map.emplace(std::string_view(copy, key.size()), ref);
  return ref;
}

// A fixed "C" locale, created once and kept, so number parsing expects '.' as the decimal point
// whatever locale the process has set.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

// The description of a string is its own text. An immutable string returns itself with an extra
// retain; a mutable one must be copied, so that later edits do not change the description. Either
// way the caller owns one reference.
CFStringRef __CFString::copyDescription() const {
  if (!is_mutable) {
    retain();
    return qkcf::toRef<CFStringRef>(this);
  }
  return make(std::u16string(units));
}

namespace qkcf {

// Returns nullptr for malformed UTF-8. It calls decode_utf8 directly, so unlike the public
// creation functions it does not strip a leading byte order mark.
CFStringRef createString(std::string_view text) {
  std::u16string u;
  if (!decode_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), u))
    return nullptr;
  return make(std::move(u));
}

CFStringRef createString(std::u16string&& units) { return make(std::move(units)); }

CFMutableStringRef createMutableString(std::u16string&& units) {
  return make_mutable(std::move(units));
}

std::string utf8(CFStringRef string) {
  const std::u16string& u = str_arg(string, "utf8")->units;
  std::string out;
  // Ill-formed units are replaced instead of refused, so this conversion always yields text,
  // whereas encoding to UTF-8 through encode() stops at them unless a loss byte is given.
  qkplatform::utf::utf16ToUtf8(u.data(), u.size(), &out, qkplatform::utf::Malformed::kReplace);
  return out;
}

// Returns a reference into the object without copying. It is valid only while the string is alive,
// and a mutable string's contents can change beneath it.
const std::u16string& units(CFStringRef string) { return str_arg(string, "units")->units; }

CFStringRef constantString(const char* text) { return make_constant(text); }

}  // namespace qkcf

extern "C" {

CFStringRef __CFStringMakeConstantString(const char* cStr) { return make_constant(cStr); }

CFTypeID CFStringGetTypeID(void) { return qkcf::kStringTypeID; }

// ---- Creating ----

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  if (cStr == nullptr) qkcf::fatal("CFStringCreateWithCString", "NULL C string");
  std::optional<std::u16string> u =
      decode(reinterpret_cast<const unsigned char*>(cStr), std::strlen(cStr), encoding, false);
  if (!u) return nullptr;
  return make(std::move(*u));
}

CFStringRef CFStringCreateWithCStringNoCopy(CFAllocatorRef alloc, const char* cStr,
                                            CFStringEncoding encoding,
                                            CFAllocatorRef contentsDeallocator) {
  CFStringRef s = CFStringCreateWithCString(alloc, cStr, encoding);
  // Despite the name the text has been decoded into the string's own storage by now, so the buffer
  // is no longer needed. It is released with free(), also when decoding failed and s is NULL.
  // Passing kCFAllocatorNull leaves the buffer with the caller.
  if (contentsDeallocator != kCFAllocatorNull) std::free(const_cast<char*>(cStr));
  return s;
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation) {
  if (numBytes < 0 || (bytes == nullptr && numBytes > 0))
    qkcf::fatal("CFStringCreateWithBytes", "bad buffer (%p, %ld)", static_cast<const void*>(bytes),
                numBytes);
  std::optional<std::u16string> u =
      decode(bytes, static_cast<size_t>(numBytes), encoding, isExternalRepresentation != 0);
  if (!u) return nullptr;
  return make(std::move(*u));
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars) {
  if (numChars < 0 || (chars == nullptr && numChars > 0))
    qkcf::fatal("CFStringCreateWithCharacters", "bad buffer (%p, %ld)",
                static_cast<const void*>(chars), numChars);
  std::u16string u(reinterpret_cast<const char16_t*>(chars), static_cast<size_t>(numChars));
  return make(std::move(u));
}

CFStringRef CFStringCreateWithCharactersNoCopy(CFAllocatorRef alloc, const UniChar* chars,
                                               CFIndex numChars,
                                               CFAllocatorRef contentsDeallocator) {
  CFStringRef s = CFStringCreateWithCharacters(alloc, chars, numChars);
  if (contentsDeallocator != kCFAllocatorNull) std::free(const_cast<UniChar*>(chars));
  return s;
}

CFStringRef CFStringCreateWithSubstring(CFAllocatorRef, CFStringRef str, CFRange range) {
  const String* s = str_arg(str, "CFStringCreateWithSubstring");
  check_range(s, range, "CFStringCreateWithSubstring");
  // Asking for all of an immutable string just retains it. A mutable source always gets a copy,
  // since the result must not follow later edits.
  if (!s->is_mutable && range.location == 0 &&
      range.length == static_cast<CFIndex>(s->units.size())) {
    s->retain();
    return str;
  }
  return make(
      s->units.substr(static_cast<size_t>(range.location), static_cast<size_t>(range.length)));
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef theString) {
  const String* s = str_arg(theString, "CFStringCreateCopy");
  if (!s->is_mutable) {
    s->retain();
    return theString;
  }
  return make(std::u16string(s->units));
}

CFMutableStringRef CFStringCreateMutable(CFAllocatorRef, CFIndex) {
  return make_mutable(std::u16string());
}

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex, CFStringRef theString) {
  const String* s = str_arg(theString, "CFStringCreateMutableCopy");
  return make_mutable(std::u16string(s->units));
}

CFStringRef CFStringCreateWithFileSystemRepresentation(CFAllocatorRef alloc, const char* buffer) {
  return CFStringCreateWithCString(alloc, buffer, kCFStringEncodingUTF8);
}

CFDataRef CFStringCreateExternalRepresentation(CFAllocatorRef, CFStringRef theString,
                                               CFStringEncoding encoding, UInt8 lossByte) {
  const String* s = str_arg(theString, "CFStringCreateExternalRepresentation");
  // First pass with no buffer: it finds the exact size and shows whether the whole string
  // converts. A character that cannot be converted while lossByte is 0 leaves the unit count
  // short, and the result is NULL, not truncated data.
  EncodeResult need =
      encode(s->units.data(), s->units.size(), encoding, lossByte, true, nullptr, 0);
  if (need.units != static_cast<CFIndex>(s->units.size())) return nullptr;
  if (need.bytes == 0 && !s->units.empty()) return nullptr;  // unsupported encoding
  CFMutableDataRef data = CFDataCreateMutable(nullptr, 0);
  CFDataSetLength(data, need.bytes);
  // The second pass repeats the same arguments, including the external flag, so it writes exactly
  // the bytes counted before, byte order mark included.
  encode(s->units.data(), s->units.size(), encoding, lossByte, true, CFDataGetMutableBytePtr(data),
         need.bytes);
  // The buffer had to be mutable to be filled; callers get an immutable copy and the working
  // object is released.
  CFDataRef copy = CFDataCreateCopy(nullptr, data);
  CFRelease(data);
  return copy;
}

CFStringRef CFStringCreateFromExternalRepresentation(CFAllocatorRef alloc, CFDataRef data,
                                                     CFStringEncoding encoding) {
  return CFStringCreateWithBytes(alloc, CFDataGetBytePtr(data), CFDataGetLength(data), encoding,
                                 TRUE);
}

// ---- Reading ----

CFIndex CFStringGetLength(CFStringRef theString) {
  return static_cast<CFIndex>(str_arg(theString, "CFStringGetLength")->units.size());
}

UniChar CFStringGetCharacterAtIndex(CFStringRef theString, CFIndex idx) {
  const String* s = str_arg(theString, "CFStringGetCharacterAtIndex");
  if (idx < 0 || idx >= static_cast<CFIndex>(s->units.size()))
    qkcf::fatal("CFStringGetCharacterAtIndex", "index %ld out of bounds (length %zu)", idx,
                s->units.size());
  return s->units[static_cast<size_t>(idx)];
}

void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar* buffer) {
  const String* s = str_arg(theString, "CFStringGetCharacters");
  check_range(s, range, "CFStringGetCharacters");
  if (range.length > 0)
    std::memcpy(buffer, s->units.data() + range.location,
                static_cast<size_t>(range.length) * sizeof(UniChar));
}

// Gives direct access to the stored units with no copy and no terminator promised to the caller.
// For a mutable string the pointer can become invalid as soon as the string is changed.
const UniChar* CFStringGetCharactersPtr(CFStringRef theString) {
  return reinterpret_cast<const UniChar*>(
      str_arg(theString, "CFStringGetCharactersPtr")->units.data());
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  const String* s = str_arg(theString, "CFStringGetCString");
  if (buffer == nullptr || bufferSize <= 0) return FALSE;
  // One byte is held back for the terminator. "abc" therefore needs a bufferSize of 4; with 3 only
  // two units convert and the call fails.
  EncodeResult r = encode(s->units.data(), s->units.size(), encoding, 0, false,
                          reinterpret_cast<uint8_t*>(buffer), bufferSize - 1);
  // Success requires the whole string. On failure the buffer may already hold a converted prefix,
  // so its first byte is cleared to leave an empty C string instead of a cut one.
  if (r.units != static_cast<CFIndex>(s->units.size()) || (r.bytes == 0 && !s->units.empty())) {
    buffer[0] = '\0';
    return FALSE;
  }
  buffer[r.bytes] = '\0';
  return TRUE;
}

const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding) {
  const String* s = str_arg(theString, "CFStringGetCStringPtr");
  // The stored C string is made once and never refreshed, which would be wrong for text that can
  // change. Callers must expect NULL and fall back to CFStringGetCString.
  if (s->is_mutable) return nullptr;
  // These four encodings have the same bytes for ASCII, so one stored copy serves them all and the
  // table needs no encoding in its key.
  if (encoding != kCFStringEncodingASCII && encoding != kCFStringEncodingUTF8 &&
      encoding != kCFStringEncodingMacRoman && encoding != kCFStringEncodingISOLatin1)
    return nullptr;
  // A zero unit is refused too, because it would end the C string early and hide the rest of the
  // text.
  for (char16_t u : s->units)
    if (u == 0 || u >= 0x80) return nullptr;
  CStrings& t = cStrings();
  QKMutexLock lock(t.mutex);
  // The operator inserts a null entry when the string has none, and c refers to that slot, so the
  // assignment below fills the table. The lock is held throughout, so two threads asking at once
  // receive the same pointer.
  char*& c = t.map[s];
  if (c == nullptr) {
    c = new char[s->units.size() + 1];
    for (size_t i = 0; i < s->units.size(); ++i) c[i] = static_cast<char>(s->units[i]);
    c[s->units.size()] = '\0';
    // Tells the destructor that there is an entry to remove. Without it the array would leak and
    // the stale entry would stay under this address.
    s->has_cstr.store(true, std::memory_order_release);
  }
  // The array belongs to the table and lives as long as the string, so the caller must not free it
  // or use it after the last release.
  return c;
}

CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding,
                         UInt8 lossByte, Boolean isExternalRepresentation, UInt8* buffer,
                         CFIndex maxBufLen, CFIndex* usedBufLen) {
  const String* s = str_arg(theString, "CFStringGetBytes");
  check_range(s, range, "CFStringGetBytes");
  // With a NULL buffer this only measures and maxBufLen has no effect. The return value counts
  // units, not bytes, so a caller with a small buffer can continue at range.location plus the
  // result: "héé" in UTF-8 with 4 bytes of room converts 2 units into 3 bytes.
  EncodeResult r =
      encode(s->units.data() + range.location, static_cast<size_t>(range.length), encoding,
             lossByte, isExternalRepresentation != 0, buffer, maxBufLen < 0 ? 0 : maxBufLen);
  if (usedBufLen) *usedBufLen = r.bytes;
  return r.units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  switch (encoding) {
    case kCFStringEncodingASCII:
    case kCFStringEncodingISOLatin1:
    case kCFStringEncodingMacRoman:
      return length;
    case kCFStringEncodingUTF8:
      // Three bytes per unit is the worst case: a single unit needs at most 3, and a surrogate
      // pair needs 4 for two units.
      return length * 3;
    case kCFStringEncodingUTF16:
    case kCFStringEncodingUTF16BE:
    case kCFStringEncodingUTF16LE:
      return length * 2;
    case kCFStringEncodingNonLossyASCII:
      return length * 6;
    default:
      return kCFNotFound;
  }
}

Boolean CFStringGetFileSystemRepresentation(CFStringRef string, char* buffer, CFIndex maxBufLen) {
  return CFStringGetCString(string, buffer, maxBufLen, kCFStringEncodingUTF8);
}

CFIndex CFStringGetMaximumSizeOfFileSystemRepresentation(CFStringRef string) {
  // Three UTF-8 bytes per unit at most, plus one for the terminator that CFStringGetCString
  // writes.
  return CFStringGetLength(string) * 3 + 1;
}

// ---- Mutating ----

void CFStringAppend(CFMutableStringRef theString, CFStringRef appendedString) {
  String* m = mutable_arg(theString, "CFStringAppend");
  const String* a = str_arg(appendedString, "CFStringAppend");
  // When a string is appended to itself, the source is copied first so that it does not change
  // while it is being read.
  if (a == m) {
    std::u16string copy = a->units;
    m->units += copy;
  } else {
    m->units += a->units;
  }
}

void CFStringAppendCString(CFMutableStringRef theString, const char* cStr,
                           CFStringEncoding encoding) {
  String* m = mutable_arg(theString, "CFStringAppendCString");
  if (cStr == nullptr) qkcf::fatal("CFStringAppendCString", "NULL C string");
  std::optional<std::u16string> u =
      decode(reinterpret_cast<const unsigned char*>(cStr), std::strlen(cStr), encoding, false);
  // Text that does not decode in the given encoding leaves the string unchanged, and the caller
  // gets no sign of it.
  if (u) m->units += *u;
}

void CFStringAppendCharacters(CFMutableStringRef theString, const UniChar* chars,
                              CFIndex numChars) {
  String* m = mutable_arg(theString, "CFStringAppendCharacters");
  if (numChars < 0 || (chars == nullptr && numChars > 0))
    qkcf::fatal("CFStringAppendCharacters", "bad buffer (%p, %ld)", static_cast<const void*>(chars),
                numChars);
  m->units.append(reinterpret_cast<const char16_t*>(chars), static_cast<size_t>(numChars));
}

void CFStringInsert(CFMutableStringRef str, CFIndex idx, CFStringRef insertedStr) {
  String* m = mutable_arg(str, "CFStringInsert");
  const String* a = str_arg(insertedStr, "CFStringInsert");
  if (idx < 0 || idx > static_cast<CFIndex>(m->units.size()))
    qkcf::fatal("CFStringInsert", "index %ld out of bounds (length %zu)", idx, m->units.size());
  // The copy makes inserting a string into itself work on the text as it was before the call.
  std::u16string copy = a->units;
  m->units.insert(static_cast<size_t>(idx), copy);
}

void CFStringDelete(CFMutableStringRef theString, CFRange range) {
  String* m = mutable_arg(theString, "CFStringDelete");
  check_range(m, range, "CFStringDelete");
  m->units.erase(static_cast<size_t>(range.location), static_cast<size_t>(range.length));
}

void CFStringReplace(CFMutableStringRef theString, CFRange range, CFStringRef replacement) {
  String* m = mutable_arg(theString, "CFStringReplace");
  const String* r = str_arg(replacement, "CFStringReplace");
  check_range(m, range, "CFStringReplace");
  // Copied because the replacement may be the string being edited: replacing {0, 1} of "abc" with
  // itself gives "abcbc".
  std::u16string copy = r->units;
  m->units.replace(static_cast<size_t>(range.location), static_cast<size_t>(range.length), copy);
}

void CFStringReplaceAll(CFMutableStringRef theString, CFStringRef replacement) {
  String* m = mutable_arg(theString, "CFStringReplaceAll");
  const String* r = str_arg(replacement, "CFStringReplaceAll");
  if (r != m) m->units = r->units;
}

// ---- Comparing and searching ----

CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2,
                                   CFStringCompareFlags compareOptions) {
  const String* a = str_arg(theString1, "CFStringCompare");
  const String* b = str_arg(theString2, "CFStringCompare");
  return compare_units(a->units.data(), a->units.size(), b->units.data(), b->units.size(),
                       compareOptions);
}

CFComparisonResult CFStringCompareWithOptions(CFStringRef theString1, CFStringRef theString2,
                                              CFRange rangeToCompare,
                                              CFStringCompareFlags compareOptions) {
  const String* a = str_arg(theString1, "CFStringCompareWithOptions");
  const String* b = str_arg(theString2, "CFStringCompareWithOptions");
  // The range applies to the first string only; the second is always compared whole. Comparing {0,
  // 2} of "abcd" with "ab" gives equal, and with "abc" gives less than.
  check_range(a, rangeToCompare, "CFStringCompareWithOptions");
  return compare_units(a->units.data() + rangeToCompare.location,
                       static_cast<size_t>(rangeToCompare.length), b->units.data(), b->units.size(),
                       compareOptions);
}

Boolean CFStringFindWithOptions(CFStringRef theString, CFStringRef stringToFind,
                                CFRange rangeToSearch, CFStringCompareFlags searchOptions,
                                CFRange* result) {
  const String* s = str_arg(theString, "CFStringFindWithOptions");
  const String* f = str_arg(stringToFind, "CFStringFindWithOptions");
  check_range(s, rangeToSearch, "CFStringFindWithOptions");
  CFIndex at =
      find_units(s->units, rangeToSearch.location, rangeToSearch.length, f->units, searchOptions);
  if (at < 0) return FALSE;
  // The match always has the length of the needle, since folding maps one unit to one unit. When
  // nothing is found, result is left untouched.
  if (result) *result = CFRangeMake(at, static_cast<CFIndex>(f->units.size()));
  return TRUE;
}

CFRange CFStringFind(CFStringRef theString, CFStringRef stringToFind,
                     CFStringCompareFlags compareOptions) {
  CFRange r = CFRangeMake(kCFNotFound, 0);
  CFIndex len = CFStringGetLength(theString);
  if (!CFStringFindWithOptions(theString, stringToFind, CFRangeMake(0, len), compareOptions, &r))
    return CFRangeMake(kCFNotFound, 0);
  return r;
}

Boolean CFStringHasPrefix(CFStringRef theString, CFStringRef prefix) {
  const String* s = str_arg(theString, "CFStringHasPrefix");
  const String* p = str_arg(prefix, "CFStringHasPrefix");
  // An empty prefix counts as no match, in line with find_units, which never finds an empty
  // needle. CFStringHasSuffix does the same.
  if (p->units.empty() || p->units.size() > s->units.size()) return FALSE;
  return s->units.compare(0, p->units.size(), p->units) == 0;
}

Boolean CFStringHasSuffix(CFStringRef theString, CFStringRef suffix) {
  const String* s = str_arg(theString, "CFStringHasSuffix");
  const String* p = str_arg(suffix, "CFStringHasSuffix");
  if (p->units.empty() || p->units.size() > s->units.size()) return FALSE;
  // The size check above has to come first, as this subtraction of unsigned sizes would wrap for a
  // suffix longer than the string.
  return s->units.compare(s->units.size() - p->units.size(), p->units.size(), p->units) == 0;
}

// ---- Numeric values ----

SInt32 CFStringGetIntValue(CFStringRef str) {
  const std::u16string& u = str_arg(str, "CFStringGetIntValue")->units;
  size_t i = 0;
  while (i < u.size() && is_space(u[i])) ++i;
  bool neg = false;
  if (i < u.size() && (u[i] == '+' || u[i] == '-')) neg = u[i++] == '-';
  int64_t v = 0;
  // The limit is a magnitude, since the sign is applied only at the end. The negative side reaches
  // one further, 2147483648, which fits because the sum is kept in 64 bits.
  const int64_t limit = neg ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  bool saturated = false;
  for (; i < u.size() && is_digit(u[i]); ++i) {
    if (saturated) continue;
    v = v * 10 + (u[i] - '0');
    // Clamps as soon as the limit is reached, so v stays below it before each multiplication and
    // cannot overflow. "99999999999" becomes 2147483647 and later digits are skipped.
    if (v >= limit) {
      v = limit;
      saturated = true;
    }
  }
  return static_cast<SInt32>(neg ? -v : v);
}

double CFStringGetDoubleValue(CFStringRef str) {
  const std::u16string& u = str_arg(str, "CFStringGetDoubleValue")->units;
  size_t i = 0;
  while (i < u.size() && is_space(u[i])) ++i;
  // Only the decimal form is taken: [sign] digits [. digits] [e [sign] digits]. strtod alone
  // would also read "0x10" as 16 and "nan" or "inf" as those values.
  std::string ascii;
  // Copies a run of digits to ascii, advances i past it and returns how many there were. The
  // counts decide whether a mantissa or exponent exists at all.
  auto take_digits = [&] {
    size_t start = i;
    for (; i < u.size() && is_digit(u[i]); ++i) ascii.push_back(static_cast<char>(u[i]));
    return i - start;
  };
  if (i < u.size() && (u[i] == '+' || u[i] == '-')) ascii.push_back(static_cast<char>(u[i++]));
  size_t mantissa = take_digits();
  if (i < u.size() && u[i] == '.') {
    ascii.push_back('.');
    ++i;
    mantissa += take_digits();
  }
  // At least one digit is needed on either side of the point: ".5" and "5." are accepted, while
  // "." or "-" alone gives 0.
  if (mantissa == 0) return 0.0;
  if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
    // Remembers the state before the exponent because it is copied before it is known to be valid.
    // "1e+" is cut back to "1" when no digit follows.
    size_t mark = i, keep = ascii.size();
    ascii.push_back('e');
    ++i;
    if (i < u.size() && (u[i] == '+' || u[i] == '-')) ascii.push_back(static_cast<char>(u[i++]));
    if (take_digits() == 0) {  // "1e" or "1e+": the exponent is not part of the number
      i = mark;
      ascii.resize(keep);
    }
  }
  return strtod_l(ascii.c_str(), nullptr, c_locale());
}

// ---- Splitting and joining ----

CFArrayRef CFStringCreateArrayBySeparatingStrings(CFAllocatorRef, CFStringRef theString,
                                                  CFStringRef separatorString) {
  const String* s = str_arg(theString, "CFStringCreateArrayBySeparatingStrings");
  const String* sep = str_arg(separatorString, "CFStringCreateArrayBySeparatingStrings");
  CFMutableArrayRef pieces = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  const std::u16string& u = s->units;
  const std::u16string& p = sep->units;
  size_t start = 0;
  // std::u16string::find reports an empty pattern at each position without moving on, so an empty
  // separator would loop forever. It is skipped, and the result is one piece with the whole
  // string.
  if (!p.empty()) {
    // Each search starts after the previous separator, so matches do not overlap. Adjacent
    // separators give empty pieces: "a,,b" splits into "a", "" and "b".
    for (size_t at = u.find(p); at != std::u16string::npos; at = u.find(p, start)) {
      CFStringRef piece = make(u.substr(start, at - start));
      CFArrayAppendValue(pieces, piece);
      // The array's callbacks retain the appended piece, so the reference from make() is dropped
      // here to leave the array as its only owner.
      CFRelease(piece);
      start = at + p.size();
    }
  }
  // Whatever follows the last separator is always added, even when empty, so the array has one
  // more piece than there are separators: "a," gives "a" and "", and an empty string gives one
  // empty piece.
  CFStringRef last = make(u.substr(start));
  CFArrayAppendValue(pieces, last);
  CFRelease(last);
  CFArrayRef result = CFArrayCreateCopy(nullptr, pieces);
  CFRelease(pieces);
  return result;
}

// The reverse of splitting: the separator goes between elements, not before the first or after the
// last. An empty array gives an empty string, and each element passes through str_arg because it
// must be a string.
CFStringRef CFStringCreateByCombiningStrings(CFAllocatorRef, CFArrayRef theArray,
                                             CFStringRef separatorString) {
  const String* sep = str_arg(separatorString, "CFStringCreateByCombiningStrings");
  std::u16string out;
  CFIndex n = CFArrayGetCount(theArray);
  for (CFIndex i = 0; i < n; ++i) {
    if (i > 0) out += sep->units;
    out += str_arg(CFArrayGetValueAtIndex(theArray, i), "CFStringCreateByCombiningStrings")->units;
  }
  return make(std::move(out));
}

}  // extern "C"

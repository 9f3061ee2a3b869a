// CFNumber.cpp: numbers and booleans.
//
// A number keeps the type it was created with and its value in one of two forms: a 64-bit
// signed integer (every integer type) or a double (Float32 values widen exactly). An unsigned
// 64-bit value above the signed range keeps its bits in the integer and is marked big. Conversions
// on read follow C casts, made defined for out-of-range floating-point values (they saturate),
// and report whether the stored value survived unchanged. Comparison between an integer and a
// double is exact, so equality and hash agree across types. Numbers and booleans are
// immutable; the two booleans are constants.

#include <qkcore/platform/CFNumber.h>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/objects/cf_object.h"

namespace {

enum class Kind : uint8_t { kInt, kFloat };

struct TypeInfo {
  Kind kind;
  int8_t bytes;  // storage size of the C type
};

// Index by CFNumberType; 0 is unused.
bool type_info(CFNumberType t, TypeInfo* out) {
  switch (t) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      *out = {Kind::kInt, 1};
      return true;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      *out = {Kind::kInt, 2};
      return true;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      *out = {Kind::kInt, 4};
      return true;
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType:
    case kQKPlatformNumberUInt64Type:
      *out = {Kind::kInt, 8};
      return true;
    case kCFNumberLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
      *out = {Kind::kInt, static_cast<int8_t>(sizeof(long))};
      return true;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      *out = {Kind::kFloat, 4};
      return true;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
      *out = {Kind::kFloat, 8};
      return true;
    default:
      return false;
  }
}

constexpr double kTwo63 = 9223372036854775808.0;  // 2^63

// Compares integer i with double d exactly. NaN sorts below everything.
int compare_int_double(int64_t i, double d) {
  if (std::isnan(d)) return 1;
  if (d >= kTwo63) return -1;
  if (d < -kTwo63) return 1;
  double fl = std::floor(d);
  int64_t f = static_cast<int64_t>(fl);  // in range: -2^63 <= fl < 2^63
  if (i < f) return -1;
  if (i > f) return 1;
  return d > fl ? -1 : 0;
}

constexpr double kTwo64 = 18446744073709551616.0;  // 2^64

// Compares an unsigned value u >= 2^63 with double d exactly. NaN sorts below everything.
int compare_big_double(uint64_t u, double d) {
  if (std::isnan(d) || d < kTwo63) return 1;
  if (d >= kTwo64) return -1;
  double fl = std::floor(d);
  uint64_t f = static_cast<uint64_t>(fl);  // in range: 2^63 <= fl < 2^64
  if (u < f) return -1;
  if (u > f) return 1;
  return d > fl ? -1 : 0;
}

int compare_doubles(double a, double b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na && nb ? 0 : (na ? -1 : 1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

CFHashCode hash_int(int64_t v) {
  uint64_t x = static_cast<uint64_t>(v);
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  return static_cast<CFHashCode>(x);
}

// The integer value of a double within int64 range and without fraction.
bool double_as_int(double d, int64_t* out) {
  if (!(d >= -kTwo63 && d < kTwo63)) return false;
  if (std::floor(d) != d) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

// Shortest text that reads back as the same value (of the float for a 32-bit number): the
// form std::to_chars gives, the one the property-list writer uses too ("0.1", "2", "5e-324").
std::string format_double(double d, bool single) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
  char buf[64];
  std::to_chars_result r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d))
                                  : std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

}  // namespace

struct __CFNumber final : public qkcf::Object {
  static CFTypeID staticTypeID() { return qkcf::kNumberTypeID; }
  __CFNumber(CFNumberType t, TypeInfo info)
      : Object(qkcf::kNumberTypeID), type(static_cast<int8_t>(t)), info(info) {}

  uint64_t unsignedValue() const { return static_cast<uint64_t>(i); }

  int compare(const __CFNumber& o) const {
    if (big || o.big) {
      if (big && o.big) {
        uint64_t a = unsignedValue(), b = o.unsignedValue();
        return a < b ? -1 : (a > b ? 1 : 0);
      }
      if (big) return o.info.kind == Kind::kInt ? 1 : compare_big_double(unsignedValue(), o.d);
      return info.kind == Kind::kInt ? -1 : -compare_big_double(o.unsignedValue(), d);
    }
    if (info.kind == Kind::kInt && o.info.kind == Kind::kInt)
      return i < o.i ? -1 : (i > o.i ? 1 : 0);
    if (info.kind == Kind::kFloat && o.info.kind == Kind::kFloat) return compare_doubles(d, o.d);
    if (info.kind == Kind::kInt) return compare_int_double(i, o.d);
    return -compare_int_double(o.i, d);
  }
  bool equal(const Object& other) const override {
    return compare(static_cast<const __CFNumber&>(other)) == 0;
  }
  CFHashCode hash() const override {
    if (info.kind == Kind::kInt) return hash_int(i);
    int64_t as_int;
    if (double_as_int(d, &as_int)) return hash_int(as_int);
    // An integral double of the big unsigned range hashes as the equal big integer does.
    if (d >= kTwo63 && d < kTwo64 && std::floor(d) == d)
      return hash_int(static_cast<int64_t>(static_cast<uint64_t>(d)));
    if (std::isnan(d)) return 0x6e616eUL;
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return hash_int(static_cast<int64_t>(bits));
  }
  CFStringRef copyDescription() const override {
    if (info.kind == Kind::kInt) {
      char buf[32];
      if (big)
        std::snprintf(buf, sizeof buf, "%" PRIu64, unsignedValue());
      else
        std::snprintf(buf, sizeof buf, "%" PRId64, i);
      return qkcf::createString(buf);
    }
    return qkcf::createString(format_double(d, info.bytes == 4));
  }

  // Packed into 16 bytes after the header: a tree of a million numbers is mostly numbers.
  const int8_t type;  // the CFNumberType it was created with (all fit 8 bits)
  const TypeInfo info;
  bool big = false;  // an unsigned value >= 2^63, its bits in i
  union {
    int64_t i = 0;  // Kind::kInt
    double d;       // Kind::kFloat
  };
};

struct __CFBoolean final : public qkcf::Object {
  static CFTypeID staticTypeID() { return qkcf::kBooleanTypeID; }
  constexpr explicit __CFBoolean(bool v)
      : Object(qkcf::kBooleanTypeID, qkcf::ImmortalTag{}), value(v) {}
  CFHashCode hash() const override { return value ? 1 : 0; }
  CFStringRef copyDescription() const override {
    return value ? CFSTR("true") : CFSTR("false");  // immortal: the caller's release is a no-op
  }
  void destroy() override {}
  const bool value;
};

namespace {

using Number = __CFNumber;

__CFBoolean g_true(true);
__CFBoolean g_false(false);

template <class T>
bool store_int(const Number* n, void* out) {
  T v;
  bool exact;
  if (n->info.kind == Kind::kInt) {
    v = static_cast<T>(n->i);  // wraps (modular) for narrower types
    exact = !n->big && static_cast<int64_t>(v) == n->i;
  } else {
    double d = n->d;
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi_excl = -lo;  // 2^(bits-1), the first value above the range
    if (std::isnan(d)) {
      v = 0;
      exact = false;
    } else if (d < lo) {
      v = std::numeric_limits<T>::min();
      exact = false;
    } else if (d >= hi_excl) {
      v = std::numeric_limits<T>::max();
      exact = false;
    } else {
      v = static_cast<T>(d);  // truncates toward zero
      exact = static_cast<double>(v) == d;
    }
  }
  std::memcpy(out, &v, sizeof v);
  return exact;
}

// The value as an unsigned 64-bit integer: exact for 0 ... 2^64-1; negative integers wrap,
// floating-point values saturate (NaN gives 0).
bool store_uint64(const Number* n, void* out) {
  uint64_t v;
  bool exact;
  if (n->info.kind == Kind::kInt) {
    v = n->unsignedValue();
    exact = n->big || n->i >= 0;
  } else if (std::isnan(n->d) || n->d < 0) {
    v = 0;
    exact = n->d == 0;
  } else if (n->d >= kTwo64) {
    v = std::numeric_limits<uint64_t>::max();
    exact = false;
  } else {
    v = static_cast<uint64_t>(n->d);
    exact = static_cast<double>(v) == n->d;
  }
  std::memcpy(out, &v, sizeof v);
  return exact;
}

// An integer as a double, and whether that is exact.
double int_as_double(const Number* n, bool* exact) {
  if (n->big) {
    double v = static_cast<double>(n->unsignedValue());
    *exact = compare_big_double(n->unsignedValue(), v) == 0;
    return v;
  }
  double v = static_cast<double>(n->i);
  *exact = compare_int_double(n->i, v) == 0;
  return v;
}

bool store_float(const Number* n, void* out, int bytes) {
  if (bytes == 8) {
    double v;
    bool exact;
    if (n->info.kind == Kind::kInt) {
      v = int_as_double(n, &exact);
    } else {
      v = n->d;
      exact = true;
    }
    std::memcpy(out, &v, sizeof v);
    return exact;
  }
  float v;
  bool exact;
  if (n->info.kind == Kind::kInt) {
    bool wide_exact;
    double wide = int_as_double(n, &wide_exact);
    v = static_cast<float>(wide);
    exact = wide_exact && static_cast<double>(v) == wide;
  } else {
    double d = n->d;
    if (std::isnan(d)) {
      v = std::numeric_limits<float>::quiet_NaN();
      exact = true;
    } else if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()) &&
               !std::isinf(d)) {
      v = d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
      exact = false;
    } else {
      v = static_cast<float>(d);
      exact = static_cast<double>(v) == d;
    }
  }
  std::memcpy(out, &v, sizeof v);
  return exact;
}

}  // namespace

extern "C" {

const CFBooleanRef kCFBooleanTrue = &g_true;
const CFBooleanRef kCFBooleanFalse = &g_false;

CFTypeID CFBooleanGetTypeID(void) { return qkcf::kBooleanTypeID; }

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  return qkcf::cast<__CFBoolean>(boolean, "CFBooleanGetValue")->value ? TRUE : FALSE;
}

CFTypeID CFNumberGetTypeID(void) { return qkcf::kNumberTypeID; }

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
  TypeInfo info;
  if (!type_info(theType, &info)) return nullptr;
  if (valuePtr == nullptr) qkcf::fatal("CFNumberCreate", "NULL value pointer");
  Number* n = new Number(theType, info);
  if (info.kind == Kind::kInt) {
    switch (info.bytes) {
      case 1: {
        int8_t v;
        std::memcpy(&v, valuePtr, 1);
        n->i = v;
        break;
      }
      case 2: {
        int16_t v;
        std::memcpy(&v, valuePtr, 2);
        n->i = v;
        break;
      }
      case 4: {
        int32_t v;
        std::memcpy(&v, valuePtr, 4);
        n->i = v;
        break;
      }
      default: {
        int64_t v;
        std::memcpy(&v, valuePtr, 8);
        n->i = v;
        n->big = theType == kQKPlatformNumberUInt64Type && v < 0;
        break;
      }
    }
  } else if (info.bytes == 4) {
    float v;
    std::memcpy(&v, valuePtr, 4);
    n->d = static_cast<double>(v);
  } else {
    std::memcpy(&n->d, valuePtr, 8);
  }
  return qkcf::toRef<CFNumberRef>(n);
}

CFNumberType CFNumberGetType(CFNumberRef number) {
  return qkcf::cast<Number>(number, "CFNumberGetType")->type;
}

CFIndex CFNumberGetByteSize(CFNumberRef number) {
  return qkcf::cast<Number>(number, "CFNumberGetByteSize")->info.bytes;
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
  return qkcf::cast<Number>(number, "CFNumberIsFloatType")->info.kind == Kind::kFloat ? TRUE
                                                                                      : FALSE;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
  const Number* n = qkcf::cast<Number>(number, "CFNumberGetValue");
  TypeInfo info;
  if (!type_info(theType, &info)) return FALSE;
  if (valuePtr == nullptr) qkcf::fatal("CFNumberGetValue", "NULL value pointer");
  bool exact;
  if (theType == kQKPlatformNumberUInt64Type) {
    exact = store_uint64(n, valuePtr);
  } else if (info.kind == Kind::kFloat) {
    exact = store_float(n, valuePtr, info.bytes);
  } else {
    switch (info.bytes) {
      case 1:
        exact = store_int<int8_t>(n, valuePtr);
        break;
      case 2:
        exact = store_int<int16_t>(n, valuePtr);
        break;
      case 4:
        exact = store_int<int32_t>(n, valuePtr);
        break;
      default:
        exact = store_int<int64_t>(n, valuePtr);
        break;
    }
  }
  return exact ? TRUE : FALSE;
}

CFComparisonResult CFNumberCompare(CFNumberRef number, CFNumberRef otherNumber, void*) {
  const Number* a = qkcf::cast<Number>(number, "CFNumberCompare");
  const Number* b = qkcf::cast<Number>(otherNumber, "CFNumberCompare");
  return a->compare(*b);
}

}  // extern "C"

// Tests of numbers and booleans: declared types, lossless and lossy conversions across types,
// comparison, equality and hash across types, descriptions.

#include <gtest/gtest.h>
#include <qkcore/platform/CoreFoundation.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/scoped_temp_dir.h"
#include "platform/objects/cf_object.h"

namespace {

// Wraps CFNumberCreate so that a plain value can be passed. The call reads the number through a
// pointer, so T must be as wide as the type code says: an int8_t paired with kCFNumberSInt64Type
// would read past v. The caller owns the returned reference and has to release it.
template <class T>
CFNumberRef Make(CFNumberType type, T v) {
  return CFNumberCreate(nullptr, type, &v);
}

TEST(CFNumber, KeepsDeclaredTypeAndSize) {
  // Each row pairs a number holding 1 with the type code, byte width and float flag it must
  // report. The rows for long, CFIndex and CGFloat expect 8 bytes, so the table holds for a 64-bit
  // target where long has 64 bits.
  struct Case {
    CFNumberRef n;
    CFNumberType type;
    CFIndex bytes;
    bool is_float;
  } cases[] = {
      {Make<int8_t>(kCFNumberSInt8Type, 1), kCFNumberSInt8Type, 1, false},
      {Make<int16_t>(kCFNumberSInt16Type, 1), kCFNumberSInt16Type, 2, false},
      {Make<int32_t>(kCFNumberSInt32Type, 1), kCFNumberSInt32Type, 4, false},
      {Make<int64_t>(kCFNumberSInt64Type, 1), kCFNumberSInt64Type, 8, false},
      {Make<float>(kCFNumberFloat32Type, 1), kCFNumberFloat32Type, 4, true},
      {Make<double>(kCFNumberFloat64Type, 1), kCFNumberFloat64Type, 8, true},
      {Make<char>(kCFNumberCharType, 1), kCFNumberCharType, 1, false},
      {Make<short>(kCFNumberShortType, 1), kCFNumberShortType, 2, false},
      {Make<int>(kCFNumberIntType, 1), kCFNumberIntType, 4, false},
      {Make<long>(kCFNumberLongType, 1), kCFNumberLongType, 8, false},
      {Make<long long>(kCFNumberLongLongType, 1), kCFNumberLongLongType, 8, false},
      {Make<float>(kCFNumberFloatType, 1), kCFNumberFloatType, 4, true},
      {Make<double>(kCFNumberDoubleType, 1), kCFNumberDoubleType, 8, true},
      {Make<CFIndex>(kCFNumberCFIndexType, 1), kCFNumberCFIndexType, 8, false},
      {Make<long>(kCFNumberNSIntegerType, 1), kCFNumberNSIntegerType, 8, false},
      {Make<double>(kCFNumberCGFloatType, 1), kCFNumberCGFloatType, 8, true},
  };
  for (const Case& c : cases) {
    // The assertion leaves the test at once, because the calls below would otherwise be handed a
    // null number.
    ASSERT_NE(c.n, nullptr);
    EXPECT_EQ(CFNumberGetType(c.n), c.type);
    EXPECT_EQ(CFNumberGetByteSize(c.n), c.bytes) << c.type;
    EXPECT_EQ(CFNumberIsFloatType(c.n) != 0, c.is_float) << c.type;
    // All of them hold one: equal to each other, same hash.
    EXPECT_TRUE(CFEqual(c.n, cases[0].n)) << c.type;
    // Equal objects must hash alike or lookups in hashed collections would miss. Integer 1 and
    // floating-point 1.0 therefore need a hash taken from the value, not from the stored bytes.
    EXPECT_EQ(CFHash(c.n), CFHash(cases[0].n)) << c.type;
  }
  // The release waits for a second loop because the first one compares each row with cases[0].n,
  // which has to stay alive until the last row is done.
  for (const Case& c : cases) CFRelease(c.n);
  int v = 0;
  // Type codes 0 and 18 are refused with a null result, which leaves nothing to release.
  EXPECT_EQ(CFNumberCreate(nullptr, 0, &v), nullptr);
  EXPECT_EQ(CFNumberCreate(nullptr, 18, &v), nullptr);
}

// One conversion: a number made from `in`, read as `out_type`; whether it is lossless and
// what is stored (as a double for easy comparison).
struct Conversion {
  const char* what;
  CFNumberRef n;
  CFNumberType out_type;
  // Expected return of CFNumberGetValue: true if the stored value equals the source exactly.
  bool lossless;
  // Checked on lossy rows too, since a false return for a known type still stores a converted
  // value.
  double stored;
};

// Copies the bytes out with memcpy because the buffer is a plain byte array with no promised
// alignment for wider types. The default branch serves both kCFNumberFloat64Type and
// kCFNumberDoubleType; a row with another output type needs its own case here, or its bytes would
// be read as a double.
double ReadAsDouble(CFNumberType t, const void* p) {
  switch (t) {
    case kCFNumberSInt8Type: {
      int8_t v;
      std::memcpy(&v, p, 1);
      return v;
    }
    case kCFNumberSInt16Type: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case kCFNumberSInt32Type: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case kCFNumberSInt64Type: {
      int64_t v;
      std::memcpy(&v, p, 8);
      // The cast can round beyond 2^53. The 64-bit results in the table, -1 and -2^63, are both
      // exact as doubles.
      return static_cast<double>(v);
    }
    case kCFNumberFloat32Type: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      double v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

TEST(CFNumber, ConversionsReportLoss) {
  // 2^53 + 1 has no double of its own and rounds to the even neighbour 2^53, which is why two rows
  // below share this expected value.
  const double two53 = 9007199254740992.0;
  // Integer sources keep their low bits: 300 is 256 + 44 and gives 44, 40000 - 65536 gives -25536,
  // and -129 ends in the byte 0x7F, so 127. Floating-point sources drop the fraction toward zero,
  // clamp to the target's limits, and turn NaN into 0. Narrowing to float rounds, and 1e300
  // overflows to infinity.
  Conversion cases[] = {
      {"100 into SInt8", Make<int32_t>(kCFNumberSInt32Type, 100), kCFNumberSInt8Type, true, 100},
      {"300 into SInt8", Make<int32_t>(kCFNumberSInt32Type, 300), kCFNumberSInt8Type, false, 44},
      {"-128 into SInt8", Make<int64_t>(kCFNumberSInt64Type, -128), kCFNumberSInt8Type, true, -128},
      {"-129 into SInt8", Make<int64_t>(kCFNumberSInt64Type, -129), kCFNumberSInt8Type, false, 127},
      {"40000 into SInt16", Make<int32_t>(kCFNumberSInt32Type, 40000), kCFNumberSInt16Type, false,
       -25536},
      {"2^32-1 into SInt32", Make<int64_t>(kCFNumberSInt64Type, 4294967295LL), kCFNumberSInt32Type,
       false, -1},
      {"-1 into SInt64", Make<int8_t>(kCFNumberSInt8Type, -1), kCFNumberSInt64Type, true, -1},
      {"2^53 into double", Make<int64_t>(kCFNumberSInt64Type, 1LL << 53), kCFNumberFloat64Type,
       true, two53},
      {"2^53+1 into double", Make<int64_t>(kCFNumberSInt64Type, (1LL << 53) + 1),
       kCFNumberFloat64Type, false, two53},
      {"2^24+1 into float", Make<int32_t>(kCFNumberSInt32Type, (1 << 24) + 1), kCFNumberFloat32Type,
       false, 16777216.0},
      {"1.5 into SInt32", Make<double>(kCFNumberFloat64Type, 1.5), kCFNumberSInt32Type, false, 1},
      {"-1.5 into SInt32", Make<double>(kCFNumberFloat64Type, -1.5), kCFNumberSInt32Type, false,
       -1},
      {"2.0 into SInt8", Make<double>(kCFNumberFloat64Type, 2.0), kCFNumberSInt8Type, true, 2},
      {"200.0 into SInt8", Make<double>(kCFNumberFloat64Type, 200.0), kCFNumberSInt8Type, false,
       127},  // floating-point sources saturate
      {"-40000.5 into SInt16", Make<float>(kCFNumberFloat32Type, -40000.5f), kCFNumberSInt16Type,
       false, -32768},
      {"1e10 into SInt32", Make<double>(kCFNumberFloat64Type, 1e10), kCFNumberSInt32Type, false,
       2147483647},
      {"-1e300 into SInt64", Make<double>(kCFNumberFloat64Type, -1e300), kCFNumberSInt64Type, false,
       -9223372036854775808.0},
      {"NaN into SInt32", Make<double>(kCFNumberFloat64Type, NAN), kCFNumberSInt32Type, false, 0},
      {"0.5 into float", Make<double>(kCFNumberFloat64Type, 0.5), kCFNumberFloat32Type, true, 0.5},
      {"0.1 into float", Make<double>(kCFNumberFloat64Type, 0.1), kCFNumberFloat32Type, false,
       static_cast<double>(0.1f)},
      {"1e300 into float", Make<double>(kCFNumberFloat64Type, 1e300), kCFNumberFloat32Type, false,
       INFINITY},
      {"float 0.1 into double", Make<float>(kCFNumberFloat32Type, 0.1f), kCFNumberFloat64Type, true,
       static_cast<double>(0.1f)},
      {"double into Double type", Make<double>(kCFNumberFloat64Type, 0.1), kCFNumberDoubleType,
       true, 0.1},
  };
  for (const Conversion& c : cases) {
    // Eight bytes hold the widest type in the table.
    unsigned char buf[8] = {0};
    EXPECT_EQ(CFNumberGetValue(c.n, c.out_type, buf) != 0, c.lossless) << c.what;
    // The comparison is exact, with no tolerance. It works for infinity, but a NaN could not be
    // expected this way because NaN differs from itself.
    EXPECT_EQ(ReadAsDouble(c.out_type, buf), c.stored) << c.what;
    CFRelease(c.n);
  }
  CFNumberRef n = Make<int>(kCFNumberIntType, 5);
  int out = 0;
  EXPECT_FALSE(CFNumberGetValue(n, 99, &out));
  EXPECT_EQ(out, 0);  // unknown type: nothing stored
  CFRelease(n);
}

TEST(CFNumber, CompareEqualAndHashAcrossTypes) {
  // The order is that of a relative to b. Two rows fail if the integer is first turned into a
  // double: 2^53 + 1 would become equal to 2^53, and INT64_MAX would round up to 2^63. NaN sorts
  // below negative infinity and equals itself, unlike the language's own operators, which gives
  // sorting a consistent order.
  struct Case {
    CFNumberRef a;
    CFNumberRef b;
    CFComparisonResult order;
  } cases[] = {
      {Make<int8_t>(kCFNumberSInt8Type, 1), Make<double>(kCFNumberFloat64Type, 1.0),
       kCFCompareEqualTo},
      {Make<int32_t>(kCFNumberSInt32Type, 1), Make<double>(kCFNumberFloat64Type, 1.5),
       kCFCompareLessThan},
      {Make<int32_t>(kCFNumberSInt32Type, -2), Make<double>(kCFNumberFloat64Type, -1.5),
       kCFCompareLessThan},
      {Make<int64_t>(kCFNumberSInt64Type, (1LL << 53) + 1),
       Make<double>(kCFNumberFloat64Type, 9007199254740992.0),
       kCFCompareGreaterThan},  // exact, not through a rounding double
      {Make<int64_t>(kCFNumberSInt64Type, INT64_MAX),
       Make<double>(kCFNumberFloat64Type, 9223372036854775808.0), kCFCompareLessThan},
      {Make<float>(kCFNumberFloat32Type, 0.5f), Make<double>(kCFNumberFloat64Type, 0.5),
       kCFCompareEqualTo},
      {Make<double>(kCFNumberFloat64Type, -0.0), Make<int8_t>(kCFNumberSInt8Type, 0),
       kCFCompareEqualTo},
      {Make<double>(kCFNumberFloat64Type, NAN), Make<double>(kCFNumberFloat64Type, -INFINITY),
       kCFCompareLessThan},
      {Make<double>(kCFNumberFloat64Type, NAN), Make<double>(kCFNumberFloat64Type, NAN),
       kCFCompareEqualTo},
      {Make<int16_t>(kCFNumberSInt16Type, 300), Make<int64_t>(kCFNumberSInt64Type, 299),
       kCFCompareGreaterThan},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CFNumberCompare(c.a, c.b, nullptr), c.order);
    // Swapping the operands must mirror the result. Negation does that because the three results
    // are -1, 0 and 1.
    EXPECT_EQ(CFNumberCompare(c.b, c.a, nullptr), -c.order);
    EXPECT_EQ(CFEqual(c.a, c.b) != 0, c.order == kCFCompareEqualTo);
    // Hashes are compared for equal pairs alone, since different numbers may share one. The pair
    // -0.0 and 0 matters here: the values are equal although their bit patterns differ.
    if (c.order == kCFCompareEqualTo) {
      EXPECT_EQ(CFHash(c.a), CFHash(c.b));
    }
    CFRelease(c.a);
    CFRelease(c.b);
  }
}

TEST(CFNumber, DescriptionsAndBooleans) {
  // A float is described at its own precision: 0.1f gives "0.1", not the longer digits it has once
  // widened to double. A whole double such as 2.0 has no decimal point in its text.
  struct Case {
    CFNumberRef n;
    const char* text;
  } cases[] = {
      {Make<int64_t>(kCFNumberSInt64Type, -9000000000LL), "-9000000000"},
      {Make<double>(kCFNumberFloat64Type, 0.1), "0.1"},
      {Make<float>(kCFNumberFloat32Type, 0.1f), "0.1"},
      {Make<double>(kCFNumberFloat64Type, 1.0 / 3), "0.3333333333333333"},
      {Make<double>(kCFNumberFloat64Type, 2.0), "2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qkcf::describe(c.n), c.text);
    CFRelease(c.n);
  }
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
  // Booleans have a type ID of their own, so a number 1 and kCFBooleanTrue stay unequal below.
  EXPECT_NE(CFGetTypeID(kCFBooleanTrue), CFNumberGetTypeID());
  CFNumberRef one = Make<int8_t>(kCFNumberSInt8Type, 1);
  EXPECT_FALSE(CFEqual(one, kCFBooleanTrue));  // booleans are not numbers
  EXPECT_FALSE(CFEqual(kCFBooleanTrue, kCFBooleanFalse));
  CFRelease(one);
}

}  // namespace

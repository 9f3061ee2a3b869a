// CFNumber.h: numbers and booleans of the platform object layer.
//
// A number keeps the type it was created with (CFNumberGetType of an SInt8 number is
// kCFNumberSInt8Type) and its value; reading it as another type converts and reports whether
// the conversion lost anything. Numbers compare and hash by value across types: 1 as SInt8
// equals 1.0 as double and has the same hash. Booleans are a type of their own with exactly two
// immortal objects. Both are immutable and may be shared between threads.

#ifndef QKCORE_PLATFORM_CFNUMBER_H_
#define QKCORE_PLATFORM_CFNUMBER_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/qkcore_export.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFBoolean* CFBooleanRef;
typedef const struct __CFNumber* CFNumberRef;

QK_EXPORT extern const CFBooleanRef kCFBooleanTrue;
QK_EXPORT extern const CFBooleanRef kCFBooleanFalse;

QK_EXPORT CFTypeID CFBooleanGetTypeID(void);
// True for kCFBooleanTrue, false for kCFBooleanFalse. REQUIRES: a boolean.
QK_EXPORT Boolean CFBooleanGetValue(CFBooleanRef boolean);

typedef CFIndex CFNumberType;
enum {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberCharType = 7,        // char (signed)
  kCFNumberShortType = 8,       // short
  kCFNumberIntType = 9,         // int
  kCFNumberLongType = 10,       // long
  kCFNumberLongLongType = 11,   // long long
  kCFNumberFloatType = 12,      // float
  kCFNumberDoubleType = 13,     // double
  kCFNumberCFIndexType = 14,    // CFIndex
  kCFNumberNSIntegerType = 15,  // long
  kCFNumberCGFloatType = 16,    // double
  kCFNumberMaxType = 16,
  // Unsigned 64-bit integers (uint64_t), as property lists written on other systems carry
  // them: a number created with this type keeps values 2^63 ... 2^64-1 unchanged (they are
  // greater than every signed 64-bit value, and read as any signed type they do not convert
  // exactly). Read as this type, a negative integer wraps and does not convert exactly.
  kQKPlatformNumberUInt64Type = 17
};

QK_EXPORT CFTypeID CFNumberGetTypeID(void);

// New number of theType read from *valuePtr. Returns NULL for an unknown type. A Float32 or
// Float64 NaN or infinity is kept as it is.
QK_EXPORT CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType,
                                     const void* valuePtr);
// The type given at creation.
QK_EXPORT CFNumberType CFNumberGetType(CFNumberRef number);
// Bytes of the creation type (1 for SInt8, 8 for Float64, ...).
QK_EXPORT CFIndex CFNumberGetByteSize(CFNumberRef number);
// True when the creation type is a floating-point type.
QK_EXPORT Boolean CFNumberIsFloatType(CFNumberRef number);
// Stores the value converted to theType in *valuePtr. Returns true when the conversion is
// exact, false when it lost something (out of range: the value wraps as a C cast of the 64-bit
// integer, or saturates for floating-point sources; a fraction dropped; an integer beyond the
// precision of a floating-point target rounded; a double beyond the Float32 range becomes an
// infinity). The converted value is stored either way; an unknown theType stores nothing and
// returns false.
QK_EXPORT Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);
// Orders by numeric value across types (exact for 64-bit integers against doubles); NaN sorts
// below every other value; context is ignored.
QK_EXPORT CFComparisonResult CFNumberCompare(CFNumberRef number, CFNumberRef otherNumber,
                                             void* context);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_CFNUMBER_H_

// CFBase.h: the base types and generic operations of qkcore's platform object layer.
//
// Every platform object (string, number, boolean, data, array, dictionary, date, null, and the
// types other platform files add: URLs, streams, run loops, ...) is reference counted with an
// atomic count, so CFRetain and CFRelease may be called from any thread. Immutable objects may
// be shared between threads freely; a mutable object is used by one thread at a time. Constant
// objects (CFSTR strings, kCFBooleanTrue/kCFBooleanFalse, kCFNull) are immortal: retaining and
// releasing them has no effect.
//
// Ownership follows the create rule: a function whose name contains Create or Copy returns a
// new reference that the caller releases with CFRelease; every other function returns a
// borrowed reference, valid as long as the object it came from.
//
// Programmer errors (a NULL object where one is required, a wrong type, an index out of range,
// mutating an immutable object) print one line naming the function to standard error and abort.

#ifndef QKCORE_PLATFORM_CFBASE_H_
#define QKCORE_PLATFORM_CFBASE_H_

#include <qkcore/qkcore_export.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define CF_EXTERN_C_BEGIN extern "C" {
#define CF_EXTERN_C_END }
#else
#define CF_EXTERN_C_BEGIN
#define CF_EXTERN_C_END
#endif

CF_EXTERN_C_BEGIN

// ---- Scalar types ----
typedef unsigned char Boolean;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;
typedef float Float32;
typedef double Float64;
typedef uint16_t UniChar;  // one UTF-16 code unit
typedef UInt32 UTF32Char;

typedef signed long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFHashCode;
typedef unsigned long CFOptionFlags;

typedef struct {
  CFIndex location;
  CFIndex length;
} CFRange;

static inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
  CFRange r;
  r.location = location;
  r.length = length;
  return r;
}

typedef CFIndex CFComparisonResult;
enum { kCFCompareLessThan = -1, kCFCompareEqualTo = 0, kCFCompareGreaterThan = 1 };

// Returned by search functions when nothing was found.
enum { kCFNotFound = -1 };

// Orders two values for sorting functions (CFArraySortValues).
typedef CFComparisonResult (*CFComparatorFunction)(const void* val1, const void* val2,
                                                   void* context);

// ---- Object references ----
typedef const void* CFTypeRef;
typedef const struct __CFString* CFStringRef;
typedef struct __CFString* CFMutableStringRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFNull* CFNullRef;
typedef CFTypeRef CFPropertyListRef;  // a string, number, boolean, data, date, array or dict

// ---- Allocators ----
// The layer always allocates with the C library; an allocator argument is accepted and ignored
// except where it names who frees caller-supplied memory (the NoCopy functions):
//   kCFAllocatorDefault (NULL), kCFAllocatorSystemDefault, kCFAllocatorMalloc: the memory
//     came from malloc and is released with free();
//   kCFAllocatorNull: the memory is not freed (and, for byte buffers, not copied).
QK_EXPORT extern const CFAllocatorRef kCFAllocatorDefault;
QK_EXPORT extern const CFAllocatorRef kCFAllocatorSystemDefault;
QK_EXPORT extern const CFAllocatorRef kCFAllocatorMalloc;
QK_EXPORT extern const CFAllocatorRef kCFAllocatorNull;

// ---- Generic object operations (any thread) ----

// Adds one reference. Returns cf. REQUIRES: cf not NULL (aborts otherwise).
QK_EXPORT CFTypeRef CFRetain(CFTypeRef cf);

// Drops one reference; the object is destroyed when the last one goes. REQUIRES: cf not NULL:
// CFRelease(NULL) prints "CFRelease: called with NULL" and aborts.
QK_EXPORT void CFRelease(CFTypeRef cf);

// The current reference count (a very large constant for immortal objects). For diagnostics
// and tests only: other threads may change it at any time.
QK_EXPORT CFIndex CFGetRetainCount(CFTypeRef cf);

// The type id of cf (compare with CFStringGetTypeID(), CFNumberGetTypeID(), ...).
QK_EXPORT CFTypeID CFGetTypeID(CFTypeRef cf);

// True when cf1 and cf2 are of the same type and equal by that type's rules (numbers compare by
// value across number types). REQUIRES: both not NULL.
QK_EXPORT Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);

// A hash consistent with CFEqual: equal objects have equal hashes. REQUIRES: cf not NULL.
QK_EXPORT CFHashCode CFHash(CFTypeRef cf);

// New string describing cf: a string gives itself, a number its value, other types a text of
// the form "<CFArray 0x... [n values]>{...}". The caller releases the result. A NULL argument
// gives NULL.
QK_EXPORT CFStringRef CFCopyDescription(CFTypeRef cf);

// New string naming the type ("CFString", "CFNumber", ...); NULL for an unknown id.
QK_EXPORT CFStringRef CFCopyTypeIDDescription(CFTypeID type_id);

// Prints CFCopyDescription(obj) and a newline to standard error ("(null)" for NULL).
QK_EXPORT void CFShow(CFTypeRef obj);

// ---- Null ----
// kCFNull is the one, immortal null object, for collections that must store "nothing".
QK_EXPORT extern const CFNullRef kCFNull;
QK_EXPORT CFTypeID CFNullGetTypeID(void);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_CFBASE_H_

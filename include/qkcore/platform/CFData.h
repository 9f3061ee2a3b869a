// CFData.h: byte buffers of the platform object layer.
//
// An immutable data object holds a fixed run of bytes and may be shared between threads; a
// mutable one grows and shrinks and is used by one thread at a time. Byte pointers returned
// here are borrowed: valid while the object lives and (for mutable data) until it next changes
// length. Ranges out of bounds, NULL objects and mutation of immutable data are programmer
// errors (a line on stderr, then abort).

#ifndef QKCORE_PLATFORM_CFDATA_H_
#define QKCORE_PLATFORM_CFDATA_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/qkcore_export.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFData* CFDataRef;
typedef struct __CFData* CFMutableDataRef;

QK_EXPORT CFTypeID CFDataGetTypeID(void);

// New immutable data holding a copy of length bytes (bytes may be NULL when length is 0).
QK_EXPORT CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);

// New immutable data over the caller's bytes without copying them. bytesDeallocator decides
// their fate when the object is destroyed: kCFAllocatorNull leaves them alone (the caller keeps
// them alive longer than the object); any other value (NULL included) frees them with free().
QK_EXPORT CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef allocator, const UInt8* bytes,
                                                CFIndex length, CFAllocatorRef bytesDeallocator);

// Immutable copy (an immutable argument is retained and returned).
QK_EXPORT CFDataRef CFDataCreateCopy(CFAllocatorRef allocator, CFDataRef theData);

// New empty mutable data. capacity is a hint only (0: none); the data grows as needed.
QK_EXPORT CFMutableDataRef CFDataCreateMutable(CFAllocatorRef allocator, CFIndex capacity);
QK_EXPORT CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                                   CFDataRef theData);

QK_EXPORT CFIndex CFDataGetLength(CFDataRef theData);
// Pointer to the bytes (never NULL, even for length 0).
QK_EXPORT const UInt8* CFDataGetBytePtr(CFDataRef theData);
QK_EXPORT UInt8* CFDataGetMutableBytePtr(CFMutableDataRef theData);
// Copies range's bytes into buffer. REQUIRES: range inside the data.
QK_EXPORT void CFDataGetBytes(CFDataRef theData, CFRange range, UInt8* buffer);

// Mutable data only:
// Sets the length; bytes added are zero.
QK_EXPORT void CFDataSetLength(CFMutableDataRef theData, CFIndex length);
// Adds extraLength zero bytes at the end.
QK_EXPORT void CFDataIncreaseLength(CFMutableDataRef theData, CFIndex extraLength);
QK_EXPORT void CFDataAppendBytes(CFMutableDataRef theData, const UInt8* bytes, CFIndex length);
// Replaces range with newLength bytes from newBytes (which may lie inside the data itself).
QK_EXPORT void CFDataReplaceBytes(CFMutableDataRef theData, CFRange range, const UInt8* newBytes,
                                  CFIndex newLength);
QK_EXPORT void CFDataDeleteBytes(CFMutableDataRef theData, CFRange range);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_CFDATA_H_

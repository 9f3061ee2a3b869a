// CFArray.h: ordered collections of the platform object layer.
//
// An array stores pointer-sized values. With kCFTypeArrayCallBacks it stores platform objects,
// retaining each value it takes and releasing it when the value is replaced or removed or the
// array is destroyed; with NULL callbacks it stores raw pointers (compared by address, never
// retained). An immutable array may be shared between threads; a mutable one is used by one
// thread at a time. Out-of-range indexes and mutation of an immutable array are programmer
// errors (a line on stderr, then abort).

#ifndef QKCORE_PLATFORM_CFARRAY_H_
#define QKCORE_PLATFORM_CFARRAY_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/qkcore_export.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFArray* CFArrayRef;
typedef struct __CFArray* CFMutableArrayRef;

typedef const void* (*CFArrayRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFArrayReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFArrayCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFArrayEqualCallBack)(const void* value1, const void* value2);

// Value callbacks; any member may be NULL (no retain, no release, address description,
// address equality). version is 0.
typedef struct {
  CFIndex version;
  CFArrayRetainCallBack retain;
  CFArrayReleaseCallBack release;
  CFArrayCopyDescriptionCallBack copyDescription;
  CFArrayEqualCallBack equal;
} CFArrayCallBacks;

// CFRetain / CFRelease / CFCopyDescription / CFEqual.
QK_EXPORT extern const CFArrayCallBacks kCFTypeArrayCallBacks;

typedef void (*CFArrayApplierFunction)(const void* value, void* context);

QK_EXPORT CFTypeID CFArrayGetTypeID(void);

// New immutable array of numValues values (retained through callBacks; NULL callBacks: raw
// pointers). The callbacks are copied.
QK_EXPORT CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex numValues,
                                   const CFArrayCallBacks* callBacks);
// Immutable copy with the same callbacks (values retained again, not copied).
QK_EXPORT CFArrayRef CFArrayCreateCopy(CFAllocatorRef allocator, CFArrayRef theArray);
// New empty mutable array; capacity is a hint only (0: none), the array grows as needed.
QK_EXPORT CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFArrayCallBacks* callBacks);
QK_EXPORT CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                                     CFArrayRef theArray);

QK_EXPORT CFIndex CFArrayGetCount(CFArrayRef theArray);
// Borrowed value at idx. REQUIRES: 0 <= idx < count.
QK_EXPORT const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);
// Copies range's values (borrowed) into values.
QK_EXPORT void CFArrayGetValues(CFArrayRef theArray, CFRange range, const void** values);
// Searches range with the equal callback.
QK_EXPORT Boolean CFArrayContainsValue(CFArrayRef theArray, CFRange range, const void* value);
QK_EXPORT CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef theArray, CFRange range,
                                              const void* value);
QK_EXPORT CFIndex CFArrayGetLastIndexOfValue(CFArrayRef theArray, CFRange range, const void* value);
// Calls applier(value, context) for each value of range in order. The array must not change
// during the calls.
QK_EXPORT void CFArrayApplyFunction(CFArrayRef theArray, CFRange range,
                                    CFArrayApplierFunction applier, void* context);

// Mutable arrays only:
QK_EXPORT void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value);
// Appends otherArray's values of otherRange.
QK_EXPORT void CFArrayAppendArray(CFMutableArrayRef theArray, CFArrayRef otherArray,
                                  CFRange otherRange);
// Inserts before idx (0 <= idx <= count).
QK_EXPORT void CFArrayInsertValueAtIndex(CFMutableArrayRef theArray, CFIndex idx,
                                         const void* value);
// Replaces the value at idx (releasing the old one); idx == count appends.
QK_EXPORT void CFArraySetValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void* value);
QK_EXPORT void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx);
QK_EXPORT void CFArrayRemoveAllValues(CFMutableArrayRef theArray);
// Stable sort of range by comparator.
QK_EXPORT void CFArraySortValues(CFMutableArrayRef theArray, CFRange range,
                                 CFComparatorFunction comparator, void* context);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_CFARRAY_H_

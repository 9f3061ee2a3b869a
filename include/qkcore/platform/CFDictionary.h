// CFDictionary.h: key-value hash tables of the platform object layer.
//
// A dictionary maps keys to values through key callbacks (hash, equality) and retains what it
// stores: with kCFTypeDictionaryKeyCallBacks and kCFTypeDictionaryValueCallBacks keys and
// values are platform objects, retained when stored and released when replaced, removed or
// destroyed; with NULL callbacks they are raw pointers compared by address. Iteration
// (GetKeysAndValues, descriptions) follows insertion order: a key keeps its
// place when its value is replaced, and removed keys leave the order of the rest unchanged.
// Lookups are expected O(1). An immutable dictionary may be shared between threads; a mutable
// one is used by one thread at a time. Mutating an immutable dictionary is a programmer error.

#ifndef QKCORE_PLATFORM_CFDICTIONARY_H_
#define QKCORE_PLATFORM_CFDICTIONARY_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/qkcore_export.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFDictionary* CFMutableDictionaryRef;

typedef const void* (*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFDictionaryEqualCallBack)(const void* value1, const void* value2);
typedef CFHashCode (*CFDictionaryHashCallBack)(const void* value);

// Key callbacks; NULL members mean: no retain, no release, address description, address
// equality, address hash. version is 0.
typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
  CFDictionaryHashCallBack hash;
} CFDictionaryKeyCallBacks;

typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
} CFDictionaryValueCallBacks;

// Platform-object keys: CFRetain / CFRelease / CFCopyDescription / CFEqual / CFHash.
QK_EXPORT extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
// String keys that are copied when stored (CFStringCreateCopy), so a mutable string used as a
// key cannot change under the table.
QK_EXPORT extern const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks;
// Platform-object values: CFRetain / CFRelease / CFCopyDescription / CFEqual.
QK_EXPORT extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

QK_EXPORT CFTypeID CFDictionaryGetTypeID(void);

// New immutable dictionary of numValues pairs (a later duplicate key replaces the earlier
// value). NULL callbacks: raw pointers. The callbacks are copied.
QK_EXPORT CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys,
                                             const void** values, CFIndex numValues,
                                             const CFDictionaryKeyCallBacks* keyCallBacks,
                                             const CFDictionaryValueCallBacks* valueCallBacks);
// Immutable copy with the same callbacks and order (keys and values retained, not copied).
QK_EXPORT CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef allocator, CFDictionaryRef theDict);
// New empty mutable dictionary; capacity is a hint only (0: none), it grows as needed.
QK_EXPORT CFMutableDictionaryRef CFDictionaryCreateMutable(
    CFAllocatorRef allocator, CFIndex capacity, const CFDictionaryKeyCallBacks* keyCallBacks,
    const CFDictionaryValueCallBacks* valueCallBacks);
QK_EXPORT CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef allocator,
                                                               CFIndex capacity,
                                                               CFDictionaryRef theDict);

QK_EXPORT CFIndex CFDictionaryGetCount(CFDictionaryRef theDict);
// Borrowed value for key; NULL when absent (use GetValueIfPresent when NULL may be stored).
QK_EXPORT const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
// True when key is present; stores the borrowed value in *value (when value is not NULL).
QK_EXPORT Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key,
                                                const void** value);
QK_EXPORT Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key);
// Linear search with the value equal callback.
QK_EXPORT Boolean CFDictionaryContainsValue(CFDictionaryRef theDict, const void* value);
// Fills keys and values (either may be NULL; each room for GetCount entries) in insertion
// order; borrowed.
QK_EXPORT void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void** keys,
                                            const void** values);

// Mutable dictionaries only:
// Sets key's value, adding the pair when absent (the old value is released; the stored key
// stays).
QK_EXPORT void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key,
                                    const void* value);
// Adds the pair only when key is absent.
QK_EXPORT void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void* key,
                                    const void* value);
// Replaces the value only when key is present.
QK_EXPORT void CFDictionaryReplaceValue(CFMutableDictionaryRef theDict, const void* key,
                                        const void* value);
// Removes the pair when present (releasing key and value).
QK_EXPORT void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_CFDICTIONARY_H_

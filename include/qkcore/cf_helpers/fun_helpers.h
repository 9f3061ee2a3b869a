// fun_helpers.h: the common helpers every qkcore subsystem uses.
//
// Zero-filling allocation with a fatal check, the allocator hooks handed to the crypto service
// module, conversions between platform strings (CFString) and byte, wide-character and UTF-16
// buffers, size and frequency texts, the version-string parser, a CRC-32 style table hash,
// path joining, in-place byte reversal, and full-length descriptor reads and writes.
//
// Ownership: every buffer a helper returns comes from qkMalloc and is freed with qkFree; every
// CFString or CFData a helper returns is a new object (count 1) that the caller releases.
// Threads: every helper is reentrant and keeps no state; qkMemoryFuncs is constant. Any thread.
// Allocation failure anywhere here is fatal: the assertion line "cf_helpers/fun_helpers:<line>:
// failed assertion `pBuff != NULL'" on stderr, then abort().
#ifndef QKCORE_CF_HELPERS_FUN_HELPERS_H_
#define QKCORE_CF_HELPERS_FUN_HELPERS_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFData.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/qkcore_export.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

// ---- Memory ----

// The allocator hook record the crypto layer passes when it attaches to its service provider:
// allocate, free, reallocate, allocate-cleared, and an opaque allocation reference.
typedef void *(*QKMallocFunc)(uint32_t size, void *allocRef);
typedef void (*QKFreeFunc)(void *memblock, void *allocRef);
typedef void *(*QKReallocFunc)(void *memblock, uint32_t size, void *allocRef);
typedef void *(*QKCallocFunc)(uint32_t num, uint32_t size, void *allocRef);
typedef struct QKMemoryFuncsRecord {
  QKMallocFunc malloc_func;
  QKFreeFunc free_func;
  QKReallocFunc realloc_func;
  QKCallocFunc calloc_func;
  void *AllocRef;
} QKMemoryFuncsRecord;

// { _qkMalloc, _qkFree, _qkRealloc, _qkCalloc, NULL }.
QK_EXPORT extern const QKMemoryFuncsRecord qkMemoryFuncs;

// New buffer of size bytes, every byte zero; never NULL (allocation failure aborts). A size of
// 0 gives a valid, freeable buffer. Free it with qkFree.
QK_EXPORT void *qkMalloc(uint32_t size);
// Frees a buffer from qkMalloc or any helper here; NULL is a no-op.
QK_EXPORT void qkFree(void *buffer);

// The hooks of qkMemoryFuncs; allocRef is ignored. _qkMalloc is qkMalloc, _qkFree is qkFree.
// _qkRealloc is the system realloc (new bytes are not cleared; NULL on failure), _qkCalloc the
// system calloc of num * size bytes (NULL on failure or when num * size overflows).
QK_EXPORT void *_qkMalloc(uint32_t size, void *allocRef);
QK_EXPORT void _qkFree(void *memblock, void *allocRef);
QK_EXPORT void *_qkRealloc(void *memblock, uint32_t size, void *allocRef);
QK_EXPORT void *_qkCalloc(uint32_t num, uint32_t size, void *allocRef);

// New buffer of strlen(str) + 1 bytes holding str and its terminator. NULL str gives NULL.
QK_EXPORT char *copyStr(const char *str);
// New buffer of count bytes holding a copy of src (count 0: an empty, freeable buffer).
QK_EXPORT void *copyMem(const void *src, uint32_t count);

// ---- Strings ----

// NULL for NULL. Otherwise a buffer of (length + 1) bytes with the string converted to ASCII,
// terminated at index length; a unit that is not ASCII becomes '?' (callers pass ASCII text).
QK_EXPORT char *getStrBytes(CFStringRef str);
// NULL for NULL. Otherwise a zero-filled buffer of (maximum UTF-8 size for the length) + 1
// bytes holding the UTF-8 form, NUL-terminated. A string holding a lone surrogate gives an
// empty text.
QK_EXPORT char *getUTF8Str(CFStringRef str);
// New string from NUL-terminated UTF-8 bytes; NULL when they are not valid UTF-8 (or NULL).
QK_EXPORT CFStringRef getCFStrFromBytes(const char *bytes);
// New string of count UTF-16 units.
QK_EXPORT CFStringRef getCFStrFromUniChars(const UniChar *chars, CFIndex count);
// NULL for NULL. Otherwise a new string of the low 16 bits of each wide character
// (count = wcslen(wstr)).
QK_EXPORT CFStringRef getCFStrFromWChars(const wchar_t *wstr);
// New wide string: the string's UTF-16 units, each zero-extended to 32 bits, then a zero
// wide character. Surrogate pairs stay two wide characters.
QK_EXPORT wchar_t *getStrWChars(CFStringRef str);
// New data holding the string's UTF-16 units in host byte order: 2 * length bytes, no
// terminator, no byte-order mark. Failure to make the data aborts ("strDataRef != NULL").
QK_EXPORT CFDataRef getCFDataFromCFStr(CFStringRef str);
// New buffer of (wcslen(wstr) * 2 + 2) bytes: each wide character's low 16 bits, then 0.
QK_EXPORT UniChar *wcs_to_unichar(const wchar_t *wstr);
// New buffer of (count * 4 + 4) bytes: each unit zero-extended to 32 bits, then 0.
QK_EXPORT wchar_t *unichar_to_wcs(const UniChar *chars, uint32_t count);

// ---- Formatting, hashing, paths, descriptors ----

// New string for a byte count: above 2^30 "%.2fGB", above 2^20 "%.1fMB", above 1024
// "%.1fKB", otherwise "%.0fB" (strict comparisons: 1024 gives "1024B", 1536 "1.5KB").
QK_EXPORT CFStringRef copyBytesToString(double bytes);
// New string for a frequency in hertz: above 10^9 "%.2fGHz", above 10^6 "%.1fMHz", above
// 10^3 "%.1fKHz", otherwise "%.0fHz".
QK_EXPORT CFStringRef copyFrequencyToString(double hertz);

// The version text as one number, major * 100,000,000 + minor * 1,000,000 + bug-fix * 10,000
// + stage * 1,000 + build, or -1 when the text is not a version (NULL and "" included).
// Grammar: MAJOR(1-5 digits) [ "." MINOR(0-3) [ "." BUGFIX(0-3) ] ] [ STAGE BUILD ], then a
// terminator (space, tab, CR, LF or NUL; what follows it is ignored). STAGE is d (1), a (3),
// b (5), f or fc (7); without a stage the code is 9 and the build 0. BUILD is 1-4 digits with
// a value of at most 255; stage f/fc with build 0 is invalid. A "." after the bug-fix number
// is always invalid ("1.2.3.", "1.2.333." and "1.2.333.d4" all give -1). Fields are not range
// checked against the next weight ("1.234" gives 334,009,000).
QK_EXPORT double parseVersionString(const char *version);

// CRC-32 table hash over the reflected polynomial 0xEDB88320, register starting at 0, no final
// inversion. No bytes give 0; "abc" gives 0xCA6598D0. data may be NULL when length is 0.
QK_EXPORT uint32_t qk_hash(const void *data, uint32_t length);

// New buffer "base/component" of strlen(base) + strlen(component) + 2 zero-filled bytes: one
// "/" goes between them unless base already ends in "/"; component is appended as it is
// ("/a" + "/b" gives "/a//b"). An empty base gives a copy of component (never "/component").
// REQUIRES: both not NULL.
QK_EXPORT char *addComponentToPath(const char *base, const char *component);

// Reverses length bytes in place (length 0 or 1 changes nothing).
QK_EXPORT void invertData(void *buffer, uint32_t length);

// Reads until count bytes arrived. Returns count on success, 0 for count <= 0; -1 when the
// end of file comes first (even after some bytes) or on an error; on a non-blocking descriptor
// that would block, the number of bytes read so far. EINTR is retried.
QK_EXPORT int32_t readNBuff(int fd, void *buffer, int32_t count);
// Writes all count bytes, retrying EINTR and EAGAIN at once. Returns count (also for count <=
// 0), or -1 after printing the system error with the prefix "*** Fatal write socket error: ".
QK_EXPORT int32_t writeNBuff(int fd, const void *buffer, int32_t count);

#ifdef __cplusplus
}  // extern "C"

// The ASCII conversion of getStrBytes as a standard string; NULL gives "".
QK_EXPORT std::string getStdStr(CFStringRef str);
#endif

#endif  // QKCORE_CF_HELPERS_FUN_HELPERS_H_

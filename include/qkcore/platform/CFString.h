// CFString.h: Unicode strings of the platform object layer.
//
// A string is a sequence of UTF-16 code units: lengths, indexes and ranges count units, so a
// character outside the Basic Multilingual Plane (U+1F600) has length 2. Strings convert to and
// from UTF-8, ASCII, ISO Latin 1, Mac Roman and UTF-16 (host order, big or little endian), and
// format printf-style with %@ for objects. Immutable strings (including every CFSTR constant)
// may be shared between threads; a mutable string is used by one thread at a time.
//
// Failures: a create function returns NULL when the input cannot be decoded in the encoding
// given (an unsupported encoding, or UTF-8 that is not well formed: an overlong form such as
// C0 AF for "/", an encoded surrogate, a value above U+10FFFF, a sequence cut short or a stray
// continuation byte). Encoding to UTF-8 refuses a lone surrogate unless a loss byte is given.
// Out-of-range indexes or ranges, NULL strings and mutation of an immutable string are programmer
// errors: a line on stderr, then abort.

#ifndef QKCORE_PLATFORM_CFSTRING_H_
#define QKCORE_PLATFORM_CFSTRING_H_

#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFData.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/qkcore_export.h>

CF_EXTERN_C_BEGIN

typedef UInt32 CFStringEncoding;
enum {
  kCFStringEncodingMacRoman = 0,
  kCFStringEncodingISOLatin1 = 0x0201,
  kCFStringEncodingASCII = 0x0600,
  kCFStringEncodingNonLossyASCII = 0x0BFF,  // ASCII with \uXXXX escapes for other units
  kCFStringEncodingUTF8 = 0x08000100,
  kCFStringEncodingUTF16 = 0x0100,  // host order; with a BOM in external representation
  kCFStringEncodingUnicode = 0x0100,
  kCFStringEncodingUTF16BE = 0x10000100,
  kCFStringEncodingUTF16LE = 0x14000100
};
#define kCFStringEncodingInvalidId (0xffffffffU)

typedef CFOptionFlags CFStringCompareFlags;
enum {
  kCFCompareCaseInsensitive = 1,
  kCFCompareBackwards = 4,    // search from the end (find functions)
  kCFCompareAnchored = 8,     // match only at the start (or the end with Backwards)
  kCFCompareNonliteral = 16,  // accepted; the comparison stays unit by unit
  kCFCompareNumerically = 64  // runs of digits compare by value ("a2" < "a10")
};

// ---- Constants ----

// CFSTR("text"): an immortal string for a C string literal (ASCII or UTF-8). The same text
// always gives the same object; thread-safe. Never release it (releasing is harmless).
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")
// Text that is not valid UTF-8 is read as Mac Roman.
QK_EXPORT CFStringRef __CFStringMakeConstantString(const char* cStr);

QK_EXPORT CFTypeID CFStringGetTypeID(void);

// ---- Creating ----
// Every create function returns a new string the caller releases, or NULL when the input does
// not decode in the encoding given. The allocator is ignored.

// From a NUL-terminated C string in encoding.
QK_EXPORT CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                                CFStringEncoding encoding);

// Same, taking ownership of cStr: it is freed with free() once decoded, unless
// contentsDeallocator is kCFAllocatorNull (then it is left alone). On failure (NULL result) it
// is freed too, as the string would have owned it.
QK_EXPORT CFStringRef CFStringCreateWithCStringNoCopy(CFAllocatorRef alloc, const char* cStr,
                                                      CFStringEncoding encoding,
                                                      CFAllocatorRef contentsDeallocator);

// From numBytes bytes in encoding (no terminator needed; NUL bytes become U+0000). For
// kCFStringEncodingUTF16 a leading byte-order mark chooses the byte order and is dropped; with
// no BOM the bytes are big endian when isExternalRepresentation, host order otherwise.
// UTF16BE/UTF16LE have a fixed order (a BOM stays as U+FEFF). An odd byte count gives NULL.
// A leading UTF-8 BOM is dropped.
QK_EXPORT CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes,
                                              CFIndex numBytes, CFStringEncoding encoding,
                                              Boolean isExternalRepresentation);

// From numChars UTF-16 units (any units, lone surrogates included).
QK_EXPORT CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar* chars,
                                                   CFIndex numChars);

// Same, taking ownership of chars as CFStringCreateWithCStringNoCopy does.
QK_EXPORT CFStringRef CFStringCreateWithCharactersNoCopy(CFAllocatorRef alloc, const UniChar* chars,
                                                         CFIndex numChars,
                                                         CFAllocatorRef contentsDeallocator);

// The units of str in range. REQUIRES: range inside str.
QK_EXPORT CFStringRef CFStringCreateWithSubstring(CFAllocatorRef alloc, CFStringRef str,
                                                  CFRange range);

// An immutable copy (an immutable str is retained and returned).
QK_EXPORT CFStringRef CFStringCreateCopy(CFAllocatorRef alloc, CFStringRef theString);

// A new empty mutable string. maxLength is a hint only (0: none): the string grows as needed.
QK_EXPORT CFMutableStringRef CFStringCreateMutable(CFAllocatorRef alloc, CFIndex maxLength);
QK_EXPORT CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef alloc, CFIndex maxLength,
                                                       CFStringRef theString);

// printf-style formatting. Conversions: d i o u x X c s p e E f F g G a A n(ignored) with the
// flags "-+ #0'", width and precision (numbers or *), length modifiers hh h l ll q j z t L;
// %@ inserts CFCopyDescription of a CFTypeRef argument ("(null)" for NULL; a string inserts
// itself); %C one UniChar (passed as int); %S a NUL-terminated UniChar string; %s a UTF-8 C
// string ("(null)" for NULL; bytes that are not UTF-8 are read as Mac Roman); %% a percent
// sign. For %@, %s and %S, width and precision count characters: a surrogate pair (a 4-byte
// UTF-8 sequence) is one, and a precision never cuts inside one; %.Ns reads no further than
// its N characters, so the text needs no NUL after them. Positional arguments (%1$@, %2$d, *3$) are
// accepted. formatOptions is ignored. A conversion that is not understood is copied to the
// result as it stands and takes no argument; %n stores nothing. A format whose positional
// arguments leave a gap (%1$d %3$d) gives NULL, as the type of the missing one is unknown, and
// so does one that takes an argument as two different kinds (%1$d %1$s).
QK_EXPORT CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions,
                                               CFStringRef format, ...);
QK_EXPORT CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef alloc,
                                                           CFDictionaryRef formatOptions,
                                                           CFStringRef format, va_list arguments);

// From a file-system path in UTF-8; NULL when the bytes are not valid UTF-8.
QK_EXPORT CFStringRef CFStringCreateWithFileSystemRepresentation(CFAllocatorRef alloc,
                                                                 const char* buffer);

// New data holding the string in encoding with lossByte for unconvertible characters (0: such a
// string gives NULL); UTF-16 gets a BOM in host order.
QK_EXPORT CFDataRef CFStringCreateExternalRepresentation(CFAllocatorRef alloc,
                                                         CFStringRef theString,
                                                         CFStringEncoding encoding, UInt8 lossByte);
// Same as CFStringCreateWithBytes over the data's bytes with isExternalRepresentation.
QK_EXPORT CFStringRef CFStringCreateFromExternalRepresentation(CFAllocatorRef alloc, CFDataRef data,
                                                               CFStringEncoding encoding);

// ---- Reading ----

// Number of UTF-16 units.
QK_EXPORT CFIndex CFStringGetLength(CFStringRef theString);

// The unit at idx. REQUIRES: 0 <= idx < length.
QK_EXPORT UniChar CFStringGetCharacterAtIndex(CFStringRef theString, CFIndex idx);

// Copies the units of range into buffer (range.length units). REQUIRES: range inside string.
QK_EXPORT void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar* buffer);

// Pointer to the string's UTF-16 units, valid while the string lives and is not mutated.
// Always non-NULL here, but callers of the framework must accept NULL.
QK_EXPORT const UniChar* CFStringGetCharactersPtr(CFStringRef theString);

// Writes the whole string in encoding plus a NUL into buffer. Returns false, writing nothing
// but a NUL at buffer[0] (when bufferSize > 0), when buffer is too small or a character does
// not convert.
QK_EXPORT Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                                     CFStringEncoding encoding);

// A NUL-terminated C string of the contents in encoding when available without conversion
// cost (ASCII content of an immutable string, for ASCII, UTF-8, Mac Roman or Latin 1); NULL
// otherwise, in which case callers use CFStringGetCString. Valid as long as the string.
QK_EXPORT const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding);

// Converts the units of range into buffer (NULL buffer: only measure). Characters that do not
// convert become lossByte, or stop the conversion when lossByte is 0. Stops before a character
// that would overflow maxBufLen bytes. isExternalRepresentation: UTF-16 output starts with a
// host-order BOM. Returns the number of UTF-16 units converted; *usedBufLen (when not NULL)
// gets the bytes written (or needed).
QK_EXPORT CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding,
                                   UInt8 lossByte, Boolean isExternalRepresentation, UInt8* buffer,
                                   CFIndex maxBufLen, CFIndex* usedBufLen);

// Bytes needed at most for length units in encoding (without a terminator); kCFNotFound for an
// unsupported encoding.
QK_EXPORT CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);

// The file-system path form: UTF-8 plus NUL. False (buffer[0] = NUL) when it does not fit or
// the string holds a lone surrogate.
QK_EXPORT Boolean CFStringGetFileSystemRepresentation(CFStringRef string, char* buffer,
                                                      CFIndex maxBufLen);
QK_EXPORT CFIndex CFStringGetMaximumSizeOfFileSystemRepresentation(CFStringRef string);

// ---- Mutating (REQUIRES: a mutable string; programmer error otherwise) ----
QK_EXPORT void CFStringAppend(CFMutableStringRef theString, CFStringRef appendedString);
// Appends a NUL-terminated C string in encoding; undecodable input appends nothing.
QK_EXPORT void CFStringAppendCString(CFMutableStringRef theString, const char* cStr,
                                     CFStringEncoding encoding);
QK_EXPORT void CFStringAppendCharacters(CFMutableStringRef theString, const UniChar* chars,
                                        CFIndex numChars);
QK_EXPORT void CFStringAppendFormat(CFMutableStringRef theString, CFDictionaryRef formatOptions,
                                    CFStringRef format, ...);
// Inserts insertedStr before unit idx (0 <= idx <= length).
QK_EXPORT void CFStringInsert(CFMutableStringRef str, CFIndex idx, CFStringRef insertedStr);
QK_EXPORT void CFStringDelete(CFMutableStringRef theString, CFRange range);
QK_EXPORT void CFStringReplace(CFMutableStringRef theString, CFRange range,
                               CFStringRef replacement);
QK_EXPORT void CFStringReplaceAll(CFMutableStringRef theString, CFStringRef replacement);

// ---- Comparing and searching ----

// Compares unit by unit (by code point order of UTF-16 units), with the flags
// kCFCompareCaseInsensitive (ASCII and Latin-1 letters fold) and kCFCompareNumerically.
QK_EXPORT CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2,
                                             CFStringCompareFlags compareOptions);
// Compares the range of theString1 with the whole of theString2.
QK_EXPORT CFComparisonResult CFStringCompareWithOptions(CFStringRef theString1,
                                                        CFStringRef theString2,
                                                        CFRange rangeToCompare,
                                                        CFStringCompareFlags compareOptions);

// First (Backwards: last) occurrence of stringToFind; {kCFNotFound, 0} when absent or when
// stringToFind is empty.
QK_EXPORT CFRange CFStringFind(CFStringRef theString, CFStringRef stringToFind,
                               CFStringCompareFlags compareOptions);
// Same within rangeToSearch; stores the match in *result (when not NULL) and returns true when
// found.
QK_EXPORT Boolean CFStringFindWithOptions(CFStringRef theString, CFStringRef stringToFind,
                                          CFRange rangeToSearch, CFStringCompareFlags searchOptions,
                                          CFRange* result);
QK_EXPORT Boolean CFStringHasPrefix(CFStringRef theString, CFStringRef prefix);
QK_EXPORT Boolean CFStringHasSuffix(CFStringRef theString, CFStringRef suffix);

// ---- Numeric values ----

// Skips leading whitespace, takes an optional sign and decimal digits; 0 when there are none.
// Values beyond the SInt32 range saturate at INT32_MAX / INT32_MIN.
QK_EXPORT SInt32 CFStringGetIntValue(CFStringRef str);
// Leading whitespace, then a decimal floating-point number (C locale); 0.0 when none.
QK_EXPORT double CFStringGetDoubleValue(CFStringRef str);

// ---- Splitting and joining ----

// New array of the pieces of theString between occurrences of separatorString (an empty
// separator, or one that never occurs, gives a one-element array holding theString).
QK_EXPORT CFArrayRef CFStringCreateArrayBySeparatingStrings(CFAllocatorRef alloc,
                                                            CFStringRef theString,
                                                            CFStringRef separatorString);
// New string of theArray's strings joined by separatorString.
QK_EXPORT CFStringRef CFStringCreateByCombiningStrings(CFAllocatorRef alloc, CFArrayRef theArray,
                                                       CFStringRef separatorString);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_CFSTRING_H_

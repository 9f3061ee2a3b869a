// CFPropertyList.h: reading and writing property lists in the XML format, version 1.0.
//
// A property list is a tree of dictionaries (string keys), arrays, strings, numbers, booleans,
// data and dates. The reader takes UTF-8 XML text (with or without the <plist> wrapper), or a
// binary property list ("bplist00", recognised by its first bytes; every offset, count and
// reference checked against the input), from a data object or a read stream and builds the
// tree without recursion; nesting deeper than
// kQKPlatformPropertyListMaxDepth or input longer than kQKPlatformPropertyListMaxInputLength is
// refused with an error, as is every malformed document, so hostile input gives an error, never a
// crash or a hang. DTDs may not declare entities. A binary list may hold values XML cannot
// carry (text with U+0000, dates outside the years 0000-9999, UIDs): they are read all the
// same, and the writer refuses them. The writer emits the XML declaration and a <plist
// version="1.0"> root (no DOCTYPE: readers need none), one element per
// line, tab indentation, and the keys of every dictionary in sorted order
// (by Unicode code point), so the same tree always gives the same bytes.
//
// Value mapping:
//   <dict>/<key>  CFDictionary with CFString keys    <array>      CFArray
//   <string>      CFString (exact text; "&" "<" ">" and non-ASCII round-trip)
//   <integer>     CFNumber, kCFNumberSInt64Type: the whole signed 64-bit range (decimal, or
//                 hexadecimal with 0x); 2^63 ... 2^64-1 as kQKPlatformNumberUInt64Type, written
//                 back unchanged; larger values are an error, since no number type of the layer can
//                 hold them
//   <real>        CFNumber, kCFNumberFloat64Type ("nan", "+infinity", "-infinity" included)
//   <true/> <false/>  kCFBooleanTrue, kCFBooleanFalse
//   <data>        CFData, base64 (whitespace allowed between characters)
//   <date>        CFDate, "YYYY-MM-DDTHH:MM:SSZ" in UTC (the writer drops fractions of a
//                 second; the reader also takes the shortened forms "YYYY-MM-DDZ" etc.)
// Text that XML 1.0 cannot carry (control characters other than tab, line feed and carriage
// return; U+FFFE, U+FFFF; unpaired UTF-16 surrogates) is refused by the writer with an error
// instead of being written into a document no reader would accept. A carriage return is
// written as "&#13;" so that it survives the XML line-end rules.
//
// Threads: every function here may be called from any thread; the trees it reads must not be
// changed by another thread during the call. Results follow the create rule (the caller
// releases them); error strings are new strings the caller releases.

#ifndef QKCORE_PLATFORM_CFPROPERTYLIST_H_
#define QKCORE_PLATFORM_CFPROPERTYLIST_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFData.h>
#include <qkcore/platform/CFStream.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/qkcore_export.h>

CF_EXTERN_C_BEGIN

typedef CFOptionFlags CFPropertyListMutabilityOptions;
enum {
  kCFPropertyListImmutable = 0,                  // every object immutable
  kCFPropertyListMutableContainers = 1,          // arrays and dictionaries mutable
  kCFPropertyListMutableContainersAndLeaves = 2  // also strings and data mutable
};

typedef CFIndex CFPropertyListFormat;
enum {
  kCFPropertyListOpenStepFormat = 1,
  kCFPropertyListXMLFormat_v1_0 = 100,
  kCFPropertyListBinaryFormat_v1_0 = 200
};

// Bounds of the reader, which the writer applies too, so that what is written can be read:
// nesting (a tree can be written when its chain of non-empty arrays and dictionaries is at most
// kQKPlatformPropertyListMaxDepth - 2 deep, counting the root), the length of a document, and the
// memory a tree takes: every object is charged about what it takes in memory (a dictionary 64
// bytes and 40 per entry, an array 64 and 16 per value, a string or key 64 and 2 per UTF-16
// unit, data 64 and its length, any other value 48), and a tree charged more than
// kQKPlatformPropertyListMaxObjectBytes is refused with an error by the reader and the writer
// alike.
enum {
  kQKPlatformPropertyListMaxDepth = 512,                      // nested elements, <plist> included
  kQKPlatformPropertyListMaxInputLength = 256 * 1024 * 1024,  // bytes of a document
  kQKPlatformPropertyListMaxObjectBytes = 384 * 1024 * 1024   // charged memory of one tree
};

// Parses the XML property list in xmlData. Returns the root object (any property-list type)
// with the mutability asked for, or NULL on any error; then *errorString (when errorString is
// not NULL) receives a new string describing the first error, with its line number. On success
// *errorString is set to NULL. The allocator is ignored. A binary property list is recognised
// by its first bytes and read as well (the writer only writes XML).
QK_EXPORT CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef allocator,
                                                            CFDataRef xmlData,
                                                            CFOptionFlags mutabilityOption,
                                                            CFStringRef* errorString);

// Reads one XML property list from stream, which the caller has opened, to the stream's end
// (streamLength 0) or for at most streamLength bytes, and parses it as
// CFPropertyListCreateFromXMLData does. On success *format (when format is not NULL) is
// kCFPropertyListXMLFormat_v1_0. A read error gives NULL and an error string naming it. The
// stream is left open; it is read on the calling thread.
QK_EXPORT CFPropertyListRef CFPropertyListCreateFromStream(
    CFAllocatorRef allocator, CFReadStreamRef stream, CFIndex streamLength,
    CFOptionFlags mutabilityOption, CFPropertyListFormat* format, CFStringRef* errorString);

// Writes propertyList as an XML document to stream, which the caller has opened. Returns the
// number of bytes written; 0 when the tree cannot be written (nothing is written then), when
// format is not kCFPropertyListXMLFormat_v1_0, or when the stream fails (some bytes may have
// been written); then *errorString (when not NULL) gets a new string with the reason. On
// success *errorString is set to NULL.
QK_EXPORT CFIndex CFPropertyListWriteToStream(CFPropertyListRef propertyList,
                                              CFWriteStreamRef stream, CFPropertyListFormat format,
                                              CFStringRef* errorString);

// The XML text of propertyList as new data (the caller releases it), or NULL when the tree
// cannot be written (a type that is not a property-list type, a dictionary key that is not a
// string, text XML cannot carry, nesting deeper than kQKPlatformPropertyListMaxDepth, a date
// outside the years 0000-9999).
QK_EXPORT CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef allocator,
                                                CFPropertyListRef propertyList);

// As CFPropertyListCreateXMLData, with the reason for a failure in *errorString (a new string;
// NULL on success; errorString may be NULL).
QK_EXPORT CFDataRef QKPlatformPropertyListCreateXMLDataWithError(CFPropertyListRef propertyList,
                                                                 CFStringRef* errorString);

// True when propertyList can be written in format: every object is of a property-list type and
// every dictionary key a string, within the nesting bound; for the XML format also every text
// is one XML can carry and every date within the writable years. The OpenStep format takes
// only strings, data, arrays and dictionaries. NULL gives false.
QK_EXPORT Boolean CFPropertyListIsValid(CFPropertyListRef propertyList,
                                        CFPropertyListFormat format);

// True when errorString, a reader's error, says that the input passed one of the reader's
// bounds (its length, its nesting, the memory its tree takes) rather than being malformed: the
// document may be valid, only larger than this reader takes. False for NULL.
QK_EXPORT Boolean QKPlatformPropertyListErrorIsBound(CFStringRef errorString);

// The type of the UID values a binary property list may hold (marker 0x8N: the object
// references of keyed archives), which the reader gives as immutable objects of this type
// (equal when their values are). XML cannot carry them: a tree holding one is not valid for the
// XML format and the writer refuses it.
QK_EXPORT CFTypeID QKPlatformKeyedArchiverUIDGetTypeID(void);
// The value of a UID object. REQUIRES: uid is one (else a fatal programmer error).
QK_EXPORT uint64_t QKPlatformKeyedArchiverUIDGetValue(CFTypeRef uid);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_CFPROPERTYLIST_H_

// CFPropertyListText.h: the text codecs shared by the property-list reader and writer: base64,
// the ISO 8601 date form, integers and reals in their XML spellings, and the check of which
// characters an XML 1.0 document can carry. Pure functions on bytes, safe on any thread.

#ifndef QKCORE_SRC_PLATFORM_CFPROPERTYLISTTEXT_H_
#define QKCORE_SRC_PLATFORM_CFPROPERTYLISTTEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace qk_plist {

// Appends the base64 form of bytes to out, in lines of at most lineLength characters (0: one
// line); each line is preceded by indent tabs and followed by "\n".
void base64Encode(const uint8_t* bytes, size_t length, size_t lineLength, int indent,
                  std::string& out);

// Decodes base64 text; whitespace anywhere is skipped and "=" padding is optional at the end.
// Returns false for any other character, for "=" before the end, or for a dangling single
// character.
bool base64Decode(const char* text, size_t length, std::string& out);

// Seconds since 2001-01-01T00:00:00Z for "YYYY[-MM[-DD[THH[:MM[:SS]]]]]Z" (the only form
// accepted; fields are checked against the calendar). False when the text does not match.
bool parseDate(const char* text, size_t length, double& absoluteTime);

// Appends "YYYY-MM-DDTHH:MM:SSZ" for absoluteTime (rounded down to whole seconds). False for a
// time outside the years 0000 to 9999 or not finite.
bool formatDate(double absoluteTime, std::string& out);

// Parses an <integer> text: optional surrounding whitespace, an optional sign, then decimal
// digits or 0x and hex digits. False when malformed or outside the signed 64-bit range.
// With unsignedBig given, a positive value of 2^63 ... 2^64-1 is taken too: its bits go to
// value and *unsignedBig is set (else cleared).
bool parseInteger(const char* text, size_t length, int64_t& value, bool* unsignedBig = nullptr);

// Parses a <real> text: optional surrounding whitespace, a decimal floating-point number (C
// locale, optional sign), or "nan", "inf", "infinity" with an optional sign (any case).
bool parseReal(const char* text, size_t length, double& value);

// Appends the shortest text that reads back as exactly value ("nan", "+infinity",
// "-infinity" for the special values).
void formatReal(double value, std::string& out);

// True when the UTF-8 text holds only characters of the XML 1.0 Char production (tab, line
// feed, carriage return, U+0020-U+D7FF, U+E000-U+FFFD, U+10000-U+10FFFF) and is well formed.
bool isXmlText(const char* text, size_t length);

}  // namespace qk_plist

#endif  // QKCORE_SRC_PLATFORM_CFPROPERTYLISTTEXT_H_

// Utf.h: the one UTF-8 <-> UTF-16 codec of the platform layer (private to src/platform/).
//
// Every file of the layer that turns bytes into units or units into bytes goes through these
// functions, so that all of them agree on what is well formed. Well-formed UTF-8 is what the
// Unicode standard allows: no overlong forms (C0 AF for "/", C0 80 for NUL), no encoded
// surrogates (ED A0 80), nothing above U+10FFFF (F4 90 80 80, lead bytes F5..FF), no sequence
// cut short, no continuation byte without its lead. Well-formed UTF-16 has every surrogate in
// a high-low pair.
//
// Malformed input is either refused (the caller gives up: a NULL string, a bad name) or
// replaced: each maximal ill-formed subpart becomes one U+FFFD. A maximal subpart is the
// longest run of bytes that starts a well-formed sequence and was cut short, or else a single
// byte; so a truncated "E2 82" is one U+FFFD, while an overlong "C0 AF" (whose C0 starts
// nothing) is two, and so is "ED A0" (ED allows only 80..9F next). In UTF-16, each lone
// surrogate unit is one U+FFFD.
//
// Stateless and reentrant: any thread.
#ifndef QKCORE_SRC_PLATFORM_UTF_H_
#define QKCORE_SRC_PLATFORM_UTF_H_

#include <stddef.h>

#include <string>

namespace qkplatform {
namespace utf {

// What a decoder does with malformed input.
enum class Malformed {
  kRefuse,   // stop and report failure
  kReplace,  // one U+FFFD per maximal ill-formed subpart (per lone surrogate in UTF-16)
};

constexpr char32_t kReplacement = 0xFFFD;
// The code point the one-character readers give for a malformed sequence.
constexpr char32_t kIllFormed = 0xFFFFFFFF;

// Reads one character of UTF-8 from p[0 .. n). REQUIRES: n > 0. Returns the bytes it takes: a
// well-formed sequence's length (1 to 4) with *cp its code point, or the length of the maximal
// ill-formed subpart (1 to 3) with *cp = kIllFormed.
size_t readUtf8(const unsigned char *p, size_t n, char32_t *cp);

// Reads one character of UTF-16 from u[0 .. n). REQUIRES: n > 0. Returns 2 for a surrogate
// pair, else 1; *cp is the code point, or kIllFormed for a lone surrogate.
size_t readUtf16(const char16_t *u, size_t n, char32_t *cp);

// Append one code point. REQUIRES: cp <= 0x10FFFF and not a surrogate.
void appendUtf8(char32_t cp, std::string *out);
void appendUtf16(char32_t cp, std::u16string *out);

// Appends the UTF-16 form of the UTF-8 bytes p[0 .. n) to *out. kRefuse: false at the first
// malformed sequence, *out then as it was. kReplace: always true.
bool utf8ToUtf16(const unsigned char *p, size_t n, std::u16string *out, Malformed malformed);

// Appends the UTF-8 form of the units u[0 .. n) to *out. kRefuse: false for a lone surrogate,
// *out then as it was. kReplace: always true.
bool utf16ToUtf8(const char16_t *u, size_t n, std::string *out, Malformed malformed);

// True when p[0 .. n) is well-formed UTF-8.
bool isUtf8(const unsigned char *p, size_t n);

}  // namespace utf
}  // namespace qkplatform

#endif  // QKCORE_SRC_PLATFORM_UTF_H_

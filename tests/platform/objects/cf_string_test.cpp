// Tests of strings: UTF-16 lengths and surrogates, encodings (UTF-8, ASCII, Latin 1, Mac Roman,
// UTF-16 with and without BOM), buffer limits of GetCString/GetBytes, formatting with %@,
// comparison and search flags, numeric values, splitting, mutation, and CFSTR constants.

#include <gtest/gtest.h>
#include <qkcore/platform/CoreFoundation.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/objects/cf_object.h"

namespace {

// Owns one reference for the test's scope.
struct Ref {
  // May be null when a creator failed; tests that go on to use the object check this first.
  CFTypeRef p;
  // Takes over the caller's reference without retaining it, so pass the result of a Create or Copy
  // call. A borrowed object, such as an array element, would be released once too often.
  explicit Ref(CFTypeRef p) : p(p) {}
  ~Ref() {
    if (p) CFRelease(p);
  }
  // A copy would release the same reference a second time.
  Ref(const Ref&) = delete;
  // An unchecked cast, meant for a Ref that holds a string. The result is borrowed and must not be
  // used after the Ref is gone.
  CFStringRef str() const { return static_cast<CFStringRef>(p); }
};

// Returns a reference the caller owns, normally by wrapping it in Ref. The text ends at its first
// zero byte.
CFStringRef U8(const char* s) {
  return CFStringCreateWithCString(nullptr, s, kCFStringEncodingUTF8);
}

// The result is a std::string of its own, so it can outlive s. That lets tests convert a temporary
// Ref within one expression.
std::string Utf8(CFStringRef s) { return qkcf::utf8(s); }

// Forwards its variable arguments as a va_list, so these tests go through the va_list form of the
// formatter. The caller owns the result. Arguments have to match the conversions in fmt, as the
// compiler does not check them here.
CFStringRef Format(CFStringRef fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  CFStringRef s = CFStringCreateWithFormatAndArguments(nullptr, nullptr, fmt, ap);
  va_end(ap);
  return s;
}

TEST(CFString, Utf16LengthsAndUtf8RoundTrip) {
  // The expected length counts UTF-16 units, not bytes or characters: "a", U+1F600 and "z" make 1
  // + 2 + 1 = 4 units out of six UTF-8 bytes.
  struct Case {
    const char* utf8;
    CFIndex length;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\xC3\xA9", 4},       // é: one unit
      {"\xE2\x82\xAC", 1},      // €: three bytes, one unit
      {"\xF0\x9F\x98\x80", 2},  // U+1F600: a surrogate pair
      {"a\xF0\x9F\x98\x80z", 4},
      {"\xF4\x8F\xBF\xBF", 2},  // U+10FFFF, the last code point
  };
  for (const Case& c : cases) {
    Ref s(U8(c.utf8));
    ASSERT_NE(s.p, nullptr) << c.utf8;
    EXPECT_EQ(CFStringGetLength(s.str()), c.length) << c.utf8;
    char buf[64];
    ASSERT_TRUE(CFStringGetCString(s.str(), buf, sizeof buf, kCFStringEncodingUTF8));
    // Comparing bytes with the input shows that a surrogate pair is joined into one four-byte
    // sequence, rather than encoded as two three-byte ones.
    EXPECT_STREQ(buf, c.utf8);
  }
  Ref smile(U8("\xF0\x9F\x98\x80"));
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, are added to 0xD800 and its lower
  // ten, 0x200, to 0xDC00, which gives 0xD83D and 0xDE00.
  EXPECT_EQ(CFStringGetCharacterAtIndex(smile.str(), 0), 0xD83D);
  EXPECT_EQ(CFStringGetCharacterAtIndex(smile.str(), 1), 0xDE00);
}

TEST(CFString, InvalidUtf8GivesNull) {
  // One bad sequence rejects the whole string, even after good text as in the last row. No
  // replacement character is put in its place.
  const char* cases[] = {
      "\xC3",              // truncated
      "\xC0\xAF",          // overlong '/'
      "\xE0\x80\xAF",      // overlong, three bytes
      "\xED\xA0\x80",      // encoded surrogate U+D800
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xFF",
      "ok\x80",  // stray continuation byte
  };
  for (const char* c : cases) {
    EXPECT_EQ(CFStringCreateWithCString(nullptr, c, kCFStringEncodingUTF8), nullptr) << c;
    // Paths are held to the same strict decoding as ordinary UTF-8 text.
    EXPECT_EQ(CFStringCreateWithFileSystemRepresentation(nullptr, c), nullptr) << c;
  }
  // ASCII ends at 0x7F, so a byte of 0xE9 has no meaning in it and creation fails.
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xE9", kCFStringEncodingASCII), nullptr);
}

TEST(CFString, LoneSurrogateDoesNotConvertToUtf8) {
  // 0xD800 opens a pair, but 'b' is not a low surrogate, so the unit stands alone. Creating a
  // string from units accepts this; the trouble starts when it is converted.
  const UniChar lone[] = {'a', 0xD800, 'b'};
  Ref s(CFStringCreateWithCharacters(nullptr, lone, 3));
  // The old text makes the next check meaningful: a failed conversion has to leave an empty
  // string, not the earlier contents or a partial "a".
  char buf[16] = "untouched";
  EXPECT_FALSE(CFStringGetCString(s.str(), buf, sizeof buf, kCFStringEncodingUTF8));
  EXPECT_STREQ(buf, "");
  EXPECT_FALSE(CFStringGetFileSystemRepresentation(s.str(), buf, sizeof buf));
  // The last argument is the loss byte. With 0 there is no substitute for the surrogate, so the
  // result is null instead of shortened data.
  EXPECT_EQ(CFStringCreateExternalRepresentation(nullptr, s.str(), kCFStringEncodingUTF8, 0),
            nullptr);
  // With a loss byte the surrogate is replaced and conversion goes on.
  UInt8 out[8];
  CFIndex used = 0;
  // The return value counts the UTF-16 units consumed, while used counts the bytes written. Here
  // both are 3, as each unit became one byte.
  EXPECT_EQ(CFStringGetBytes(s.str(), CFRangeMake(0, 3), kCFStringEncodingUTF8, '?', FALSE, out,
                             sizeof out, &used),
            3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), used), "a?b");
  // Without, it stops before the surrogate.
  EXPECT_EQ(CFStringGetBytes(s.str(), CFRangeMake(0, 3), kCFStringEncodingUTF8, 0, FALSE, out,
                             sizeof out, &used),
            1);
  EXPECT_EQ(used, 1);
}

TEST(CFString, MacRomanBothWays) {
  // Each pair is checked in both directions, so a wrong table entry shows up whether it affects
  // decoding or encoding.
  struct Case {
    UInt8 byte;
    UniChar unit;
  } cases[] = {
      {0x41, 'A'},    {0x80, 0x00C4}, {0x8E, 0x00E9}, {0xA5, 0x2022}, {0xAA, 0x2122},
      {0xB9, 0x03C0}, {0xBD, 0x03A9}, {0xCA, 0x00A0}, {0xD0, 0x2013}, {0xDB, 0x20AC},
      {0xDE, 0xFB01}, {0xF0, 0xF8FF}, {0xF5, 0x0131}, {0xFF, 0x02C7},
  };
  for (const Case& c : cases) {
    Ref s(CFStringCreateWithBytes(nullptr, &c.byte, 1, kCFStringEncodingMacRoman, FALSE));
    ASSERT_EQ(CFStringGetLength(s.str()), 1);
    EXPECT_EQ(CFStringGetCharacterAtIndex(s.str(), 0), c.unit) << std::hex << int(c.byte);
    Ref back(CFStringCreateWithCharacters(nullptr, &c.unit, 1));
    // One byte for the character and one for the terminator.
    char buf[2];
    ASSERT_TRUE(CFStringGetCString(back.str(), buf, 2, kCFStringEncodingMacRoman));
    EXPECT_EQ(static_cast<UInt8>(buf[0]), c.byte);
  }
  // Every byte decodes to a distinct unit that encodes back to the same byte.
  UInt8 all[256];
  // The counter is an int because a UInt8 would wrap from 255 to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) all[b] = static_cast<UInt8>(b);
  Ref s(CFStringCreateWithBytes(nullptr, all, 256, kCFStringEncodingMacRoman, FALSE));
  ASSERT_EQ(CFStringGetLength(s.str()), 256);
  UInt8 out[256];
  CFIndex used = 0;
  EXPECT_EQ(CFStringGetBytes(s.str(), CFRangeMake(0, 256), kCFStringEncodingMacRoman, 0, FALSE, out,
                             sizeof out, &used),
            256);
  EXPECT_EQ(used, 256);
  // If two bytes decoded to the same unit, that unit could encode back to just one of them and the
  // arrays would differ. This comparison therefore also proves the units distinct.
  EXPECT_EQ(std::memcmp(all, out, 256), 0);
  // A character outside the table does not convert.
  Ref cyr(U8("\xD0\x96"));  // U+0416
  char buf[4];
  EXPECT_FALSE(CFStringGetCString(cyr.str(), buf, sizeof buf, kCFStringEncodingMacRoman));
}

TEST(CFString, GetCStringBufferLimits) {
  // The é takes two bytes in UTF-8 and one in Latin 1 or Mac Roman, so with the terminator the
  // text needs 7 bytes in the first and 6 in the others.
  Ref s(U8("h\xC3\xA9llo"));  // 6 UTF-8 bytes, 5 units
  // The size is what the call is told, and it can be smaller than the real 16-byte buffer. The
  // expected text is "" wherever the conversion fails.
  struct Case {
    CFIndex size;
    CFStringEncoding enc;
    bool ok;
    const char* expect;
  } cases[] = {
      {7, kCFStringEncodingUTF8, true, "h\xC3\xA9llo"},
      {6, kCFStringEncodingUTF8, false, ""},  // no room for the terminator
      {1, kCFStringEncodingUTF8, false, ""},
      {6, kCFStringEncodingISOLatin1, true, "h\xE9llo"},
      {6, kCFStringEncodingMacRoman, true, "h\x8Ello"},
      {16, kCFStringEncodingASCII, false, ""},  // é is not ASCII
  };
  for (const Case& c : cases) {
    char buf[16];
    // The fill leaves no zero byte in buf, so an expected "" can come only from a terminator the
    // call wrote itself.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(CFStringGetCString(s.str(), buf, c.size, c.enc) != 0, c.ok) << c.size;
    EXPECT_STREQ(buf, c.expect);
  }
  char untouched = 'x';
  // With a size of 0 there is no room even for a terminator, so the failed call must not touch the
  // buffer.
  EXPECT_FALSE(CFStringGetCString(s.str(), &untouched, 0, kCFStringEncodingUTF8));
  EXPECT_EQ(untouched, 'x');
}

TEST(CFString, GetBytesStopsBeforeAWholeCharacterThatDoesNotFit) {
  Ref s(
      U8("a\xF0\x9F\x98\x80"
         "b"));  // units: a, pair, b
  UInt8 buf[8];
  // Starts at a value no call would report, so a count that was left unset is noticed.
  CFIndex used = -1;
  // 4 bytes: 'a' fits, the 4-byte pair does not.
  EXPECT_EQ(
      CFStringGetBytes(s.str(), CFRangeMake(0, 4), kCFStringEncodingUTF8, 0, FALSE, buf, 4, &used),
      1);
  // Three bytes remain after 'a', yet none is filled with part of the four-byte sequence. A caller
  // can continue from unit 1 without splitting a character.
  EXPECT_EQ(used, 1);
  // Measuring with a NULL buffer.
  EXPECT_EQ(CFStringGetBytes(s.str(), CFRangeMake(0, 4), kCFStringEncodingUTF8, 0, FALSE, nullptr,
                             0, &used),
            4);
  // 1 byte for 'a', 4 for the pair and 1 for 'b', from 4 units. Calling first with no buffer gives
  // the size to allocate.
  EXPECT_EQ(used, 6);
  // Three bytes per unit is enough for any string: a unit outside a pair needs at most 3, and a
  // pair needs 4 for its two units. No terminator is included.
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(4, kCFStringEncodingUTF8), 12);
  // The lower bound is the 6 bytes of this string plus its terminator. The exact figure is left
  // open because the function returns an upper estimate.
  EXPECT_GE(CFStringGetMaximumSizeOfFileSystemRepresentation(s.str()), 7);
}

TEST(CFString, Utf16ExternalRepresentation) {
  const UInt8 be_bom[] = {0xFE, 0xFF, 0x00, 'h', 0x00, 'i'};
  const UInt8 le_bom[] = {0xFF, 0xFE, 'h', 0x00, 'i', 0x00};
  const UInt8 be_plain[] = {0x00, 'h', 0x00, 'i'};
  // When external is TRUE the data may begin with a BOM, which sets the byte order and does not
  // become part of the string. The last row skips the two BOM bytes by hand and names the byte
  // order in the encoding instead.
  struct Case {
    const UInt8* bytes;
    CFIndex n;
    CFStringEncoding enc;
    Boolean external;
  } cases[] = {
      {be_bom, 6, kCFStringEncodingUTF16, TRUE},
      {le_bom, 6, kCFStringEncodingUTF16, TRUE},
      {be_plain, 4, kCFStringEncodingUTF16, TRUE},  // no BOM: big endian
      {be_plain, 4, kCFStringEncodingUTF16BE, FALSE},
      {le_bom + 2, 4, kCFStringEncodingUTF16LE, FALSE},
  };
  for (const Case& c : cases) {
    Ref s(CFStringCreateWithBytes(nullptr, c.bytes, c.n, c.enc, c.external));
    ASSERT_NE(s.p, nullptr);
    EXPECT_EQ(Utf8(s.str()), "hi");
  }
  // Five bytes are a BOM, one unit and half of another; an odd length is refused rather than cut
  // down.
  EXPECT_EQ(CFStringCreateWithBytes(nullptr, be_bom, 5, kCFStringEncodingUTF16, TRUE), nullptr);
  // Writing: a host-order BOM, then the units; reading it back gives the same string.
  Ref hi(U8("h\xC3\xA9"));
  Ref data(CFStringCreateExternalRepresentation(nullptr, hi.str(), kCFStringEncodingUTF16, 0));
  // Two bytes of BOM plus two units of two bytes each.
  ASSERT_EQ(CFDataGetLength(static_cast<CFDataRef>(data.p)), 6);
  // The pointer belongs to the data object and is valid while that object lives.
  const UInt8* b = CFDataGetBytePtr(static_cast<CFDataRef>(data.p));
  uint16_t bom;
  // Reading the two bytes as a native integer gives 0xFEFF on a machine of either byte order,
  // which is what host order means here.
  std::memcpy(&bom, b, 2);
  EXPECT_EQ(bom, 0xFEFF);
  Ref again(CFStringCreateFromExternalRepresentation(nullptr, static_cast<CFDataRef>(data.p),
                                                     kCFStringEncodingUTF16));
  EXPECT_TRUE(CFEqual(again.p, hi.p));
}

TEST(CFString, FormatConversions) {
  int v = 7;
  Ref num(CFNumberCreate(nullptr, kCFNumberIntType, &v));
  double half = 1.5;
  Ref dbl(CFNumberCreate(nullptr, kCFNumberDoubleType, &half));
  Ref mut(CFStringCreateMutableCopy(nullptr, 0, CFSTR("mutable")));
  // The Ref temporaries are gone before the loop runs, so each row keeps the text as a
  // std::string. Some rows to trace: 300 through %hhd keeps its low byte, 44; %*d takes 4 as the
  // width and 1 as the value; %.*f turns 2.25 into 2.2, because the tie goes to the even digit. In
  // "%y %d" the unknown conversion consumes nothing, so 3 still reaches %d.
  struct Case {
    std::string got;
    const char* expect;
  } cases[] = {
      {Utf8(Ref(Format(CFSTR("[%@]"), CFSTR("str"))).str()), "[str]"},
      {Utf8(Ref(Format(CFSTR("[%@]"), num.p)).str()), "[7]"},
      {Utf8(Ref(Format(CFSTR("[%@]"), dbl.p)).str()), "[1.5]"},
      {Utf8(Ref(Format(CFSTR("[%@]"), nullptr)).str()), "[(null)]"},
      {Utf8(Ref(Format(CFSTR("[%@]"), mut.p)).str()), "[mutable]"},
      {Utf8(Ref(Format(CFSTR("[%@]"), kCFBooleanFalse)).str()), "[false]"},
      {Utf8(Ref(Format(CFSTR("%.2f%@"), 1.5, CFSTR("KB"))).str()), "1.50KB"},
      {Utf8(Ref(Format(CFSTR("%5d|%-5d|%05d"), 42, 42, 42)).str()), "   42|42   |00042"},
      {Utf8(Ref(Format(CFSTR("%ld %lld %zu %hhd"), -5L, 1LL << 40, size_t{9}, 300)).str()),
       "-5 1099511627776 9 44"},
      {Utf8(Ref(Format(CFSTR("%x %X %#o %u"), 255u, 255u, 8u, 3000000000u)).str()),
       "ff FF 010 3000000000"},
      {Utf8(Ref(Format(CFSTR("%s|%.2s|%6s"), "c\xC3\xA9", "abc", "ab")).str()),
       "c\xC3\xA9|ab|    ab"},
      {Utf8(Ref(Format(CFSTR("%s"), static_cast<const char*>(nullptr))).str()), "(null)"},
      {Utf8(Ref(Format(CFSTR("%C%C"), 0x00E9, 'x')).str()), "\xC3\xA9x"},
      {Utf8(Ref(Format(CFSTR("100%%"))).str()), "100%"},
      {Utf8(Ref(Format(CFSTR("%*d|%.*f"), 4, 1, 1, 2.25)).str()), "   1|2.2"},
      {Utf8(Ref(Format(CFSTR("%2$@ %1$@"), CFSTR("world"), CFSTR("hello"))).str()), "hello world"},
      {Utf8(Ref(Format(CFSTR("%g %e"), 0.5, 1000.0)).str()), "0.5 1.000000e+03"},
      {Utf8(Ref(Format(CFSTR("%8@|%-4@|"), CFSTR("r"), CFSTR("l"))).str()), "       r|l   |"},
      {Utf8(Ref(Format(CFSTR("%y %d"), 3)).str()), "%y 3"},  // unknown: copied, no argument
      {Utf8(Ref(Format(CFSTR("tail %"))).str()), "tail %"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expect);
  // %p prints an address.
  Ref p(Format(CFSTR("%p"), reinterpret_cast<void*>(0x1234)));
  // The pointer is made from a fixed number and is printed but not followed, so the text is
  // predictable.
  EXPECT_EQ(Utf8(p.str()), "0x1234");
  // Append variants.
  CFMutableStringRef m = CFStringCreateMutable(nullptr, 0);
  // Each call formats onto the end of m and keeps what is there: "1-" first, then "two".
  CFStringAppendFormat(m, nullptr, CFSTR("%d-"), 1);
  CFStringAppendFormat(m, nullptr, CFSTR("%@"), CFSTR("two"));
  EXPECT_EQ(Utf8(m), "1-two");
  CFRelease(m);
}

// Width and precision of %s, %@ and %S count characters: a multibyte UTF-8 sequence or a
// surrogate pair is one, and a precision never cuts inside one.
TEST(CFString, FormatWidthAndPrecisionCountCharacters) {
  // The closing 0 is needed by %4S below, which has a width but no precision and so reads up to
  // the terminator.
  const UniChar smile[] = {'a', 0xD83D, 0xDE00, 'b', 0};
  // The literal is split because a hex escape takes in all hex digits that follow: written in one
  // piece, \x80b would be read as a single escape. Several rows below are split for the same
  // reason.
  Ref smileStr(
      U8("a\xF0\x9F\x98\x80"
         "b"));
  // In "[%4@]" the text a, U+1F600, b is three characters in four units, so one space of padding
  // is expected; counting units would give none. "[%4.2s]" first cuts to two characters and then
  // pads with two spaces. In the Mac Roman row 0xFF becomes U+02C7 and 0xC3 becomes U+221A. A lone
  // surrogate given through %ls turns into U+FFFD.
  struct Case {
    std::string got, expect;
  } cases[] = {
      {Utf8(Ref(Format(CFSTR("[%.1s]"),
                       "\xC3\xA9"
                       "a"))
                .str()),
       "[\xC3\xA9]"},
      {Utf8(Ref(Format(CFSTR("[%.2s]"),
                       "\xC3\xA9"
                       "a"))
                .str()),
       "[\xC3\xA9"
       "a]"},
      {Utf8(Ref(Format(CFSTR("[%.0s]"), "\xC3\xA9")).str()), "[]"},
      {Utf8(Ref(Format(CFSTR("[%.1s]"), "\xE2\x82\xAC\xE2\x82\xAC")).str()), "[\xE2\x82\xAC]"},
      {Utf8(Ref(Format(CFSTR("[%.2s]"),
                       "a\xF0\x9F\x98\x80"
                       "b"))
                .str()),
       "[a\xF0\x9F\x98\x80]"},
      {Utf8(Ref(Format(CFSTR("[%.9s]"), "\xC3\xA9")).str()), "[\xC3\xA9]"},
      {Utf8(Ref(Format(CFSTR("[%3s]"), "\xC3\xA9")).str()), "[  \xC3\xA9]"},
      {Utf8(Ref(Format(CFSTR("[%-3s]"), "\xF0\x9F\x98\x80")).str()), "[\xF0\x9F\x98\x80  ]"},
      {Utf8(Ref(Format(CFSTR("[%4.2s]"), "\xC3\xA9\xC3\xA9\xC3\xA9")).str()),
       "[  \xC3\xA9\xC3\xA9]"},
      // Well-formed up to the cut: what lies beyond it is never looked at.
      {Utf8(Ref(Format(CFSTR("[%.1s]"), "\xC3\xA9\xFF")).str()), "[\xC3\xA9]"},
      // Not UTF-8 before the cut: each byte is one Mac Roman character.
      {Utf8(Ref(Format(CFSTR("[%.2s]"), "\xFF\xC3\xA9")).str()), "[\xCB\x87\xE2\x88\x9A]"},
      {Utf8(Ref(Format(CFSTR("[%.2@]"), smileStr.p)).str()), "[a\xF0\x9F\x98\x80]"},
      {Utf8(Ref(Format(CFSTR("[%4@]"), smileStr.p)).str()),
       "[ a\xF0\x9F\x98\x80"
       "b]"},
      {Utf8(Ref(Format(CFSTR("[%.2S]"), smile)).str()), "[a\xF0\x9F\x98\x80]"},
      {Utf8(Ref(Format(CFSTR("[%4S]"), smile)).str()),
       "[ a\xF0\x9F\x98\x80"
       "b]"},
      {Utf8(Ref(Format(CFSTR("[%.2ls]"), L"a\U0001F600b")).str()), "[a\xF0\x9F\x98\x80]"},
      {Utf8(Ref(Format(CFSTR("[%ls]"), L"\xD800")).str()), "[\xEF\xBF\xBD]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expect);
  // The precision is a count of characters, so the text needs no terminator after them.
  const char unterminated[3] = {'\xC3', '\xA9', 'z'};
  // Two characters here are three bytes, exactly the size of the array. Looking for a terminator,
  // or for one more character, would read past its end.
  EXPECT_EQ(Utf8(Ref(Format(CFSTR("%.2s"), unterminated)).str()), "\xC3\xA9z");
  const UniChar units[2] = {'u', 0x00E9};
  // The same limit applies to unit and wide-character arrays, which also end right after the
  // second character.
  EXPECT_EQ(Utf8(Ref(Format(CFSTR("%.2S"), units)).str()), "u\xC3\xA9");
  const wchar_t wide[2] = {L'w', 0x00E9};
  EXPECT_EQ(Utf8(Ref(Format(CFSTR("%.2ls"), wide)).str()), "w\xC3\xA9");
}

TEST(CFString, CompareFlags) {
  // Without flags the units are compared in turn, so "file10" sorts before "file9" because '1' is
  // less than '9'. The numeric flag compares runs of digits as numbers: 10 is above 9, and 010
  // equals 10. Case folding has to cover É and é as well as ASCII letters.
  struct Case {
    const char* a;
    const char* b;
    CFStringCompareFlags flags;
    CFComparisonResult expect;
  } cases[] = {
      {"abc", "abc", 0, kCFCompareEqualTo},
      {"abc", "abd", 0, kCFCompareLessThan},
      {"abc", "ab", 0, kCFCompareGreaterThan},
      {"ABC", "abc", 0, kCFCompareLessThan},
      {"ABC", "abc", kCFCompareCaseInsensitive, kCFCompareEqualTo},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", kCFCompareCaseInsensitive, kCFCompareEqualTo},
      {"file10", "file9", 0, kCFCompareLessThan},
      {"file10", "file9", kCFCompareNumerically, kCFCompareGreaterThan},
      {"file010", "file10", kCFCompareNumerically, kCFCompareEqualTo},
      {"v2.10", "v2.9", kCFCompareNumerically, kCFCompareGreaterThan},
      {"", "a", 0, kCFCompareLessThan},
  };
  for (const Case& c : cases) {
    Ref a(U8(c.a)), b(U8(c.b));
    EXPECT_EQ(CFStringCompare(a.str(), b.str(), c.flags), c.expect) << c.a << " vs " << c.b;
  }
  Ref whole(U8("xxabcxx"));
  // The range applies to the first string alone: {2, 3} picks "abc" out of "xxabcxx", which is
  // then compared with the whole second string.
  EXPECT_EQ(CFStringCompareWithOptions(whole.str(), CFSTR("abc"), CFRangeMake(2, 3), 0),
            kCFCompareEqualTo);
}

TEST(CFString, FindAndAffixes) {
  Ref s(U8("one/two/one"));
  // The text occupies units 0 to 10, with "two" at 4 and the last "one" at 8. An anchored search
  // accepts a match only at the start of the range, or at its end when combined with the backwards
  // flag. An empty needle is reported as not found.
  struct Case {
    const char* needle;
    CFStringCompareFlags flags;
    CFIndex location;
  } cases[] = {
      {"one", 0, 0},
      {"one", kCFCompareBackwards, 8},
      {"ONE", kCFCompareCaseInsensitive, 0},
      {"two", kCFCompareAnchored, kCFNotFound},
      {"one", kCFCompareAnchored | kCFCompareBackwards, 8},
      {"three", 0, kCFNotFound},
      {"", 0, kCFNotFound},
  };
  for (const Case& c : cases) {
    Ref n(U8(c.needle));
    CFRange r = CFStringFind(s.str(), n.str(), c.flags);
    EXPECT_EQ(r.location, c.location) << c.needle;
  }
  CFRange r;
  EXPECT_TRUE(CFStringFindWithOptions(s.str(), CFSTR("/"), CFRangeMake(4, 7), 0, &r));
  // The location counts from the start of the string, not of the searched range; relative to the
  // range it would be 3.
  EXPECT_EQ(r.location, 7);
  // The range starts at unit 5, inside "two", so the match at 4 lies partly outside it and does
  // not count.
  EXPECT_FALSE(CFStringFindWithOptions(s.str(), CFSTR("two"), CFRangeMake(5, 6), 0, &r));
  EXPECT_TRUE(CFStringHasPrefix(s.str(), CFSTR("one/")));
  EXPECT_TRUE(CFStringHasSuffix(s.str(), CFSTR("/one")));
  EXPECT_FALSE(CFStringHasPrefix(s.str(), CFSTR("two")));
  // The suffix is longer than the string, which must give false and not an index before the start.
  EXPECT_FALSE(CFStringHasSuffix(CFSTR("e"), CFSTR("one")));
}

TEST(CFString, IntAndDoubleValues) {
  // Leading blanks and one sign are accepted, then digits are read up to the first other
  // character. Text without digits gives 0, which a caller cannot tell from a real "0". Values out
  // of range clamp to the nearest limit, even when they have far more digits than 64 bits can
  // hold.
  struct Case {
    const char* text;
    SInt32 expect;
  } cases[] = {
      {"42", 42},
      {"  \t-17xyz", -17},
      {"+8", 8},
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-99999999999999999999", INT32_MIN},
      {"0012", 12},
      {"1 2", 1},
  };
  for (const Case& c : cases) {
    Ref s(U8(c.text));
    EXPECT_EQ(CFStringGetIntValue(s.str()), c.expect) << '"' << c.text << '"';
  }
  // Decimal numbers only: hexadecimal, "nan" and "inf" are not numbers here.
  struct DoubleCase {
    const char* text;
    // An exponent counts only if digits follow it: "1e" and "2e+x" keep 1 and 2 and ignore the
    // rest. "0x10" stops after its leading 0.
    double expect;
  } doubles[] = {
      {"  3.25e2 trailing", 325.0},
      {"-0.5", -0.5},
      {"none", 0.0},
      {".5", 0.5},
      {"7.", 7.0},
      {"1e", 1.0},
      {"2e+x", 2.0},
      {"0x10", 0.0},
      {"nan", 0.0},
      {"inf", 0.0},
      {"-infinity", 0.0},
      {"+.", 0.0},
      {"1E-2", 0.01},
  };
  for (const DoubleCase& c : doubles) {
    Ref s(U8(c.text));
    // This comparison allows a few units in the last place, so a tiny rounding difference in a
    // value like 0.01 does not fail the test.
    EXPECT_DOUBLE_EQ(CFStringGetDoubleValue(s.str()), c.expect) << '"' << c.text << '"';
  }
}

TEST(CFString, SeparateAndCombine) {
  // A text with n separators gives n + 1 pieces, empty ones included: "/a//" has three and gives
  // four pieces. Empty text gives one empty piece, not an empty array.
  struct Case {
    const char* text;
    const char* sep;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a/b/c", "/", {"a", "b", "c"}}, {"/a//", "/", {"", "a", "", ""}},
      {"abc", "/", {"abc"}},           {"", "/", {""}},
      {"a::b", "::", {"a", "b"}},
  };
  for (const Case& c : cases) {
    Ref text(U8(c.text)), sep(U8(c.sep));
    Ref arr(CFStringCreateArrayBySeparatingStrings(nullptr, text.str(), sep.str()));
    CFArrayRef a = static_cast<CFArrayRef>(arr.p);
    // Stops the test on a wrong count, because the loop below indexes the array by the expected
    // number of pieces.
    ASSERT_EQ(CFArrayGetCount(a), static_cast<CFIndex>(c.pieces.size())) << c.text;
    for (size_t i = 0; i < c.pieces.size(); ++i)
      EXPECT_EQ(Utf8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(a, i))), c.pieces[i]);
    Ref joined(CFStringCreateByCombiningStrings(nullptr, a, sep.str()));
    // Joining undoes splitting only because empty pieces are kept; dropping them would turn "/a//"
    // into "a".
    EXPECT_EQ(Utf8(joined.str()), c.text);
  }
}

TEST(CFString, Mutation) {
  // A maximum length of 0 means no limit.
  CFMutableStringRef m = CFStringCreateMutable(nullptr, 0);
  CFStringAppend(m, CFSTR("world"));
  CFStringInsert(m, 0, CFSTR("hello "));
  CFStringAppendCString(m, "!", kCFStringEncodingASCII);
  const UniChar pair[] = {0xD83D, 0xDE00};
  // The two surrogates go in together, so they form one character at the end of the string.
  CFStringAppendCharacters(m, pair, 2);
  EXPECT_EQ(Utf8(m), "hello world!\xF0\x9F\x98\x80");
  // Removes six units from unit 5 on, the space and "world", and leaves "hello" followed by "!".
  CFStringDelete(m, CFRangeMake(5, 6));
  EXPECT_EQ(Utf8(m), "hello!\xF0\x9F\x98\x80");
  CFStringReplace(m, CFRangeMake(0, 1), CFSTR("J"));
  // The source grows while it is being appended, so its old contents have to be settled first: 8
  // units become 16, and reading the live length could run on.
  CFStringAppend(m, m);  // appending itself
  EXPECT_EQ(Utf8(m), "Jello!\xF0\x9F\x98\x80Jello!\xF0\x9F\x98\x80");
  // A copy does not follow later changes; a substring copies its units.
  Ref copy(CFStringCreateCopy(nullptr, m));
  Ref sub(CFStringCreateWithSubstring(nullptr, m, CFRangeMake(1, 4)));
  // Replaces the whole contents with "x"; it does not search for anything. The copy and the
  // substring made above must not notice.
  CFStringReplaceAll(m, CFSTR("x"));
  EXPECT_EQ(Utf8(m), "x");
  EXPECT_EQ(Utf8(copy.str()), "Jello!\xF0\x9F\x98\x80Jello!\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8(sub.str()), "ello");
  // Equal content means equal objects and hashes, mutable or not.
  Ref x(U8("x"));
  EXPECT_TRUE(CFEqual(m, x.p));
  // The hash follows the current contents, so changing a mutable string while it is a key in a
  // hashed collection would make it hard to find.
  EXPECT_EQ(CFHash(m), CFHash(x.p));
  CFRelease(m);
}

TEST(CFString, NoCopyCreatorsFreeUnlessToldNot) {
  char* heap = strdup("owned");  // freed by the string creator (ASan would report a leak)
  // The last argument names the allocator that frees the buffer. The default one must match
  // strdup, whose memory comes from malloc. After this call heap belongs to the string and must
  // not be freed here.
  Ref a(CFStringCreateWithCStringNoCopy(nullptr, heap, kCFStringEncodingUTF8, kCFAllocatorDefault));
  EXPECT_EQ(Utf8(a.str()), "owned");
  char stack[] = "kept";
  // kCFAllocatorNull frees nothing, which a stack array requires. The string may keep pointing at
  // the array, so it must not outlive it; b is destroyed before the function's storage goes.
  Ref b(CFStringCreateWithCStringNoCopy(nullptr, stack, kCFStringEncodingUTF8, kCFAllocatorNull));
  EXPECT_EQ(Utf8(b.str()), "kept");
  // Has to come from malloc, because kCFAllocatorMalloc hands it to free.
  UniChar* units = static_cast<UniChar*>(malloc(2 * sizeof(UniChar)));
  units[0] = 'o';
  units[1] = 'k';
  Ref c(CFStringCreateWithCharactersNoCopy(nullptr, units, 2, kCFAllocatorMalloc));
  EXPECT_EQ(Utf8(c.str()), "ok");
}

TEST(CFString, ConstantsAndCStringPtr) {
  // Compares pointers: equal constant text must give one shared object, not merely equal ones.
  // These constants are borrowed, so the test does not release them.
  EXPECT_EQ(CFSTR("same text"), CFSTR("same text"));
  Ref made(U8("same text"));
  EXPECT_TRUE(CFEqual(made.p, CFSTR("same text")));
  // The table is safe to fill from many threads: all of them get one object.
  std::vector<CFStringRef> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&seen, t] { seen[t] = CFSTR("raced constant"); });
  // All threads must be joined before seen is read; until then their writes may still be under
  // way.
  for (auto& t : threads) t.join();
  for (CFStringRef s : seen) EXPECT_EQ(s, seen[0]);
  const char* p = CFStringGetCStringPtr(CFSTR("plain"), kCFStringEncodingUTF8);
  // The function may return null whenever the string has no directly usable bytes in the asked
  // encoding. Plain ASCII is expected to succeed and "café" below to fail, so code using it needs
  // CFStringGetCString to fall back on.
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "plain");
  Ref accented(U8("caf\xC3\xA9"));
  EXPECT_EQ(CFStringGetCStringPtr(accented.str(), kCFStringEncodingUTF8), nullptr);
}

using CFStringDeathTest = testing::Test;

// GoogleTest runs suites whose names end in DeathTest ahead of the others, so the child processes
// are started before other tests create threads.
TEST_F(CFStringDeathTest, MutatingImmutableOrOutOfRangeAborts) {
  // The cast changes the type and not the object, so the string is still immutable and the check
  // has to happen at run time.
  CFMutableStringRef fake = const_cast<CFMutableStringRef>(CFSTR("constant"));
  // The statement runs in a child process, which must die with a message on stderr matching this
  // pattern. The parent's objects are untouched.
  EXPECT_DEATH(CFStringAppend(fake, CFSTR("x")), "CFStringAppend: attempt to mutate");
  // Valid indexes of "ab" are 0 and 1; the length itself is already out of bounds.
  EXPECT_DEATH(CFStringGetCharacterAtIndex(CFSTR("ab"), 2), "index 2 out of bounds");
  CFMutableStringRef m = CFStringCreateMutableCopy(nullptr, 0, CFSTR("abc"));
  // The start at 2 is inside "abc", but 2 + 2 = 4 is past its length of 3, so the end of the range
  // must be checked as well. The braces are escaped because the message is matched as a regular
  // expression.
  EXPECT_DEATH(CFStringDelete(m, CFRangeMake(2, 2)), "range \\{2, 2\\} out of bounds");
  CFRelease(m);
}

}  // namespace

// One argument taken as two different kinds (%1$d %1$s) would be fetched as one type and used
// as the other, a pointer made of an int: such a format gives NULL, as a gap in the positions
// does. The same argument used twice as one kind is fine.
TEST(CFString, FormatRefusesAnArgumentTakenAsTwoKinds) {
  // The one argument would have to be an int for %1$d and a pointer for %1$s. The format is
  // refused as a whole, with no partial text.
  EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%1$d %1$s"), "text"), nullptr);
  // Here the clash is between styles: the plain %d takes the first argument, and %1$@ then asks
  // for the same one as an object.
  EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%d %1$@"), CFSTR("x")), nullptr);
  // A pointer and a long have the same size on a 64-bit target, yet they still count as different
  // kinds.
  EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%1$s %1$ld"), "text"), nullptr);
  // A width taken from an argument counts as a use too: *1$ reads the first argument as an int,
  // while the conversion reads it as a string.
  EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%1$*1$s"), "text"), nullptr);
  // Both conversions take an int, so sharing the argument is allowed: 255 prints as "255" in
  // decimal and "ff" in hexadecimal.
  CFStringRef same = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%1$d-%1$x"), 255);
  ASSERT_NE(same, nullptr);
  char buf[32];
  ASSERT_TRUE(CFStringGetCString(same, buf, sizeof buf, kCFStringEncodingUTF8));
  EXPECT_STREQ(buf, "255-ff");
  CFRelease(same);
}

// Malformed UTF-8 and UTF-16 through every entry point of the platform layer that decodes or
// encodes: one table of ill-formed forms, and for each entry point what it must give (a refusal,
// U+FFFD per maximal ill-formed subpart, or the documented Mac Roman reading).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/platform/Files.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/scoped_temp_dir.h"

namespace {

// Drives one table of ill-formed byte forms through string creation, URL conversion, catalog
// lookup and formatting, each form set between "a" and "b" so that damage to its neighbours shows
// too. Results are read back as UTF-16 units and compared with the table's replacement text, with
// a Mac Roman reading, or with a null result. Two further tests cover the other sides: well-formed
// sequences at the edges of the legal ranges, which must decode, and lone surrogates, which must
// not encode. The fixture supplies a temporary folder for the cases that need real file names.
struct Form {
  const char *what;
  std::string bytes;        // placed between "a" and "b"
  std::u16string replaced;  // what a replacing decoder gives for them
};

// The count is of ill-formed subparts, not bytes. E2 82 is a valid start cut short, so it gives
// one U+FFFD; in E0 80 AF the 80 may not follow E0, so each of the three bytes stands alone and
// gives three.
std::u16string fffd(size_t n) { return std::u16string(n, u'\uFFFD'); }

// A new row must hold neither a NUL nor a '/' byte: the texts are passed as C strings and also
// serve as single file names. In the last row only the first C3 is ill-formed; the second starts a
// valid C3 A9, so the replacing decoder must resume there and give U+00E9.
const Form kMalformed[] = {
    {"overlong '/' (2 bytes)", "\xC0\xAF", fffd(2)},
    {"overlong NUL", "\xC0\x80", fffd(2)},
    {"overlong '/' (3 bytes)", "\xE0\x80\xAF", fffd(3)},
    {"overlong '/' (4 bytes)", "\xF0\x80\x80\xAF", fffd(4)},
    {"overlong U+07FF (3 bytes)", "\xE0\x9F\xBF", fffd(3)},
    {"encoded high surrogate", "\xED\xA0\x80", fffd(3)},
    {"encoded low surrogate", "\xED\xBF\xBF", fffd(3)},
    {"encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", fffd(6)},
    {"above U+10FFFF", "\xF4\x90\x80\x80", fffd(4)},
    {"lead byte F5", "\xF5\x80\x80\x80", fffd(4)},
    {"byte FF", "\xFF", fffd(1)},
    {"truncated 2-byte sequence", "\xC3", fffd(1)},
    {"truncated 3-byte sequence", "\xE2\x82", fffd(1)},
    {"truncated 4-byte sequence", "\xF0\x9F\x98", fffd(1)},
    {"stray continuation byte", "\x80", fffd(1)},
    {"two stray continuation bytes", "\xBF\xBF", fffd(2)},
    {"lead byte followed by a lead byte", "\xC3\xC3\xA9", u"\uFFFD\u00E9"},
};

// Borrows s without releasing it, so the caller keeps its reference. The length is in UTF-16
// units, so a character above U+FFFF takes two places.
std::u16string unitsOf(CFStringRef s) {
  std::u16string u(static_cast<size_t>(CFStringGetLength(s)), u'\0');
  CFStringGetCharacters(s, CFRangeMake(0, CFStringGetLength(s)),
                        reinterpret_cast<UniChar *>(&u[0]));
  return u;
}

// Mac Roman reading of the bytes (the fallback of CFSTR and %s).
std::u16string macRoman(const std::string &bytes) {
  // Mac Roman gives every byte a character of its own, so malformed UTF-8 is still readable here.
  CFStringRef s =
      CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(bytes.data()),
                              static_cast<CFIndex>(bytes.size()), kCFStringEncodingMacRoman, FALSE);
  std::u16string u = unitsOf(s);
  CFRelease(s);
  return u;
}

std::string escaped(const std::string &bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, a byte such as C3 would be negative and index
  // outside kHex. As it is, C3 gives 12 and 3, hence "%C3".
  for (unsigned char c : bytes) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

class MalformedUtf8 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so catalogName never builds a path
    // from an empty root_, which would lie directly under "/".
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
  }
  // Creates the file named by the bytes and gives the name the catalog reports for it.
  std::u16string catalogName(const std::string &bytes) {
    std::string path = root_ + "/" + bytes;
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    close(fd);
    FSRef ref;
    HFSUniStr255 name;
    // Leaves an empty name to return if the catalog call fails without filling it in.
    name.length = 0;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8 *>(path.c_str()), &ref, nullptr), noErr);
    EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, &name, nullptr, nullptr), noErr);
    // Removed only after the lookups, which need the file to exist.
    unlink(path.c_str());
    // The name is counted, not NUL-terminated, so its length must be passed along.
    return std::u16string(reinterpret_cast<const char16_t *>(name.unicode), name.length);
  }
  qktest::ScopedTempDir tmp_{"utf_test"};
  std::string root_;
};

TEST_F(MalformedUtf8, StringCreatorsRefuse) {
  for (const Form &f : kMalformed) {
    SCOPED_TRACE(f.what);
    // Joined at run time because in a single literal the "b" would be read as a further digit of
    // the hex escape before it.
    std::string text = "a" + f.bytes + "b";
    const UInt8 *bytes = reinterpret_cast<const UInt8 *>(text.data());
    EXPECT_EQ(CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringCreateWithBytes(nullptr, bytes, static_cast<CFIndex>(text.size()),
                                      kCFStringEncodingUTF8, FALSE),
              nullptr);
    EXPECT_EQ(CFStringCreateWithFileSystemRepresentation(nullptr, text.c_str()), nullptr);
    CFMutableStringRef m = CFStringCreateMutable(nullptr, 0);
    // The append calls report no status, so a known "x" goes in first: the content afterwards
    // shows that the bad text added nothing, not even its leading "a".
    CFStringAppendCString(m, "x", kCFStringEncodingUTF8);
    CFStringAppendCString(m, text.c_str(), kCFStringEncodingUTF8);
    EXPECT_EQ(unitsOf(m), u"x");  // nothing appended
    CFRelease(m);
  }
}

TEST_F(MalformedUtf8, UrlEscapesAndPathsRefuse) {
  for (const Form &f : kMalformed) {
    SCOPED_TRACE(f.what);
    // The escaped text is plain ASCII, such as "a%C0%AFb", so creating it succeeds and the
    // malformed bytes appear only when the escapes are replaced.
    CFStringRef escapedText = CFStringCreateWithCString(
        nullptr, ("a" + escaped(f.bytes) + "b").c_str(), kCFStringEncodingUTF8);
    ASSERT_NE(escapedText, nullptr);
    EXPECT_EQ(CFURLCreateStringByReplacingPercentEscapes(nullptr, escapedText, CFSTR("")), nullptr);
    CFRelease(escapedText);

    // A path that is not UTF-8 keeps its bytes, but has no string form.
    std::string path = "/tmp/a" + f.bytes + "b";
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const UInt8 *>(path.data()), static_cast<CFIndex>(path.size()),
        FALSE);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle), nullptr);
    EXPECT_EQ(CFURLCopyLastPathComponent(url), nullptr);
    UInt8 back[256];
    // The bytes must come back unchanged, with no U+FFFD in them, or the path would name another
    // file.
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(url, TRUE, back, sizeof back));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back)), path);
    CFRelease(url);
  }
}

TEST_F(MalformedUtf8, CatalogNamesReplaceEachMaximalSubpart) {
  for (const Form &f : kMalformed) {
    SCOPED_TRACE(f.what);
    // The encoded surrogate pair, for example, must give "a", six U+FFFD and "b": ED may not be
    // followed by A0, so the two halves are not joined.
    EXPECT_EQ(catalogName("a" + f.bytes + "b"), u"a" + f.replaced + u"b");
  }
}

TEST_F(MalformedUtf8, FormatAndConstantsReadTheBytesAsMacRoman) {
  for (const Form &f : kMalformed) {
    SCOPED_TRACE(f.what);
    std::string text = "a" + f.bytes + "b";
    CFStringRef s = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%s"), text.c_str());
    ASSERT_NE(s, nullptr);
    // The fallback covers the whole text, not just the bad bytes. For C3 C3 A9 the valid C3 A9 is
    // also read as two Mac Roman characters, giving five units with "a" and "b".
    EXPECT_EQ(unitsOf(s), macRoman(text));
    CFRelease(s);
    // The constant string is not released, unlike s, which came from a Create call.
    EXPECT_EQ(unitsOf(__CFStringMakeConstantString(text.c_str())), macRoman(text));
  }
}

// Guards against a decoder that refuses too much. Several rows are the legal neighbours of
// malformed ones: E0 A0 80 is accepted where E0 9F BF is not, and F4 8F BF BF where F4 90 80 80 is
// not.
TEST_F(MalformedUtf8, WellFormedEdgesDecodeEverywhere) {
  struct Good {
    std::string bytes;
    std::u16string units;
  } good[] = {
      {"\xC2\x80", u"\u0080"},
      {"\xDF\xBF", u"\u07FF"},
      {"\xE0\xA0\x80", u"\u0800"},
      {"\xED\x9F\xBF", u"\uD7FF"},
      {"\xEE\x80\x80", u"\uE000"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xF0\x90\x80\x80", u"\U00010000"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  for (const Good &g : good) {
    std::string text = "a" + g.bytes + "b";
    SCOPED_TRACE(text);
    std::u16string want = u"a" + g.units + u"b";
    CFStringRef s = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(unitsOf(s), want);
    CFRelease(s);
    CFStringRef e = CFStringCreateWithCString(nullptr, ("a" + escaped(g.bytes) + "b").c_str(),
                                              kCFStringEncodingUTF8);
    CFStringRef r = CFURLCreateStringByReplacingPercentEscapes(nullptr, e, CFSTR(""));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(unitsOf(r), want);
    CFRelease(r);
    CFRelease(e);
    CFStringRef f = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%s"), text.c_str());
    // Well-formed text must be decoded as UTF-8 here; the Mac Roman reading would give one unit
    // per byte.
    EXPECT_EQ(unitsOf(f), want);
    CFRelease(f);
    EXPECT_EQ(catalogName(text), want);
  }
}

// Units to bytes: a lone surrogate has no UTF-8 form. Strict entry points refuse it; the loss
// byte replaces it when one is given.
TEST_F(MalformedUtf8, LoneSurrogatesHaveNoBytes) {
  const std::u16string lone[] = {
      std::u16string(u"a") + char16_t(0xD800) + u"b",                     // high alone
      std::u16string(u"a") + char16_t(0xDC00) + u"b",                     // low alone
      std::u16string(u"a") + char16_t(0xDC00) + char16_t(0xD800) + u"b",  // reversed pair
      std::u16string(u"ab") + char16_t(0xD83D),                           // high at the end
  };
  FSRef parent;
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8 *>(root_.c_str()), &parent, nullptr), noErr);
  CFURLRef base = CFURLCreateWithFileSystemPath(nullptr, CFSTR("/tmp"), kCFURLPOSIXPathStyle, TRUE);
  for (const std::u16string &u : lone) {
    SCOPED_TRACE(u.size());
    // Creation takes the units as they are, so the string exists and each refusal below comes from
    // the conversion to bytes.
    CFStringRef s = CFStringCreateWithCharacters(
        nullptr, reinterpret_cast<const UniChar *>(u.data()), static_cast<CFIndex>(u.size()));
    char buf[64];
    EXPECT_FALSE(CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8));
    EXPECT_FALSE(CFStringGetFileSystemRepresentation(s, buf, sizeof buf));
    // A loss byte of 0 means no replacement is allowed, so the conversion fails as a whole.
    EXPECT_EQ(CFStringCreateExternalRepresentation(nullptr, s, kCFStringEncodingUTF8, 0), nullptr);
    CFDataRef lossy = CFStringCreateExternalRepresentation(nullptr, s, kCFStringEncodingUTF8, '?');
    ASSERT_NE(lossy, nullptr);
    std::string text(reinterpret_cast<const char *>(CFDataGetBytePtr(lossy)),
                     static_cast<size_t>(CFDataGetLength(lossy)));
    // Checks only which bytes occur, not how many '?' stand for the surrogates, so the reversed
    // pair may give one or two.
    EXPECT_EQ(text.find_first_not_of("ab?"), std::string::npos) << text;
    CFRelease(lossy);
    EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, s, kCFURLPOSIXPathStyle, FALSE), nullptr);
    EXPECT_EQ(CFURLCreateCopyAppendingPathComponent(nullptr, base, s, FALSE), nullptr);
    EXPECT_EQ(CFURLCreateStringByAddingPercentEscapes(nullptr, s, nullptr, nullptr,
                                                      kCFStringEncodingUTF8),
              nullptr);
    // The parent is a real folder, so the refusal has to come from the name.
    EXPECT_EQ(FSCreateDirectoryUnicode(&parent, static_cast<UniCharCount>(u.size()),
                                       reinterpret_cast<const UniChar *>(u.data()), 0, nullptr,
                                       nullptr, nullptr, nullptr),
              bdNamErr);
    CFRelease(s);
  }
  CFRelease(base);
}

}  // namespace

// Tests of the XML property-list reader and writer: round trips of every value type, the exact
// document the writer emits, mutability options, the limits and malformed input, text that
// XML cannot carry, and Python's plistlib as a peer.

#include <gtest/gtest.h>
#include <math.h>
#include <qkcore/platform/CFPropertyList.h>
#include <qkcore/platform/CFStream.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/platform/CoreFoundation.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/sanitizer_build.h"
#include "common/scoped_temp_dir.h"

namespace {

// Gives any CF string as UTF-8 so results can be compared with literals and printed in failure
// messages. A null string becomes "(null)" and one that cannot be converted becomes
// "(unconvertible)", so a check such as str(err).find(...) fails with readable text instead of
// crashing when no error string was set.
std::string str(CFStringRef s) {
  if (!s) return "(null)";
  // The maximum size is a worst-case bound for the UTF-8 form and does not count the terminator,
  // hence the extra byte.
  CFIndex n = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
  std::string out((size_t)n, '\0');
  if (!CFStringGetCString(s, &out[0], n, kCFStringEncodingUTF8)) return "(unconvertible)";
  // The buffer is larger than most results, so it is cut at the first NUL. A string that holds
  // U+0000 would therefore come back shortened.
  out.resize(strlen(out.c_str()));
  return out;
}

// The caller owns the returned reference, usually by handing it to a Ref. Input ends at the first
// NUL, so text with an embedded U+0000 has to be made with CFStringCreateWithBytes and an explicit
// length.
CFStringRef S(const char* utf8) {
  return CFStringCreateWithCString(nullptr, utf8, kCFStringEncodingUTF8);
}

// I64 and F64 fix the stored number type, so a test decides itself whether the writer sees an
// integer or a real. Both return a reference the caller must release.
CFNumberRef I64(int64_t v) { return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v); }
CFNumberRef F64(double v) { return CFNumberCreate(nullptr, kCFNumberFloat64Type, &v); }

// Owns one reference.
struct Ref {
  CFTypeRef p = nullptr;
  Ref() = default;
  // Takes over the caller's reference without retaining it. Pass only what a Create or Copy call
  // returned; a pointer from a Get call would be released once too often.
  explicit Ref(CFTypeRef q) : p(q) {}
  // Copying is disabled because two holders of one reference would both release it.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) CFRelease(p);
  }
  void reset(CFTypeRef q) {
    if (p) CFRelease(p);
    p = q;
  }
  CFTypeRef get() const { return p; }
};

// Runs the XML or binary reader over the bytes of a string and returns an owned tree, or null on
// failure. When error is given it is overwritten on each call, with "" if the reader set no
// message, so one variable can serve several calls in a test.
CFTypeRef parse(const std::string& xml, CFOptionFlags options, std::string* error) {
  CFDataRef data = CFDataCreate(nullptr, (const UInt8*)xml.data(), (CFIndex)xml.size());
  CFStringRef err = nullptr;
  CFTypeRef r = CFPropertyListCreateFromXMLData(nullptr, data, options, &err);
  CFRelease(data);
  // The message has to be converted before the next line releases it.
  if (error) *error = err ? str(err) : "";
  if (err) CFRelease(err);
  return r;
}

// Returns the document's bytes, or "" when the writer refuses the value. The two cannot be
// confused, because a successful document carries at least its header. The bytes are copied out
// before the data object is released.
std::string write(CFTypeRef plist, std::string* error = nullptr) {
  CFStringRef err = nullptr;
  CFDataRef d = QKPlatformPropertyListCreateXMLDataWithError(plist, &err);
  if (error) *error = err ? str(err) : "";
  if (err) CFRelease(err);
  if (!d) return "";
  std::string out((const char*)CFDataGetBytePtr(d), (size_t)CFDataGetLength(d));
  CFRelease(d);
  return out;
}

// The exact header expected from the writer. It has no DOCTYPE line, and the byte-for-byte
// comparisons below fail if the writer's header changes in any way.
const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n";

std::string doc(const std::string& body) { return std::string(kHead) + body + "</plist>\n"; }

// ---- The writer's document ----

TEST(PropertyListWriter, EmitsHeaderTabsAndSortedKeys) {
  // The callbacks make the containers retain their keys and values and compare keys by content,
  // which the lookups and the early releases in these tests depend on.
  CFMutableDictionaryRef root = CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  Ref keep(root);
  CFMutableDictionaryRef inner = CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFMutableDictionaryRef empty = CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // "hi!" is the bytes 68 69 21, which split into the 6-bit groups 26, 6, 36 and 33 and so give
  // the base64 text "aGkh" expected below.
  Ref n1(I64(-42)), r1(F64(1.5)), s1(S("a<b & c>d")),
      d1(CFDataCreate(nullptr, (const UInt8*)"hi!", 3));
  // Absolute time 0 is the start of 2001 in UTC, so the expected text is 2001-01-01T00:00:00Z.
  Ref date(CFDateCreate(nullptr, 0.0));
  CFArrayAppendValue(list, n1.get());
  CFArrayAppendValue(list, kCFBooleanTrue);
  CFArrayAppendValue(list, empty);
  CFDictionarySetValue(inner, CFSTR("zeta"), r1.get());
  CFDictionarySetValue(inner, CFSTR("alpha"), kCFBooleanFalse);
  // Inserted out of order: the writer sorts.
  CFDictionarySetValue(root, CFSTR("text"), s1.get());
  // The upper-case key checks that sorting goes by character code and not by alphabet: "B" (0x42)
  // comes before "a" (0x61).
  CFDictionarySetValue(root, CFSTR("B"), inner);
  CFDictionarySetValue(root, CFSTR("a"), list);
  CFDictionarySetValue(root, CFSTR("bytes"), d1.get());
  CFDictionarySetValue(root, CFSTR("when"), date.get());
  // The parents hold their own references by now, so the creating references can go; releasing
  // root through keep then frees the whole tree.
  CFRelease(inner);
  CFRelease(list);
  CFRelease(empty);

  // Two layout rules are easy to miss here: base64 lines are indented as deep as their <data> tag,
  // not one level deeper, and an empty dictionary collapses to <dict/>.
  EXPECT_EQ(write(root), doc("<dict>\n"
                             "\t<key>B</key>\n"
                             "\t<dict>\n"
                             "\t\t<key>alpha</key>\n"
                             "\t\t<false/>\n"
                             "\t\t<key>zeta</key>\n"
                             "\t\t<real>1.5</real>\n"
                             "\t</dict>\n"
                             "\t<key>a</key>\n"
                             "\t<array>\n"
                             "\t\t<integer>-42</integer>\n"
                             "\t\t<true/>\n"
                             "\t\t<dict/>\n"
                             "\t</array>\n"
                             "\t<key>bytes</key>\n"
                             "\t<data>\n"
                             "\taGkh\n"
                             "\t</data>\n"
                             "\t<key>text</key>\n"
                             "\t<string>a&lt;b &amp; c&gt;d</string>\n"
                             "\t<key>when</key>\n"
                             "\t<date>2001-01-01T00:00:00Z</date>\n"
                             "</dict>\n"));
  // CFPropertyListCreateXMLData gives the same bytes.
  Ref data(CFPropertyListCreateXMLData(nullptr, root));
  // Checked before the pointer is used, since the next lines read the data's bytes directly.
  ASSERT_NE(data.get(), nullptr);
  EXPECT_EQ(std::string((const char*)CFDataGetBytePtr((CFDataRef)data.get()),
                        (size_t)CFDataGetLength((CFDataRef)data.get())),
            write(root));
}

// A value without any container is a complete document too, and it stands directly under <plist>
// with no indentation.
TEST(PropertyListWriter, ScalarRootsAndSpecialValues) {
  struct Case {
    CFTypeRef value;
    const char* body;
  };
  // The date is one second before 1970, since 978307200 seconds lie between the starts of 1970 and
  // 2001. The last string holds a CR before its LF: the writer must emit the CR as &#13;, because
  // an XML parser turns a raw CR LF into a single LF and the character would be lost on reading.
  Ref a(S("")), b(I64(INT64_MIN)), c(F64(INFINITY)), d(F64(-INFINITY)), e(F64(NAN)), f(F64(1e300)),
      g(F64(0.1)), h(CFDateCreate(nullptr, -978307200.0 - 1)), i(CFDataCreate(nullptr, nullptr, 0)),
      j(S("line1\r\nline2\ttab"));
  const Case cases[] = {
      {a.get(), "<string></string>\n"},      {b.get(), "<integer>-9223372036854775808</integer>\n"},
      {c.get(), "<real>+infinity</real>\n"}, {d.get(), "<real>-infinity</real>\n"},
      {e.get(), "<real>nan</real>\n"},       {f.get(), "<real>1e+300</real>\n"},
      {g.get(), "<real>0.1</real>\n"},       {h.get(), "<date>1969-12-31T23:59:59Z</date>\n"},
      {i.get(), "<data>\n</data>\n"},        {j.get(), "<string>line1&#13;\nline2\ttab</string>\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(write(k.value), doc(k.body)) << k.body;
}

// 57 bytes fill one line of 76 base64 characters, which leaves 43 of the 100 bytes. Of those, 42
// give 56 slashes and the last 0xFF gives "/w==", hence 57 slashes followed by "w==". The tab in
// front of a line does not count towards the 76.
TEST(PropertyListWriter, LongDataWrapsAt76Characters) {
  std::string bytes(100, '\xff');
  Ref d(CFDataCreate(nullptr, (const UInt8*)bytes.data(), (CFIndex)bytes.size()));
  // CFArrayCreate reads its values through a pointer, so the single value needs a variable whose
  // address can be taken.
  CFTypeRef v = d.get();
  Ref arr(CFArrayCreate(nullptr, &v, 1, &kCFTypeArrayCallBacks));
  std::string line76(76, '/');
  EXPECT_EQ(write(arr.get()), doc("<array>\n\t<data>\n\t" + line76 + "\n\t" + std::string(57, '/') +
                                  "w==\n\t</data>\n</array>\n"));
}

TEST(PropertyListWriter, RefusesWhatXmlCannotCarry) {
  // A high surrogate with no low surrogate after it: a CF string can store it, but it has no valid
  // encoding in an XML document.
  UniChar lone = 0xD800;
  // These hold U+0007, the lone surrogate, U+FFFE (EF BF BE in UTF-8) and U+0000. The last is
  // built from an explicit length of 3 because S would stop at the NUL. The date lies 1e12
  // seconds, more than 31,000 years, after 2001 and so has no four-digit year.
  Ref control(S("bell\x07")), surrogate(CFStringCreateWithCharacters(nullptr, &lone, 1)),
      nonchar(S("\xEF\xBF\xBE")),
      zero(CFStringCreateWithBytes(nullptr, (const UInt8*)"a\0b", 3, kCFStringEncodingUTF8, false)),
      farDate(CFDateCreate(nullptr, 1e12));
  const void* keys[] = {CFSTR("k")};
  Ref numberKey(I64(1));
  const void* badKeys[] = {numberKey.get()};
  const void* vals[] = {kCFBooleanTrue};
  Ref dictBadKey(CFDictionaryCreate(nullptr, badKeys, vals, 1, &kCFTypeDictionaryKeyCallBacks,
                                    &kCFTypeDictionaryValueCallBacks));
  // The string that is refused as a value is used again as a key, because the writer reports bad
  // keys with a message of its own.
  const void* ctlKeys[] = {control.get()};
  Ref dictCtlKey(CFDictionaryCreate(nullptr, ctlKeys, vals, 1, &kCFTypeDictionaryKeyCallBacks,
                                    &kCFTypeDictionaryValueCallBacks));
  (void)keys;
  struct Case {
    CFTypeRef value;
    const char* reason;
  } cases[] = {
      {control.get(), "character XML cannot carry"},
      {surrogate.get(), "unpaired"},
      {nonchar.get(), "character XML cannot carry"},
      {zero.get(), "character XML cannot carry"},
      {farDate.get(), "date outside"},
      {dictBadKey.get(), "key is not a string"},
      {dictCtlKey.get(), "key holds a character"},
      {kCFNull, "not a property-list type"},
  };
  // Each value is checked twice: the writer must give no document and a matching reason, and the
  // validity check must agree with it, so that a caller asking first gets the same answer.
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(write(c.value, &err), "");
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_FALSE(CFPropertyListIsValid(c.value, kCFPropertyListXMLFormat_v1_0)) << c.reason;
  }
  EXPECT_EQ(CFPropertyListCreateXMLData(nullptr, control.get()), nullptr);
  // Binary and OpenStep validity check types only.
  EXPECT_TRUE(CFPropertyListIsValid(control.get(), kCFPropertyListBinaryFormat_v1_0));
  // The binary check still looks inside containers: a dictionary with a number as key is refused,
  // although its value is a plain boolean.
  EXPECT_FALSE(CFPropertyListIsValid(dictBadKey.get(), kCFPropertyListBinaryFormat_v1_0));
  // A number is refused for the OpenStep format while the string below is accepted, so the set of
  // allowed types depends on the format asked about.
  EXPECT_FALSE(CFPropertyListIsValid(numberKey.get(), kCFPropertyListOpenStepFormat));
  EXPECT_TRUE(CFPropertyListIsValid(CFSTR("x"), kCFPropertyListOpenStepFormat));
  EXPECT_FALSE(CFPropertyListIsValid(nullptr, kCFPropertyListXMLFormat_v1_0));
}

TEST(PropertyListWriter, CycleAndDepthGiveAnErrorNotACrash) {
  CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(a, a);  // a cycle: the writer must stop at the depth bound
  std::string err;
  EXPECT_EQ(write(a, &err), "");
  EXPECT_NE(err.find("nested deeper"), std::string::npos) << err;
  CFArrayRemoveAllValues(a);  // break the cycle so the array can be freed
  CFRelease(a);

  // The deepest tree the writer accepts is one the reader reads back; one level more is
  // refused by the writer rather than written into a document the reader would refuse.
  auto nested = [](int levels) {
    // Builds an integer wrapped in the given number of arrays, from the inside out. Each new array
    // retains the previous value, so the old reference is dropped at once and the caller ends up
    // owning only the outermost object.
    CFTypeRef cur = I64(7);
    for (int i = 0; i < levels; i++) {
      const void* v = cur;
      CFTypeRef next = CFArrayCreate(nullptr, &v, 1, &kCFTypeArrayCallBacks);
      CFRelease(cur);
      cur = next;
    }
    return cur;
  };
  // The <plist> element and the integer at the centre each use one level. With the bound at 512
  // that leaves 510 arrays, and the 511 of tooDeep make 513 levels.
  const int deepest = kQKPlatformPropertyListMaxDepth - 2;
  Ref ok(nested(deepest));
  std::string e;
  std::string xml = write(ok.get(), &e);
  ASSERT_FALSE(xml.empty()) << e;
  Ref back(parse(xml, kCFPropertyListImmutable, &e));
  ASSERT_NE(back.get(), nullptr) << e;
  EXPECT_TRUE(CFEqual(back.get(), ok.get()));
  Ref tooDeep(nested(deepest + 1));
  EXPECT_EQ(write(tooDeep.get(), &e), "");
  EXPECT_NE(e.find("nested deeper"), std::string::npos) << e;
  // The validity check has to apply the same depth bound as the writer, or it would approve a tree
  // that cannot be written.
  EXPECT_FALSE(CFPropertyListIsValid(tooDeep.get(), kCFPropertyListXMLFormat_v1_0));
}

// ---- Round trips ----

TEST(PropertyListRoundTrip, EveryTypeComesBackEqual) {
  // Each entry is an owned reference, released at the end of the test. The strings hold what XML
  // treats specially: markup characters, "]]>", outer spaces and carriage returns. The dates are
  // whole seconds, as the <date> text has no fraction; the last one falls in the year 2. The
  // literal with "Gr" is split because the following "e" would otherwise be read as part of the
  // hex escape.
  std::vector<CFTypeRef> values = {
      S("plain"),
      S("<tag> & \"quotes\" 'apos' ]]>"),
      S("Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC \xF0\x9F\x98\x80"),
      S("  leading and trailing  "),
      S("cr\rlf\ncrlf\r\ntab\t"),
      S(""),
      I64(0),
      I64(-1),
      I64(INT64_MAX),
      I64(INT64_MIN),
      I64(1LL << 40),
      F64(0.0),
      F64(-2.5),
      F64(1e-300),
      F64(6.02214076e23),
      F64(INFINITY),
      F64(-INFINITY),
      F64(0.1 + 0.2),
      CFDateCreate(nullptr, 0.0),
      CFDateCreate(nullptr, 123456789.0),
      CFDateCreate(nullptr, -63113904000.0 + 86400 * 400),  // early years
  };
  // A string starting with a byte-order mark keeps it.
  UniChar bom[] = {0xFEFF, 'x'};
  values.push_back(CFStringCreateWithCharacters(nullptr, bom, 2));
  // Lengths 1, 2 and 3 cover the padding forms of base64. 57 bytes fill exactly one 76-character
  // line and 58 push a single byte onto a second line, so an error at the wrap shows up here.
  for (size_t n : {0, 1, 2, 3, 4, 57, 58, 256}) {
    std::string bytes;
    for (size_t i = 0; i < n; i++) bytes.push_back((char)(i * 7 + 3));
    values.push_back(CFDataCreate(nullptr, (const UInt8*)bytes.data(), (CFIndex)bytes.size()));
  }
  values.push_back(kCFBooleanTrue);
  values.push_back(kCFBooleanFalse);
  for (CFTypeRef v : values) {
    std::string err;
    std::string xml = write(v, &err);
    ASSERT_FALSE(xml.empty()) << err;
    Ref back(parse(xml, kCFPropertyListImmutable, &err));
    ASSERT_NE(back.get(), nullptr) << err << "\n" << xml;
    EXPECT_TRUE(CFEqual(back.get(), v)) << xml;
    // Writing the value that was read must give the identical text, so loading and saving a file
    // repeatedly does not change it.
    EXPECT_EQ(write(back.get()), xml);
  }
  // All of them in one array and in one dictionary.
  Ref arr(CFArrayCreate(nullptr, (const void**)values.data(), (CFIndex)values.size(),
                        &kCFTypeArrayCallBacks));
  // Dictionary keys must be distinct or entries would merge, so each carries its index. The é in
  // them takes keys beyond ASCII through the same path.
  std::vector<CFTypeRef> keyStrings;
  for (size_t i = 0; i < values.size(); i++) {
    char k[32];
    snprintf(k, sizeof k, "k\xC3\xA9%zu", i);
    keyStrings.push_back(S(k));
  }
  Ref dict(CFDictionaryCreate(nullptr, (const void**)keyStrings.data(), (const void**)values.data(),
                              (CFIndex)values.size(), &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks));
  // The trees are read back as mutable objects and compared with immutable ones, so this also
  // requires equality to depend on content and not on mutability.
  for (CFTypeRef tree : {arr.get(), dict.get()}) {
    std::string err;
    Ref back(parse(write(tree), kCFPropertyListMutableContainersAndLeaves, &err));
    ASSERT_NE(back.get(), nullptr) << err;
    EXPECT_TRUE(CFEqual(back.get(), tree));
  }
  for (CFTypeRef v : values) CFRelease(v);
  for (CFTypeRef v : keyStrings) CFRelease(v);
}

// NaN is left out of the equality tests because it does not compare equal to itself. The number is
// taken out and tested with isnan instead; d starts at 0, so a failed extraction cannot pass.
TEST(PropertyListRoundTrip, NaNStaysNaN) {
  Ref back(parse(doc("<real>nan</real>\n"), kCFPropertyListImmutable, nullptr));
  ASSERT_NE(back.get(), nullptr);
  double d = 0;
  CFNumberGetValue((CFNumberRef)back.get(), kCFNumberFloat64Type, &d);
  EXPECT_TRUE(isnan(d));
}

// ---- The reader ----

TEST(PropertyListReader, AcceptsTheSpellingsOfEachType) {
  struct Case {
    const char* body;
    // A function instead of a ready object, so the expected value is built when its case runs and
    // the loop can own and release it like any other new reference.
    std::function<CFTypeRef()> expected;
  };
  // The expected dates can be worked out from 2001: one day and one hour is 86400 + 3600 = 90000
  // seconds, and 306 days run from 1 March 2000 to 1 January 2001, so one second more reaches
  // 23:59:59 on 29 February. A real too large for a double becomes infinity, whereas an integer
  // out of range is an error. Base64 may lack its padding: "aGk" is read as "hi".
  const Case cases[] = {
      {"<integer>0x7fffffffffffffff</integer>", [] { return (CFTypeRef)I64(INT64_MAX); }},
      {"<integer> -0x10 </integer>", [] { return (CFTypeRef)I64(-16); }},
      {"<integer>+5</integer>", [] { return (CFTypeRef)I64(5); }},
      {"<integer>\n\t-9223372036854775808\n</integer>", [] { return (CFTypeRef)I64(INT64_MIN); }},
      {"<real>1e3</real>", [] { return (CFTypeRef)F64(1000); }},
      {"<real>-Infinity</real>", [] { return (CFTypeRef)F64(-INFINITY); }},
      {"<real> .5 </real>", [] { return (CFTypeRef)F64(0.5); }},
      {"<real>7</real>", [] { return (CFTypeRef)F64(7); }},
      {"<real>1e999</real>", [] { return (CFTypeRef)F64(INFINITY); }},
      {"<date>2001-01-01Z</date>", [] { return (CFTypeRef)CFDateCreate(nullptr, 0); }},
      {"<date>2001-01-02T01Z</date>", [] { return (CFTypeRef)CFDateCreate(nullptr, 90000); }},
      {"<date>2000-02-29T23:59:59Z</date>",
       [] { return (CFTypeRef)CFDateCreate(nullptr, -86400 * 306 - 1); }},
      {"<data> aG\n  kh </data>",
       [] { return (CFTypeRef)CFDataCreate(nullptr, (const UInt8*)"hi!", 3); }},
      {"<data>aGk</data>", [] { return (CFTypeRef)CFDataCreate(nullptr, (const UInt8*)"hi", 2); }},
      {"<data></data>", [] { return (CFTypeRef)CFDataCreate(nullptr, nullptr, 0); }},
      {"<string>&#x1F600;&lt;&amp;&#13;</string>",
       [] { return (CFTypeRef)S("\xF0\x9F\x98\x80<&\r"); }},
      {"<string><![CDATA[<raw> & ]]></string>", [] { return (CFTypeRef)S("<raw> & "); }},
      {"<true> </true>", [] { return (CFTypeRef)CFRetain(kCFBooleanTrue); }},
      {"<dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer></dict>",
       [] {
         // When a key is repeated within one dictionary, the later value wins, so the expected
         // result has a single entry holding 2.
         const void* k[] = {CFSTR("a")};
         Ref two(I64(2));
         const void* v[] = {two.get()};
         return (CFTypeRef)CFDictionaryCreate(nullptr, k, v, 1, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
       }},
      {"<array><!-- comment --><?pi x?></array>",
       [] { return (CFTypeRef)CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks); }},
  };
  for (const Case& c : cases) {
    std::string err;
    Ref got(parse(doc(std::string(c.body) + "\n"), kCFPropertyListImmutable, &err));
    Ref want(c.expected());
    ASSERT_NE(got.get(), nullptr) << c.body << ": " << err;
    EXPECT_TRUE(CFEqual(got.get(), want.get())) << c.body;
    // A successful read must leave the error slot untouched, since callers may look at it.
    EXPECT_EQ(err, "");
  }
  // Without the XML declaration, DOCTYPE or <plist> wrapper too.
  Ref bare(parse("<array><string>x</string></array>", kCFPropertyListImmutable, nullptr));
  ASSERT_NE(bare.get(), nullptr);
  EXPECT_EQ(CFArrayGetCount((CFArrayRef)bare.get()), 1);
  // Other encodings the document declares are honoured.
  std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><string>\xE9</string>";
  // Byte E9 is é in ISO-8859-1 and not valid UTF-8 at this place, so the read succeeds only if the
  // declared encoding is used. The result is C3 A9 once converted to UTF-8.
  Ref l(parse(latin1, kCFPropertyListImmutable, nullptr));
  ASSERT_NE(l.get(), nullptr);
  EXPECT_EQ(str((CFStringRef)l.get()), "\xC3\xA9");
}

TEST(PropertyListReader, RefusesMalformedInputWithAnError) {
  struct Case {
    // The whole document, not just a body as in the test above, because some cases damage or
    // replace the header itself.
    std::string xml;
    const char* reason;
  };
  std::string deep;
  // 512 open arrays inside <plist> make 513 levels. They are not closed: the bound is passed while
  // the tags are still opening, so the depth error comes before any complaint about missing end
  // tags.
  for (int i = 0; i < kQKPlatformPropertyListMaxDepth; i++) deep += "<array>";
  const Case cases[] = {
      {"", "empty input"},
      {"not xml at all", "XML error on line 1"},
      {doc("<dict>\n<key>a</key>\n<string>x</dict>"), "XML error on line 5: mismatched tag"},
      {doc("<dict><key>a</key><string>x</string>"), "XML error"},  // truncated
      {doc("<foo/>"), "unknown element <foo>"},
      {doc("<key>a</key>"), "<key> outside a <dict>"},
      {doc("<array><key>a</key></array>"), "<key> outside a <dict>"},
      {doc("<dict><key>a</key></dict>"), "<key> without a value"},
      {doc("<dict><key>a</key><key>b</key></dict>"), "<key> without a value"},
      {doc("<dict><string>v</string></dict>"), "without a <key>"},
      {doc("<string>a</string><string>b</string>"), "more than one value"},
      {doc(""), "empty <plist>"},
      {doc("<array>text</array>"), "text between elements"},
      {doc("<string>a<true/></string>"), "inside a value element"},
      {doc("<array><plist/></array>"), "<plist> inside"},
      {doc("<integer>18446744073709551616</integer>"), "out-of-range <integer>"},
      {doc("<integer>-9223372036854775809</integer>"), "out-of-range <integer>"},
      {doc("<integer>0x10000000000000000</integer>"), "out-of-range <integer>"},
      {doc("<integer></integer>"), "empty <integer>"},
      {doc("<integer>12abc</integer>"), "malformed"},
      {doc("<integer>1.5</integer>"), "malformed"},
      {doc("<real>one</real>"), "malformed <real>"},
      {doc("<real></real>"), "malformed <real>"},
      {doc("<data>a$b=</data>"), "malformed <data>"},
      {doc("<data>a</data>"), "malformed <data>"},
      {doc("<data>aGk=aGk=</data>"), "malformed <data>"},
      {doc("<date>2020-13-01T00:00:00Z</date>"), "malformed <date>"},
      {doc("<date>2021-02-29T00:00:00Z</date>"), "malformed <date>"},
      {doc("<date>2020-01-01T00:00:00</date>"), "malformed <date>"},
      {doc("<date>2020-01-01T24:00:00Z</date>"), "malformed <date>"},
      {doc("<true>yes</true>"), "<true> is not empty"},
      {doc("<string>\xff\xfe</string>"), "XML error"},
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
       "\"&a;&a;&a;&a;&a;&a;&a;&a;\">]>\n<string>&b;</string>",
       "entity declarations are not allowed on line 2"},
      {"<!DOCTYPE x SYSTEM \"file:///etc/passwd\"><string>&x;</string>", "entity"},
      {"bplist00\xd1\x01\x02", "binary property list: too short"},
      {doc(deep), "nested deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    // Both options run because the reader builds different objects for them, and each must fail
    // with null and the same reason when the tree is half built.
    for (CFOptionFlags opt :
         {kCFPropertyListImmutable, kCFPropertyListMutableContainersAndLeaves}) {
      std::string err;
      CFTypeRef r = parse(c.xml, opt, &err);
      EXPECT_EQ(r, nullptr) << c.xml;
      // Reached only when a case wrongly succeeds; the tree is still released so one failure does
      // not add a leak report.
      if (r) CFRelease(r);
      EXPECT_NE(err.find(c.reason), std::string::npos)
          << "want \"" << c.reason << "\", got \"" << err << "\" for " << c.xml;
    }
  }
  // NULL data, and a NULL error slot.
  EXPECT_EQ(CFPropertyListCreateFromXMLData(nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(parse("<x/>", 0, nullptr), nullptr);
}

TEST(PropertyListReader, DepthJustBelowTheBoundIsRead) {
  std::string open, close;
  // <plist> plus 510 arrays plus one <true/> is 512 nested elements.
  for (int i = 0; i < kQKPlatformPropertyListMaxDepth - 2; i++)
    open += "<array>", close += "</array>";
  std::string err;
  Ref r(parse(doc(open + "<true/>" + close), kCFPropertyListImmutable, &err));
  EXPECT_NE(r.get(), nullptr) << err;
  // One more array than the document above makes 513 levels, so the pair pins the bound from both
  // sides.
  Ref over(parse(doc("<array>" + open + "<true/>" + close + "</array>"), 0, &err));
  EXPECT_EQ(over.get(), nullptr);
}

TEST(PropertyListReader, MutabilityOptions) {
  // The text is parsed once per option, so changes made to one tree cannot hide or cause a result
  // in the next.
  const std::string xml =
      doc("<dict><key>list</key><array><string>s</string><data>aGk=</data></array>"
          "<key>sub</key><dict/></dict>\n");
  // Mutable containers: dictionaries and arrays take changes; strings stay immutable.
  Ref mc(parse(xml, kCFPropertyListMutableContainers, nullptr));
  ASSERT_NE(mc.get(), nullptr);
  // The cast only changes the type the compiler sees. It is valid because the option made the
  // object mutable; the death test below shows what the same cast leads to on an immutable tree.
  CFMutableDictionaryRef root = (CFMutableDictionaryRef)mc.get();
  CFDictionarySetValue(root, CFSTR("new"), kCFBooleanTrue);
  // A Get call returns a borrowed pointer that lives as long as root holds the array, so it is not
  // released here.
  CFMutableArrayRef list = (CFMutableArrayRef)CFDictionaryGetValue(root, CFSTR("list"));
  CFArrayAppendValue(list, kCFBooleanFalse);
  CFDictionarySetValue((CFMutableDictionaryRef)CFDictionaryGetValue(root, CFSTR("sub")), CFSTR("x"),
                       kCFBooleanFalse);
  // Two elements were read and one appended; the dictionary has "list" and "sub" from the document
  // plus "new".
  EXPECT_EQ(CFArrayGetCount(list), 3);
  EXPECT_EQ(CFDictionaryGetCount(root), 3);

  // Mutable leaves too: the string and the data can be changed in place.
  Ref ml(parse(xml, kCFPropertyListMutableContainersAndLeaves, nullptr));
  ASSERT_NE(ml.get(), nullptr);
  CFArrayRef l2 = (CFArrayRef)CFDictionaryGetValue((CFDictionaryRef)ml.get(), CFSTR("list"));
  // The leaves are changed where they sit in the array and then fetched again, so the checks see
  // the tree itself: "s" becomes "stail" and the two bytes of "aGk=" become three.
  CFStringAppend((CFMutableStringRef)CFArrayGetValueAtIndex(l2, 0), CFSTR("tail"));
  CFDataAppendBytes((CFMutableDataRef)CFArrayGetValueAtIndex(l2, 1), (const UInt8*)"!", 1);
  EXPECT_EQ(str((CFStringRef)CFArrayGetValueAtIndex(l2, 0)), "stail");
  EXPECT_EQ(CFDataGetLength((CFDataRef)CFArrayGetValueAtIndex(l2, 1)), 3);
}

TEST(PropertyListReaderDeathTest, ImmutableResultRefusesChanges) {
  // This style runs the test binary afresh for the child process instead of continuing from a
  // plain fork, which matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Ref im(parse(doc("<dict><key>a</key><true/></dict>"), kCFPropertyListImmutable, nullptr));
  ASSERT_NE(im.get(), nullptr);
  // The process must end when an immutable dictionary is changed. The empty pattern accepts any
  // output, so the test does not depend on the wording of the message.
  EXPECT_DEATH(CFDictionarySetValue((CFMutableDictionaryRef)im.get(), CFSTR("b"), kCFBooleanTrue),
               "");
}

TEST(PropertyListReader, LargeDocumentInOneGo) {
  // 20,000 entries in one dictionary: every entry is kept.
  std::string body = "<dict>\n";
  for (int i = 0; i < 20000; i++)
    body += "\t<key>key" + std::to_string(i) + "</key>\n\t<integer>" + std::to_string(i) +
            "</integer>\n";
  body += "</dict>\n";
  std::string err;
  Ref r(parse(doc(body), kCFPropertyListMutableContainersAndLeaves, &err));
  ASSERT_NE(r.get(), nullptr) << err;
  EXPECT_EQ(CFDictionaryGetCount((CFDictionaryRef)r.get()), 20000);
  int64_t v = 0;
  // The value of the last key shows that the entries keep their own values, which the count alone
  // would not.
  CFNumberGetValue((CFNumberRef)CFDictionaryGetValue((CFDictionaryRef)r.get(), CFSTR("key19999")),
                   kCFNumberSInt64Type, &v);
  EXPECT_EQ(v, 19999);
  Ref back(parse(write(r.get()), kCFPropertyListImmutable, &err));
  ASSERT_NE(back.get(), nullptr) << err;
  EXPECT_TRUE(CFEqual(back.get(), r.get()));
}

TEST(PropertyListReader, KeysRepeatedAcrossDictionariesStayIndependent) {
  // 6,000 records with the same short key, the same long key, and one key of their own (more
  // distinct keys than the reader shares): changing or dropping one record's keys leaves every
  // other record as it was read.
  const std::string longKey(80, 'k');
  // The test relies on this being larger than the number of distinct keys the reader shares, so
  // that some records get shared keys and others do not.
  const int kRecords = 6000;
  std::string body = "<array>\n";
  for (int i = 0; i < kRecords; i++)
    body += "<dict><key>name</key><string>n" + std::to_string(i) + "</string><key>" + longKey +
            "</key><integer>" + std::to_string(i) + "</integer><key>only" + std::to_string(i) +
            "</key><true/></dict>\n";
  body += "</array>\n";
  std::string err;
  Ref r(parse(doc(body), kCFPropertyListMutableContainersAndLeaves, &err));
  ASSERT_NE(r.get(), nullptr) << err;
  CFMutableArrayRef records = (CFMutableArrayRef)r.get();
  ASSERT_EQ(CFArrayGetCount(records), kRecords);
  CFMutableDictionaryRef first = (CFMutableDictionaryRef)CFArrayGetValueAtIndex(records, 0);
  // Removing and setting the key again makes this dictionary drop its reference to a key object
  // that other records may use as well. If the reader's sharing had the ownership wrong, those
  // records would be damaged by it.
  CFDictionaryRemoveValue(first, CFSTR("name"));
  CFDictionarySetValue(first, CFSTR("name"), CFSTR("renamed"));
  Ref longName(S(longKey.c_str()));
  CFDictionaryRemoveValue(first, longName.get());
  // From here on index i holds the record read as number i + 1, which is why the loop expects "n"
  // + (i + 1).
  CFArrayRemoveValueAtIndex(records, 1);  // the whole second record goes
  // After the removal 5999 records are left, so kRecords - 2 = 5998 is the last valid index. It
  // holds record 5999, and indexes 4094 and 4095 hold records 4095 and 4096.
  for (CFIndex i : {CFIndex(1), CFIndex(4094), CFIndex(4095), CFIndex(kRecords - 2)}) {
    SCOPED_TRACE(i);
    CFDictionaryRef d = (CFDictionaryRef)CFArrayGetValueAtIndex(records, i);
    ASSERT_EQ(CFDictionaryGetCount(d), 3);
    EXPECT_EQ(str((CFStringRef)CFDictionaryGetValue(d, CFSTR("name"))),
              "n" + std::to_string(i + 1));
    // Starts at a value no record has, so a number that could not be read is not mistaken for a
    // real one.
    int64_t v = -1;
    CFNumberGetValue((CFNumberRef)CFDictionaryGetValue(d, longName.get()), kCFNumberSInt64Type, &v);
    EXPECT_EQ(v, i + 1);
    Ref own(S(("only" + std::to_string(i + 1)).c_str()));
    EXPECT_EQ(CFDictionaryGetValue(d, own.get()), kCFBooleanTrue);
  }
  // This record started with three keys, lost the long one and had "name" replaced, so "name" and
  // "only0" remain.
  EXPECT_EQ(CFDictionaryGetCount(first), 2);
  EXPECT_EQ(str((CFStringRef)CFDictionaryGetValue(first, CFSTR("name"))), "renamed");
  Ref back(parse(write(r.get()), kCFPropertyListImmutable, &err));
  ASSERT_NE(back.get(), nullptr) << err;
  EXPECT_TRUE(CFEqual(back.get(), r.get()));
}

// ---- Python's plistlib as a peer ----

class PlistlibPeer : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so the tests can rely on a
  // working python3 and on dir_ naming an existing directory.
  void SetUp() override {
    if (system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "python3 with plistlib is not available";
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  // Saves the script in the temporary directory, runs it there and returns what it printed.
  // Because of the cd, plain file names in a script refer to dir_, where the C++ side opens the
  // same files. Only standard output is captured; a Python exception shows up as a non-zero exit
  // status.
  std::string run(const std::string& script) {
    std::string path = dir_ + "/peer.py";
    FILE* f = fopen(path.c_str(), "w");
    fputs(script.c_str(), f);
    // Closing flushes the script to disk, which has to happen before python3 opens it.
    fclose(f);
    std::string out;
    FILE* p = popen(("cd '" + dir_ + "' && python3 peer.py").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Called only after the output was read to its end, so the child is not cut off while still
    // printing. The status is 0 only if the script ran through.
    EXPECT_EQ(pclose(p), 0) << out;
    return out;
  }
  qktest::ScopedTempDir tmp_{"plist_test"};
  std::string dir_;
};

TEST_F(PlistlibPeer, ReadsWhatPlistlibWrites) {
  // The tree puts each kind of value plistlib can write next to the extremes of a signed 64-bit
  // integer, non-ASCII text beyond the basic plane, and empty containers.
  run(R"PY(
import plistlib, datetime
tree = {
  "nested": {"deeper": {"int": -7, "big": 2**63 - 1, "small": -2**63}},
  "list": [1, 2.5, "three", True, False, b"\x00\x01\xfe\xff", [], {}],
  "text": "a < b & c > d \u00e9\u20ac\U0001F600",
  "when": datetime.datetime(2024, 2, 29, 13, 14, 15),
  "flags": {"on": True, "off": False},
  "real": 1e-300,
}
with open("from_python.plist", "wb") as f:
    plistlib.dump(tree, f)
)PY");
  FILE* f = fopen((dir_ + "/from_python.plist").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string xml;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) xml.append(buf, n);
  fclose(f);
  std::string err;
  Ref r(parse(xml, kCFPropertyListImmutable, &err));
  ASSERT_NE(r.get(), nullptr) << err;
  CFDictionaryRef root = (CFDictionaryRef)r.get();
  // Follows a path of keys down from the root and returns a borrowed value, or null as soon as a
  // key is missing. Each value before the last must be a dictionary, since it is cast without a
  // check: {"nested", "deeper", "big"} passes through two of them.
  auto at = [&](std::initializer_list<const char*> path) {
    CFTypeRef cur = root;
    for (const char* k : path) {
      Ref key(S(k));
      cur = CFDictionaryGetValue((CFDictionaryRef)cur, key.get());
      if (!cur) return (CFTypeRef) nullptr;
    }
    return cur;
  };
  int64_t v = 0;
  CFNumberGetValue((CFNumberRef)at({"nested", "deeper", "big"}), kCFNumberSInt64Type, &v);
  EXPECT_EQ(v, INT64_MAX);
  CFNumberGetValue((CFNumberRef)at({"nested", "deeper", "small"}), kCFNumberSInt64Type, &v);
  EXPECT_EQ(v, INT64_MIN);
  CFNumberGetValue((CFNumberRef)at({"nested", "deeper", "int"}), kCFNumberSInt64Type, &v);
  EXPECT_EQ(v, -7);
  EXPECT_EQ(str((CFStringRef)at({"text"})), "a < b & c > d \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // Compared by pointer: the reader must return the shared boolean constants themselves, not equal
  // numbers.
  EXPECT_EQ(at({"flags", "on"}), (CFTypeRef)kCFBooleanTrue);
  EXPECT_EQ(at({"flags", "off"}), (CFTypeRef)kCFBooleanFalse);
  // 2024-02-29T13:14:15Z
  EXPECT_EQ(CFDateGetAbsoluteTime((CFDateRef)at({"when"})), 1709212455.0 - 978307200.0);
  CFArrayRef list = (CFArrayRef)at({"list"});
  // Stops the test on a wrong count, because the lines below index into the list without further
  // checks.
  ASSERT_EQ(CFArrayGetCount(list), 8);
  double d = 0;
  CFNumberGetValue((CFNumberRef)CFArrayGetValueAtIndex(list, 1), kCFNumberFloat64Type, &d);
  EXPECT_EQ(d, 2.5);
  CFDataRef bytes = (CFDataRef)CFArrayGetValueAtIndex(list, 5);
  ASSERT_EQ(CFDataGetLength(bytes), 4);
  EXPECT_EQ(memcmp(CFDataGetBytePtr(bytes), "\x00\x01\xfe\xff", 4), 0);
  // And what we write back from it, plistlib reads as the same tree.
  std::string again = write(root);
  // Binary mode keeps the bytes exactly as the writer produced them.
  f = fopen((dir_ + "/from_us.plist").c_str(), "wb");
  fwrite(again.data(), 1, again.size(), f);
  fclose(f);
  // The comparison is left to Python, so this side's own idea of equality plays no part. On a
  // difference both trees are printed. The tree must not contain NaN, which would make equal
  // documents compare as different.
  EXPECT_EQ(run(R"PY(
import plistlib
a = plistlib.load(open("from_python.plist", "rb"))
b = plistlib.load(open("from_us.plist", "rb"))
print("same" if a == b else "different: %r\n%r" % (a, b))
)PY"),
            "same\n");
}

// ---- Streams ----

namespace stream_tests {

// Already laid out exactly as the writer would print it, tabs and newlines included, because one
// test below compares the written bytes with this text. The number in each entry reveals lost or
// reordered elements, and the &amp; puts an entity in each of them.
std::string bigDocument() {
  std::string body = "<array>\n";
  for (int i = 0; i < 20000; i++)
    body += "\t<string>entry " + std::to_string(i) + " &amp;</string>\n";
  return doc(body + "</array>\n");  // about 600 KB: many reads of the stream
}

TEST(PropertyListStream, ReadsOneListToTheStreamsEnd) {
  std::string xml = bigDocument();
  Ref data(CFDataCreate(nullptr, (const UInt8*)xml.data(), (CFIndex)xml.size()));
  CFReadStreamRef rs = CFReadStreamCreateWithData(nullptr, (CFDataRef)data.get());
  ASSERT_TRUE(CFReadStreamOpen(rs));
  CFPropertyListFormat format = 0;
  CFStringRef err = nullptr;
  // A length of 0 means no limit: the stream is read until it ends. The format is reported through
  // its slot only as a result; the caller does not choose it.
  Ref r(CFPropertyListCreateFromStream(nullptr, rs, 0, kCFPropertyListMutableContainersAndLeaves,
                                       &format, &err));
  ASSERT_NE(r.get(), nullptr) << str(err);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(format, kCFPropertyListXMLFormat_v1_0);
  EXPECT_EQ(CFArrayGetCount((CFArrayRef)r.get()), 20000);
  EXPECT_EQ(str((CFStringRef)CFArrayGetValueAtIndex((CFArrayRef)r.get(), 19999)), "entry 19999 &");
  // Reaching the end state shows the reader drained the stream, not just stopped after the closing
  // tag.
  EXPECT_EQ(CFReadStreamGetStatus(rs), kCFStreamStatusAtEnd);
  CFReadStreamClose(rs);
  CFRelease(rs);
}

TEST(PropertyListStream, StreamLengthLimitsWhatIsRead) {
  std::string one = doc("<string>first</string>\n");
  std::string xml = one + "trailing bytes that are not read";
  Ref data(CFDataCreate(nullptr, (const UInt8*)xml.data(), (CFIndex)xml.size()));
  CFReadStreamRef rs = CFReadStreamCreateWithData(nullptr, (CFDataRef)data.get());
  CFReadStreamOpen(rs);
  // The limit is exactly the first document's length. One that was ignored would bring in the
  // trailing text, which makes the document malformed. Null slots for format and error must be
  // accepted.
  Ref r(CFPropertyListCreateFromStream(nullptr, rs, (CFIndex)one.size(), 0, nullptr, nullptr));
  ASSERT_NE(r.get(), nullptr);
  EXPECT_EQ(str((CFStringRef)r.get()), "first");
  CFRelease(rs);
  // Cut short, the same stream gives an error, not a partial tree.
  rs = CFReadStreamCreateWithData(nullptr, (CFDataRef)data.get());
  CFReadStreamOpen(rs);
  CFStringRef err = nullptr;
  // Twelve bytes less removes the 9 of "</plist>" with its newline, the newline before it and the
  // "g>" of "</string>", so the input stops in the middle of a tag.
  EXPECT_EQ(CFPropertyListCreateFromStream(nullptr, rs, (CFIndex)one.size() - 12, 0, nullptr, &err),
            nullptr);
  EXPECT_NE(str(err).find("XML error"), std::string::npos) << str(err);
  CFRelease(err);
  CFRelease(rs);
}

TEST(PropertyListStream, ReadErrorOfTheStreamIsReported) {
  // The process id keeps the name from colliding with another run, since the test needs a path
  // where no file exists.
  std::string path = ::testing::TempDir() + "qk_plist_missing_file_" + std::to_string(getpid());
  Ref p(S(path.c_str()));
  Ref url(
      CFURLCreateWithFileSystemPath(nullptr, (CFStringRef)p.get(), kCFURLPOSIXPathStyle, false));
  CFReadStreamRef rs = CFReadStreamCreateWithFile(nullptr, (CFURLRef)url.get());
  CFReadStreamOpen(rs);  // the file does not exist: the stream is in its error state
  CFStringRef err = nullptr;
  EXPECT_EQ(CFPropertyListCreateFromStream(nullptr, rs, 0, 0, nullptr, &err), nullptr);
  EXPECT_NE(str(err).find("read error on the stream"), std::string::npos) << str(err);
  CFRelease(err);
  CFRelease(rs);
  // A null stream gives null and nothing else, even with no slot to report the reason in.
  EXPECT_EQ(CFPropertyListCreateFromStream(nullptr, nullptr, 0, 0, nullptr, nullptr), nullptr);
}

TEST(PropertyListStream, WritesTheSameBytesAsCreateXMLData) {
  std::string xml = bigDocument();
  Ref tree(parse(xml, 0, nullptr));
  ASSERT_NE(tree.get(), nullptr);
  // This kind of stream collects the output in memory and grows as needed, so the write cannot
  // fail for lack of room.
  CFWriteStreamRef ws = CFWriteStreamCreateWithAllocatedBuffers(nullptr, nullptr);
  ASSERT_TRUE(CFWriteStreamOpen(ws));
  CFStringRef err = nullptr;
  CFIndex n = CFPropertyListWriteToStream(tree.get(), ws, kCFPropertyListXMLFormat_v1_0, &err);
  EXPECT_EQ(err, nullptr);
  // The collected bytes are fetched while the stream object still exists; the copy is owned here
  // and outlives it.
  Ref written(CFWriteStreamCopyProperty(ws, kCFStreamPropertyDataWritten));
  CFWriteStreamClose(ws);
  CFRelease(ws);
  ASSERT_NE(written.get(), nullptr);
  // The return value is the number of bytes written, and it must match what really arrived in the
  // stream.
  EXPECT_EQ(n, CFDataGetLength((CFDataRef)written.get()));
  EXPECT_EQ(std::string((const char*)CFDataGetBytePtr((CFDataRef)written.get()), (size_t)n), xml);
}

TEST(PropertyListStream, WriteFailuresGiveZeroAndAReason) {
  // Far smaller than the document header alone, so the first case runs out of space before it
  // reaches the string.
  UInt8 small[16];
  struct Case {
    CFTypeRef tree;
    CFPropertyListFormat format;
    const char* reason;
  };
  Ref bad(S("nul\x01"));
  const Case cases[] = {
      {CFSTR("a string longer than sixteen bytes"), kCFPropertyListXMLFormat_v1_0,
       "the stream is full after 16 of"},
      {CFSTR("x"), kCFPropertyListBinaryFormat_v1_0, "only the XML property-list format"},
      {bad.get(), kCFPropertyListXMLFormat_v1_0, "character XML cannot carry"},
  };
  for (const Case& c : cases) {
    CFWriteStreamRef ws = CFWriteStreamCreateWithBuffer(nullptr, small, sizeof small);
    CFWriteStreamOpen(ws);
    CFStringRef err = nullptr;
    // The result is 0 even when, as in the first case, 16 bytes did reach the buffer, so a caller
    // must not take it as the amount written.
    EXPECT_EQ(CFPropertyListWriteToStream(c.tree, ws, c.format, &err), 0);
    EXPECT_NE(str(err).find(c.reason), std::string::npos) << str(err);
    if (err) CFRelease(err);
    CFRelease(ws);
  }
}

}  // namespace stream_tests

// ---- Binary property lists ----

// A binary list of the given objects (each its marker and content, references of refSize
// bytes already in it), 4-byte offsets, top object `top`; the trailer's fields can be
// overridden to damage it.
struct Trailer {
  // Cases set these by position, so the order of the fields matters: {1, ~0ull, 3} means reference
  // size 1, the real count, and top object 3.
  int refSize = 1;
  // ~0ull means "use the true value" for the count and the table position, so a case overrides
  // only the field it wants to damage.
  uint64_t count = ~0ull, top = 0, tableOffset = ~0ull;
  int offsetSize = 4;
};
// Lays out the header, the objects, the offset table and the trailer in that order, noting where
// each object starts; the first is at offset 8, right after "bplist00". Nothing is checked, as
// damaged input is the purpose. The trailer is 6 zero bytes, two size bytes and three 8-byte
// numbers, 32 bytes in all.
std::string bplist(const std::vector<std::string>& objects, Trailer t = {}) {
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  for (const std::string& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  uint64_t table = out.size();
  for (uint64_t off : offsets)
    for (int i = t.offsetSize - 1; i >= 0; i--) out += (char)((off >> (8 * i)) & 0xFF);
  // Appends a 64-bit number with its highest byte first, the byte order used throughout the
  // format.
  auto be = [&](uint64_t v) {
    for (int i = 7; i >= 0; i--) out += (char)((v >> (8 * i)) & 0xFF);
  };
  out += std::string(6, '\0');
  out += (char)t.offsetSize;
  out += (char)t.refSize;
  be(t.count == ~0ull ? objects.size() : t.count);
  be(t.top);
  be(t.tableOffset == ~0ull ? table : t.tableOffset);
  return out;
}

// Takes int values so that numbers above 0x7F and character literals can be mixed in one list;
// each is cut to one byte. Embedded zeros are kept because the string is filled byte by byte.
std::string b(std::initializer_list<int> bytes) {
  std::string s;
  for (int c : bytes) s += (char)c;
  return s;
}

TEST(PropertyListBinary, RefusesDamagedInputWithAReason) {
  std::vector<std::string> deep;  // 600 arrays, each holding the next (2-byte references)
  // 0xA1 marks an array with one element, followed here by the index of the next object with its
  // high byte first. More than 255 objects do not fit one-byte references, which is why this input
  // is built with a reference size of 2.
  for (int i = 0; i < 600; i++) deep.push_back(b({0xA1, (i + 1) >> 8, (i + 1) & 0xFF}));
  deep.push_back(b({0x08}));
  struct Case {
    const char* name;
    // Some damage in numbers: a table offset of 8 points at the object itself; 5F 10 FF announces
    // 255 characters but only one follows; 5F 22 puts a real's marker where the length integer
    // belongs; marker 14 starts a 16-byte integer whose upper half is 1, which is 2^64; and D1 01
    // 01 uses object 1, the integer 5, as both key and value.
    std::string input;
    const char* reason;
  } cases[] = {
      {"self reference", bplist({b({0xA1, 0x00})}), "refers to itself"},
      {"cycle of two", bplist({b({0xA1, 0x01}), b({0xA1, 0x00})}), "refers to itself"},
      {"reference out of range", bplist({b({0xA1, 0x05})}), "object reference out of range"},
      {"offset into the table", bplist({b({0x08})}, {1, ~0ull, 0, 8, 4}), "offset table outside"},
      {"huge object count", bplist({b({0x08})}, {1, 1ull << 40}), "does not fit"},
      {"top beyond the objects", bplist({b({0x08})}, {1, ~0ull, 3}), "bad object count"},
      {"reference size 0", bplist({b({0x08})}, {0}), "bad offset or reference size"},
      {"string past its end", bplist({b({0x5F, 0x10, 0xFF, 'a'})}), "runs past"},
      {"count without an integer", bplist({b({0x5F, 0x22, 0x01})}), "bad count"},
      {"integer beyond 64 bits",
       bplist({b({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})}), "beyond 64 bits"},
      {"key that is not a string", bplist({b({0xD1, 0x01, 0x01}), b({0x10, 0x05})}),
       "key is not a string"},
      {"unknown type", bplist({b({0x70})}), "unknown object type"},
      {"null", bplist({b({0x00})}), "null"},
      {"nested too deep", bplist(deep, {2}), "nested deeper than 512 levels"},
      {"short", "bplist00\x08", "too short"},
  };
  for (const Case& c : cases) {
    std::string err;
    Ref r(parse(c.input, kCFPropertyListImmutable, &err));
    EXPECT_EQ(r.get(), nullptr) << c.name;
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.name << ": " << err;
  }
}

// A valid binary list may hold what XML cannot carry: it reads, and only a save as XML
// refuses it (a reader that refused such a file made a registry set it aside as damaged).
TEST(PropertyListBinary, ReadsValuesXMLCannotCarryAndTheWriterRefusesThem) {
  // Builds a date object: marker 0x33 and then the eight bytes of the double, highest first.
  // memcpy is used to get at the bits because reading a double through an integer pointer is
  // undefined behaviour.
  auto date = [](double seconds) {
    uint64_t bits;
    memcpy(&bits, &seconds, 8);
    std::string o = b({0x33});
    for (int i = 7; i >= 0; i--) o += (char)((bits >> (8 * i)) & 0xFF);
    return o;
  };
  struct Case {
    const char* name;
    std::string value;  // the object under the key "k"
    // The inputs in numbers: 52 is an ASCII string of two characters, 61 a UTF-16 string of one
    // unit, and 81 a UID of two bytes. -7e10 seconds is about 2,218 years before 2001 and 3e11
    // about 9,506 years after it, so neither date has a year from 0 to 9999.
    const char* writerReason;
  } cases[] = {
      {"ASCII string with U+0000", b({0x52, 'a', 0x00}), "XML cannot carry"},
      {"UTF-16 string with U+0007", b({0x61, 0x00, 0x07}), "XML cannot carry"},
      {"UID", b({0x81, 0x01, 0x02}), "not a property-list type"},
      {"date before the year 0", date(-7e10), "date"},
      {"date after the year 9999", date(3e11), "date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    // Object 0 is a dictionary with one entry, whose key is object 1 ("k") and whose value is
    // object 2, the case's own bytes.
    Ref r(parse(bplist({b({0xD1, 0x01, 0x02}), b({0x51, 'k'}), c.value}),
                kCFPropertyListMutableContainersAndLeaves, &err));
    ASSERT_NE(r.get(), nullptr) << err;
    CFTypeRef v = CFDictionaryGetValue((CFDictionaryRef)r.get(), CFSTR("k"));
    ASSERT_NE(v, nullptr);
    // Only the UID case enters here; its bytes 01 02 are read with the high byte first and give
    // 0x0102.
    if (CFGetTypeID(v) == QKPlatformKeyedArchiverUIDGetTypeID()) {
      EXPECT_EQ(QKPlatformKeyedArchiverUIDGetValue(v), 0x0102u);
    }
    CFStringRef why = nullptr;
    // The whole dictionary is written, not the value alone, so the refusal has to come from inside
    // a container.
    Ref xml(QKPlatformPropertyListCreateXMLDataWithError(r.get(), &why));
    EXPECT_EQ(xml.get(), nullptr);
    ASSERT_NE(why, nullptr);
    EXPECT_NE(str(why).find(c.writerReason), std::string::npos) << str(why);
    CFRelease(why);
  }
}

// A reference used many times: an immutable object is shared, so a small file that names
// one container from everywhere (2^40 uses here) reads at once into a few objects; mutable
// objects are built per use, and the bound that grows with the input (16 MiB for a small file)
// refuses them long before the reader's general bound.
TEST(PropertyListBinary, SharesImmutableReferencesAndBoundsCopiesByTheInput) {
  std::vector<std::string> laughs;
  // Each of the 40 arrays names the next one twice, which doubles the number of paths per level
  // while the file holds only 41 objects.
  for (int i = 0; i < 40; i++) laughs.push_back(b({0xA2, i + 1, i + 1}));
  laughs.push_back(b({0x51, 'x'}));
  const std::string file = bplist(laughs);
  std::string err;
  Ref shared(parse(file, kCFPropertyListImmutable, &err));
  ASSERT_NE(shared.get(), nullptr) << err;
  CFArrayRef top = (CFArrayRef)shared.get();
  // Equal pointers, not just equal contents, prove that the two references led to one object.
  EXPECT_EQ(CFArrayGetValueAtIndex(top, 0), CFArrayGetValueAtIndex(top, 1));
  for (CFOptionFlags m :
       {kCFPropertyListMutableContainers, kCFPropertyListMutableContainersAndLeaves}) {
    Ref copied(parse(file, m, &err));
    EXPECT_EQ(copied.get(), nullptr);
    // 16777216 is 16 MiB. The error must come from this bound and not from depth, as the file
    // nests only about 40 levels.
    EXPECT_NE(err.find("more than 16777216 bytes of memory"), std::string::npos) << err;
  }
  // Within the bound every use of a mutable object has its own copy; immutable leaves (the
  // string under mutable containers) are shared.
  std::vector<std::string> small = {b({0xA2, 1, 1}), b({0xA1, 2}), b({0x51, 'x'})};
  // The file is an array holding one inner array twice, and that inner array holds the string "x".
  Ref leaves(parse(bplist(small), kCFPropertyListMutableContainersAndLeaves, &err));
  ASSERT_NE(leaves.get(), nullptr) << err;
  CFArrayRef a = (CFArrayRef)leaves.get();
  ASSERT_EQ(CFArrayGetCount(a), 2);
  EXPECT_NE(CFArrayGetValueAtIndex(a, 0), CFArrayGetValueAtIndex(a, 1));  // own mutable copies
  EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(a, 0), CFArrayGetValueAtIndex(a, 1)));
  Ref containers(parse(bplist(small), kCFPropertyListMutableContainers, &err));
  ASSERT_NE(containers.get(), nullptr) << err;
  CFArrayRef c = (CFArrayRef)containers.get();
  CFArrayRef first = (CFArrayRef)CFArrayGetValueAtIndex(c, 0);
  CFArrayRef second = (CFArrayRef)CFArrayGetValueAtIndex(c, 1);
  EXPECT_NE(first, second);
  // The two inner arrays are separate objects, yet both hold the same string object: with mutable
  // containers only, the string cannot be changed, so sharing it has no effect a caller could see.
  EXPECT_EQ(CFArrayGetValueAtIndex(first, 0), CFArrayGetValueAtIndex(second, 0));
}

TEST_F(PlistlibPeer, ReadsPlistlibsBinaryFormWithTheSameValues) {
  // The same tree in both of plistlib's forms reads as equal trees.
  run(R"PY(
import plistlib, datetime
tree = {"i": [0, 1, 255, 256, 65535, 65536, 2**31, -1, -2**63, 2**63 - 1, 2**63, 2**64 - 1],
        "r": [0.0, -1.5, 1e300, float("inf")], "s": ["", "a" * 20, "\u00e9\U0001F600"],
        "d": [b"", b"\x00" * 40], "b": [True, False], "e": [[], {}],
        "when": datetime.datetime(1999, 12, 31, 23, 59, 59),
        "nested": {"a": {"b": {"c": [1, [2, [3]]]}}}, "shared": ["same", "same", "same"]}
for fmt, name in ((plistlib.FMT_XML, "x.plist"), (plistlib.FMT_BINARY, "b.plist")):
    with open(name, "wb") as f:
        plistlib.dump(tree, f, fmt=fmt)
)PY");
  // Opens one of the files as a stream and reads it with the format left to the reader to detect.
  // The caller owns the returned tree. The error text is put into the message before it is
  // released.
  auto load = [&](const char* name, CFPropertyListFormat* format) {
    std::string path = dir_ + "/" + name;
    Ref url(CFURLCreateFromFileSystemRepresentation(nullptr, (const UInt8*)path.c_str(),
                                                    (CFIndex)path.size(), false));
    CFReadStreamRef stream = CFReadStreamCreateWithFile(nullptr, (CFURLRef)url.get());
    CFReadStreamOpen(stream);
    CFStringRef err = nullptr;
    CFTypeRef r =
        CFPropertyListCreateFromStream(nullptr, stream, 0, kCFPropertyListImmutable, format, &err);
    EXPECT_NE(r, nullptr) << name << ": " << str(err);
    if (err) CFRelease(err);
    CFReadStreamClose(stream);
    CFRelease(stream);
    return r;
  };
  CFPropertyListFormat fx = 0, fb = 0;
  Ref x(load("x.plist", &fx)), bin(load("b.plist", &fb));
  // Stops here if the binary form was not read, since the comparisons below need both trees.
  ASSERT_NE(bin.get(), nullptr);
  EXPECT_EQ(fx, kCFPropertyListXMLFormat_v1_0);
  EXPECT_EQ(fb, kCFPropertyListBinaryFormat_v1_0);
  EXPECT_TRUE(CFEqual(x.get(), bin.get()));
  // Comparing the written text goes further than CFEqual: it also shows whether a number came in
  // as <integer> or <real>.
  EXPECT_EQ(write(x.get()), write(bin.get()));
}

// Under an address-space limit a document of millions of empty dictionaries gives an error,
// never an exception or the end of the process.
TEST(PropertyListReader, MemoryBoundHoldsUnderAnAddressSpaceLimit) {
  // Sanitizer builds reserve large ranges of address space for themselves, so a limit of this kind
  // would break them whatever the reader does.
  if (qktest::kSanitizerBuild) GTEST_SKIP() << qktest::kSanitizerBuildMessage;
  std::string big = doc("<array>");
  // Removes the closing tag that doc added, so the dictionaries can be appended inside the array;
  // it is put back after the loop.
  big.resize(big.size() - strlen("</plist>\n"));
  // Reserved a little above the 40 MiB that the loop fills, so the string does not need to grow by
  // copying itself.
  big.reserve(41u << 20);
  while (big.size() < (40u << 20)) big += "<dict/>";
  big += "</array></plist>\n";
  // The limit is set in a child because it cannot simply be applied to one call: it holds for the
  // whole process and would affect the tests that follow.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 1 GiB of address space against about six million dictionaries, since 40 MiB divided by the 7
    // bytes of "<dict/>" is roughly 5.99 million.
    struct rlimit lim = {1ul << 30, 1ul << 30};
    setrlimit(RLIMIT_AS, &lim);
    std::string err;
    CFTypeRef r = parse(big, kCFPropertyListMutableContainersAndLeaves, &err);
    // _exit leaves without running the exit handlers or flushing the output buffers copied from
    // the parent, which would print things twice. Status 3 means the read returned but not with
    // the expected error about memory.
    _exit(r == nullptr && err.find("memory") != std::string::npos ? 0 : 3);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // An uncaught exception or a crash ends the child by a signal, and this check tells that apart
  // from a wrong result, which the exit status below reports.
  EXPECT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace

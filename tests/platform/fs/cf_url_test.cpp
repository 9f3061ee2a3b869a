// URL objects: file URLs and paths, parsed URL strings, resolution against a base, path
// component edits, percent escapes, equality, and deleting resources.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/platform/Files.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/scoped_temp_dir.h"

namespace {

// Feeds paths and URL strings to the CFURL calls and compares the results as UTF-8 text, mostly
// through tables of cases. The helpers differ in ownership: str and urlText only read their
// argument, while take and takeUrl also release it, so they may wrap a Create or Copy result but
// not a borrowed one. What cf, fileUrl and parse return is the caller's to release. NULL becomes
// "(null)", which lets expected failures sit in the same tables as values. The resource tests at
// the end work on real files in a scoped temporary folder.
std::string str(CFStringRef s) {
  if (s == nullptr) return "(null)";
  char buf[4096];
  EXPECT_TRUE(CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8));
  return buf;
}
// The text of a string the caller owns, which is released.
std::string take(CFStringRef s) {
  std::string out = str(s);
  if (s) CFRelease(s);
  return out;
}
// The text must be UTF-8 and is read only up to its first NUL byte.
CFStringRef cf(const std::string &s) {
  return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}
CFURLRef fileUrl(const std::string &path, bool dir) {
  CFStringRef p = cf(path);
  CFURLRef u = CFURLCreateWithFileSystemPath(nullptr, p, kCFURLPOSIXPathStyle, dir);
  CFRelease(p);
  return u;
}
// Without a base the text must be a full URL with a scheme, or the result is NULL. With a base the
// result is already resolved and keeps no link to the base.
CFURLRef parse(const std::string &s, CFURLRef base = nullptr) {
  CFStringRef t = cf(s);
  CFURLRef u = CFURLCreateWithString(nullptr, t, base);
  CFRelease(t);
  return u;
}
// CFURLGetString returns a string the URL owns, hence str and not take.
std::string urlText(CFURLRef u) { return u ? str(CFURLGetString(u)) : "(null)"; }
std::string takeUrl(CFURLRef u) {
  std::string s = urlText(u);
  if (u) CFRelease(u);
  return s;
}

// Each path is turned into a URL and read back both as a string and as bytes, and the two must
// agree.
TEST(CFURLFiles, PathsBecomeEscapedFileUrlsAndBack) {
  struct Case {
    std::string path;
    bool dir;
    std::string url, back;
  } cases[] = {
      {"/tmp/a b/c", false, "file:///tmp/a%20b/c", "/tmp/a b/c"},
      {"/tmp/dir/", false, "file:///tmp/dir", "/tmp/dir"},
      {"/tmp/dir", true, "file:///tmp/dir/", "/tmp/dir"},
      {"//tmp///x//", true, "file:///tmp/x/", "/tmp/x"},
      {"/", false, "file:///", "/"},
      {"/p%q#r?s", false, "file:///p%25q%23r%3Fs", "/p%q#r?s"},
      {"/caf\xC3\xA9", false, "file:///caf%C3%A9", "/caf\xC3\xA9"},
  };
  for (const Case &c : cases) {
    CFURLRef u = fileUrl(c.path, c.dir);
    ASSERT_NE(u, nullptr) << c.path;
    EXPECT_EQ(urlText(u), c.url);
    EXPECT_EQ(take(CFURLCopyFileSystemPath(u, kCFURLPOSIXPathStyle)), c.back);
    UInt8 buf[256];
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(u, TRUE, buf, sizeof buf));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf)), c.back);
    EXPECT_EQ(take(CFURLCopyScheme(u)), "file");
    // A URL made from a path names no host, and that is reported as NULL.
    EXPECT_EQ(CFURLCopyHostName(u), nullptr);
    CFRelease(u);
  }
  CFStringRef empty = cf("");
  EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, empty, kCFURLPOSIXPathStyle, FALSE), nullptr);
  CFRelease(empty);
}

TEST(CFURLFiles, RelativePathsAreMadeAbsoluteAgainstTheWorkingFolder) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  CFURLRef u = fileUrl("rel/x", false);
  std::string expect = std::string(cwd) + "/rel/x";
  // When the working folder is the root, the plain join would expect "//rel/x", so this case is
  // spelled out.
  if (std::string(cwd) == "/") expect = "/rel/x";
  EXPECT_EQ(take(CFURLCopyFileSystemPath(u, kCFURLPOSIXPathStyle)), expect);
  CFRelease(u);
}

// File names are bytes and need not be text. The byte 0xFF never occurs in UTF-8, so it lives in
// the URL as "%FF" and can be read back only through the byte call.
TEST(CFURLFiles, RawBytesSurviveAndBufferLimitsHold) {
  const UInt8 raw[] = {'/', 't', 0xFF, 'x'};  // not UTF-8
  CFURLRef u = CFURLCreateFromFileSystemRepresentation(nullptr, raw, sizeof raw, FALSE);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(urlText(u), "file:///t%FFx");
  EXPECT_EQ(CFURLCopyFileSystemPath(u, kCFURLPOSIXPathStyle), nullptr);  // no UTF-8 text
  // An exact fit: four path bytes and the terminating NUL. With one byte less the call must fail
  // and not cut the path short.
  UInt8 buf[5];
  ASSERT_TRUE(CFURLGetFileSystemRepresentation(u, TRUE, buf, 5));
  EXPECT_EQ(memcmp(buf, raw, 4), 0);
  EXPECT_EQ(buf[4], 0);
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(u, TRUE, buf, 4));  // no room for the NUL
  CFRelease(u);

  // C file calls would stop at the NUL and act on "/a", so such a path gets no URL at all.
  const UInt8 withNul[] = {'/', 'a', 0, 'b'};
  EXPECT_EQ(CFURLCreateFromFileSystemRepresentation(nullptr, withNul, 4, FALSE), nullptr);

  CFURLRef http = parse("http://h/x");
  EXPECT_EQ(CFURLCopyFileSystemPath(http, kCFURLPOSIXPathStyle), nullptr);
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(http, TRUE, buf, 5));
  CFRelease(http);
}

TEST(CFURLComponents, AppendDeleteAndLastComponent) {
  CFURLRef base = fileUrl("/var/lib", true);
  CFStringRef sub = cf("my app");
  CFURLRef folder = CFURLCreateCopyAppendingPathComponent(nullptr, base, sub, TRUE);
  // The component is given as plain text and escaped on the way in; TRUE adds the trailing slash
  // that marks a folder.
  EXPECT_EQ(urlText(folder), "file:///var/lib/my%20app/");
  EXPECT_TRUE(CFURLHasDirectoryPath(folder));
  CFStringRef name = cf("settings.plist");
  CFURLRef file = CFURLCreateCopyAppendingPathComponent(nullptr, folder, name, FALSE);
  EXPECT_EQ(take(CFURLCopyFileSystemPath(file, kCFURLPOSIXPathStyle)),
            "/var/lib/my app/settings.plist");
  EXPECT_FALSE(CFURLHasDirectoryPath(file));
  EXPECT_EQ(take(CFURLCopyLastPathComponent(file)), "settings.plist");
  EXPECT_EQ(take(CFURLCopyPathExtension(file)), "plist");
  // The trailing slash does not count as a last, empty component, and the name comes back
  // unescaped.
  EXPECT_EQ(take(CFURLCopyLastPathComponent(folder)), "my app");
  EXPECT_EQ(CFURLCopyPathExtension(folder), nullptr);

  // Parents, up to the root, which has none.
  struct Case {
    std::string from, parent;
  } cases[] = {{"file:///a/b/c", "file:///a/b/"},
               {"file:///a/b/c/", "file:///a/b/"},
               {"file:///a", "file:///"},
               {"file:///", "(null)"},
               {"http://h/x/y?q=1#f", "http://h/x/"},
               {"http://h", "(null)"}};
  for (const Case &c : cases) {
    CFURLRef u = parse(c.from);
    ASSERT_NE(u, nullptr) << c.from;
    EXPECT_EQ(takeUrl(CFURLCreateCopyDeletingLastPathComponent(nullptr, u)), c.parent) << c.from;
    CFRelease(u);
  }
  CFURLRef root = parse("file:///");
  EXPECT_EQ(take(CFURLCopyLastPathComponent(root)), "/");
  CFStringRef empty = cf("");
  EXPECT_EQ(CFURLCreateCopyAppendingPathComponent(nullptr, root, empty, FALSE), nullptr);
  // A component may hold several segments, and its leading slash is merged with the one already
  // there, so no "//" appears.
  CFStringRef two = cf("/x/y");
  EXPECT_EQ(takeUrl(CFURLCreateCopyAppendingPathComponent(nullptr, root, two, TRUE)),
            "file:///x/y/");
  CFRelease(two);
  CFRelease(empty);
  CFRelease(root);

  CFURLRef withQuery = parse("http://h/p?q=1");
  CFStringRef seg = cf("s");
  // The new segment goes at the end of the path, in front of the query, which is kept here, unlike
  // when a component is deleted.
  EXPECT_EQ(takeUrl(CFURLCreateCopyAppendingPathComponent(nullptr, withQuery, seg, FALSE)),
            "http://h/p/s?q=1");
  CFRelease(seg);
  CFRelease(withQuery);

  CFRelease(name);
  CFRelease(file);
  CFRelease(sub);
  CFRelease(folder);
  CFRelease(base);
}

TEST(CFURLStrings, ParsesSchemeHostPortPathQueryFragment) {
  // A port of -1 means that none was given.
  struct Case {
    std::string text, scheme, host;
    SInt32 port;
    std::string path, query, fragment;
  } cases[] = {
      {"http://example.com/a/b?x=1&y=%20#top", "http", "example.com", -1, "/a/b", "x=1&y=%20",
       "top"},
      {"https://user:pw@h.example:8443/", "https", "h.example", 8443, "/", "(null)", "(null)"},
      {"http://[::1]:8080/x", "http", "::1", 8080, "/x", "(null)", "(null)"},
      {"http://127.0.0.1", "http", "127.0.0.1", -1, "", "(null)", "(null)"},
      {"http://h:/p", "http", "h", -1, "/p", "(null)", "(null)"},
      {"file:///tmp/x", "file", "(null)", -1, "/tmp/x", "(null)", "(null)"},
      {"file://localhost/tmp/x", "file", "localhost", -1, "/tmp/x", "(null)", "(null)"},
      {"mailto:a@b.c", "mailto", "(null)", -1, "a@b.c", "(null)", "(null)"},
      {"http://h/?", "http", "h", -1, "/", "", "(null)"},
  };
  // Some rows to note: the user and password are not part of the host, the brackets around "::1"
  // are dropped, a colon without digits counts as no port, and the path of a mailto URL has no
  // leading slash.
  for (const Case &c : cases) {
    CFURLRef u = parse(c.text);
    ASSERT_NE(u, nullptr) << c.text;
    // The text is kept exactly as written, with no tidying of case, port or escapes.
    EXPECT_EQ(urlText(u), c.text);
    EXPECT_EQ(take(CFURLCopyScheme(u)), c.scheme);
    EXPECT_EQ(take(CFURLCopyHostName(u)), c.host) << c.text;
    EXPECT_EQ(CFURLGetPortNumber(u), c.port) << c.text;
    EXPECT_EQ(take(CFURLCopyPath(u)), c.path) << c.text;
    EXPECT_EQ(take(CFURLCopyQueryString(u, nullptr)), c.query) << c.text;
    EXPECT_EQ(take(CFURLCopyFragment(u, nullptr)), c.fragment) << c.text;
    CFRelease(u);
  }
  // The second argument governs decoding: NULL in the loop above left "%20" as it was, while the
  // string passed here has "%41" and "%20" decoded to "A" and a space.
  CFURLRef q = parse("http://h/?a=%41%20b");
  CFStringRef none = cf("");
  EXPECT_EQ(take(CFURLCopyQueryString(q, none)), "a=A b");
  CFRelease(none);
  CFRelease(q);
}

TEST(CFURLStrings, RejectsWhatIsNotAUrl) {
  // In order: a raw space, an escape without hex digits, one cut short, a scheme starting with a
  // digit, a port above 65535, a port that is not a number, an unclosed bracket, raw non-ASCII
  // bytes, no scheme and no base, a bad character in the scheme, and a stray bracket in the host.
  const char *bad[] = {"http://h/a b",    "http://h/%zz",  "http://h/%4",  "1http://h/",
                       "http://h:99999/", "http://h:12a/", "http://[::1/", "http://h/\xC3\xA9",
                       "relative/path",   "h^t://x",       "http://a]b/"};
  for (const char *b : bad) EXPECT_EQ(parse(b), nullptr) << b;
}

TEST(CFURLStrings, ResolvesReferencesAgainstABase) {
  CFURLRef base = parse("http://a/b/c/d;p?q");
  struct Case {
    std::string ref, resolved;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"https://other/x", "https://other/x"},
  };
  // For "../g" the last segment "d;p" is dropped, leaving "/b/c/", then ".." removes "c/", giving
  // "/b/g". Extra ".." steps stop at the root, so "../../../g" is "/g". A bare "?y" keeps "d;p"
  // and replaces only the query.
  for (const Case &c : cases) EXPECT_EQ(takeUrl(parse(c.ref, base)), c.resolved) << c.ref;
  CFURLRef abs = parse("g", base);
  // The URL is absolute already, so the copy is the same object with one more reference. That is
  // why both same and abs are released.
  CFURLRef same = CFURLCopyAbsoluteURL(abs);
  EXPECT_EQ(same, abs);
  EXPECT_EQ(CFURLGetBaseURL(abs), nullptr);
  CFRelease(same);
  CFRelease(abs);
  CFRelease(base);
}

TEST(CFURLStrings, PercentEscapesRoundTrip) {
  CFStringRef original = cf("a b/c%d?\xC3\xA9&x");
  // With both lists NULL, the space, the "%" and the bytes outside ASCII are escaped, while "/",
  // "?" and "&" stay because they are legal in a URL.
  CFStringRef escaped = CFURLCreateStringByAddingPercentEscapes(nullptr, original, nullptr, nullptr,
                                                                kCFStringEncodingUTF8);
  EXPECT_EQ(str(escaped), "a%20b/c%25d?%C3%A9&x");
  CFStringRef legal = cf("/?&");
  CFStringRef leave = cf(" ");
  // The lists override those defaults: the space in leave stays raw, and the characters in legal
  // are escaped although a URL allows them.
  EXPECT_EQ(take(CFURLCreateStringByAddingPercentEscapes(nullptr, original, leave, legal,
                                                         kCFStringEncodingUTF8)),
            "a b%2Fc%25d%3F%C3%A9%26x");
  CFStringRef all = cf("");
  EXPECT_EQ(take(CFURLCreateStringByReplacingPercentEscapes(nullptr, escaped, all)),
            "a b/c%d?\xC3\xA9&x");
  // NULL leaves every escape; listed characters keep theirs.
  EXPECT_EQ(take(CFURLCreateStringByReplacingPercentEscapes(nullptr, escaped, nullptr)),
            "a%20b/c%25d?%C3%A9&x");
  // Escapes are judged by the character they decode to: "%25" and the pair "%C3%A9" stay since
  // both characters are listed, and only "%20" is decoded.
  CFStringRef keep = cf("%\xC3\xA9");
  EXPECT_EQ(take(CFURLCreateStringByReplacingPercentEscapes(nullptr, escaped, keep)),
            "a b/c%25d?%C3%A9&x");
  // A malformed escape, or one whose bytes are not UTF-8 as in the next case, fails the whole
  // call; no partly decoded string is returned.
  CFStringRef broken = cf("100%");
  EXPECT_EQ(CFURLCreateStringByReplacingPercentEscapes(nullptr, broken, all), nullptr);
  CFStringRef notUtf8 = cf("%FF");
  EXPECT_EQ(CFURLCreateStringByReplacingPercentEscapes(nullptr, notUtf8, all), nullptr);
  // The encoding decides which bytes are escaped: this character is two bytes in UTF-8 but the
  // single byte E9 in ISO Latin 1.
  CFStringRef latin = cf("\xC3\xA9");
  EXPECT_EQ(take(CFURLCreateStringByAddingPercentEscapes(nullptr, latin, nullptr, nullptr,
                                                         kCFStringEncodingISOLatin1)),
            "%E9");
  for (CFStringRef s : {original, escaped, legal, leave, all, keep, broken, notUtf8, latin})
    CFRelease(s);
}

TEST(CFURLObjects, EqualityHashAndDescription) {
  CFURLRef a = fileUrl("/tmp/x", false);
  CFURLRef b = parse("file:///tmp/x");
  CFURLRef c = fileUrl("/tmp/x", true);
  EXPECT_EQ(CFGetTypeID(a), CFURLGetTypeID());
  // How a URL was made does not matter, only what it says. Equal URLs must also hash alike, or
  // they could not serve as keys in a dictionary or set.
  EXPECT_TRUE(CFEqual(a, b));
  EXPECT_EQ(CFHash(a), CFHash(b));
  EXPECT_FALSE(CFEqual(a, c));  // a directory URL differs
  EXPECT_EQ(take(CFCopyDescription(a)), "file:///tmp/x");
  CFRelease(a);
  CFRelease(b);
  CFRelease(c);
}

TEST(CFURLResources, ReachableAndDestroy) {
  qktest::ScopedTempDir tmp("cf_url_test");
  const std::string &root = tmp.path();
  ASSERT_FALSE(root.empty());
  std::string dir = root + "/d", file = root + "/d/f";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // Only the empty file is wanted, so the descriptor is closed at once.
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));

  CFURLRef d = fileUrl(dir, true), f = fileUrl(file, false);
  EXPECT_TRUE(CFURLResourceIsReachable(f, nullptr));
  // Starts at a value that none of the expected codes has, so a call that failed to set it would
  // show.
  SInt32 code = 1;
  // The order of the deletes matters: the folder cannot go while the file is in it, and succeeds
  // further down once the file is gone.
  EXPECT_FALSE(CFURLDestroyResource(d, &code));  // not empty
  EXPECT_EQ(code, fBsyErr);
  EXPECT_TRUE(CFURLDestroyResource(f, &code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(CFURLResourceIsReachable(f, nullptr));
  EXPECT_FALSE(CFURLDestroyResource(f, &code));
  EXPECT_EQ(code, fnfErr);
  // The error pointer is optional.
  EXPECT_TRUE(CFURLDestroyResource(d, nullptr));
  CFURLRef http = parse("http://h/x");
  EXPECT_FALSE(CFURLDestroyResource(http, &code));
  EXPECT_EQ(code, paramErr);
  CFRelease(http);
  CFRelease(d);
  CFRelease(f);
}

// "%00" in a file URL's path must not shorten it to the path before the escape: neither the
// check nor the delete may reach the file that the shorter path names.
TEST(CFURLResources, EscapedNulNamesNoFile) {
  qktest::ScopedTempDir tmp("cf_url_test");
  const std::string &root = tmp.path();
  ASSERT_FALSE(root.empty());
  std::string keep = root + "/keep";
  close(open(keep.c_str(), O_CREAT | O_WRONLY, 0644));
  // "%00" is a well-formed escape, so parsing accepts it; the refusal has to come later, when the
  // URL is turned into a path.
  CFURLRef u = parse("file://" + root + "/keep%00.txt");
  ASSERT_NE(u, nullptr);
  EXPECT_FALSE(CFURLResourceIsReachable(u, nullptr));
  SInt32 code = 0;
  EXPECT_FALSE(CFURLDestroyResource(u, &code));
  EXPECT_EQ(code, paramErr);
  struct stat st;
  // The check that counts: an error code alone would not prove that the file "keep" was left in
  // place.
  EXPECT_EQ(stat(keep.c_str(), &st), 0) << "the file before the escape was deleted";
  CFRelease(u);
}

}  // namespace

// url_fuzz: file and http URLs from any text.
//
// The first byte picks how the rest becomes a URL: 0 a URL string alone, 1 against an http
// base, 2 against a file base, 3 a file-system path (bytes), 4 percent escapes added and
// replaced. Every accessor runs on each URL made. Checked, besides no crash or hang:
//   - the URL's string parses again to a URL with the same string;
//   - a file URL's absolute path makes a file URL with the same path;
//   - appending and deleting a path component gives URLs that parse again;
//   - adding percent escapes and replacing them gives the text back.
#include <qkcore/platform/CoreFoundation.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

static void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "url_fuzz: %s\n", what);
    abort();
  }
}

static void release(CFTypeRef p) {
  if (p) CFRelease(p);
}

// True when b is a with every run of '/' collapsed to one (a path has no NUL: it is UTF-8
// text of at most the URL's size).
static bool sameCollapsed(CFStringRef a, CFStringRef b) {
  static char x[4 * 8192 + 8], y[4 * 8192 + 8];
  if (!CFStringGetCString(a, x, sizeof x, kCFStringEncodingUTF8) ||
      !CFStringGetCString(b, y, sizeof y, kCFStringEncodingUTF8)) {
    return false;
  }
  std::string want;
  for (const char *c = x; *c; ++c) {
    if (!(*c == '/' && !want.empty() && want.back() == '/')) want.push_back(*c);
  }
  return want == y;
}

static void reparses(CFURLRef u, const char *what) {
  CFStringRef s = CFURLGetString(u);
  check(s != nullptr, what);
  CFURLRef again = CFURLCreateWithString(nullptr, s, nullptr);
  check(again != nullptr && CFEqual(CFURLGetString(again), s), what);
  release(again);
}

static void exercise(CFURLRef u) {
  reparses(u, "the URL's string does not parse to the same URL");
  release(CFURLCopyScheme(u));
  release(CFURLCopyHostName(u));
  (void)CFURLGetPortNumber(u);
  release(CFURLCopyPath(u));
  release(CFURLCopyQueryString(u, nullptr));
  release(CFURLCopyQueryString(u, CFSTR("")));
  release(CFURLCopyFragment(u, CFSTR("")));
  release(CFURLCopyLastPathComponent(u));
  release(CFURLCopyPathExtension(u));
  release(CFURLCopyAbsoluteURL(u));
  UInt8 buf[4096];
  (void)CFURLGetFileSystemRepresentation(u, true, buf, sizeof buf);
  (void)CFURLGetFileSystemRepresentation(u, true, buf, 3);
  // An absolute path makes the same path again (a relative one is resolved against the
  // working folder: another path, as documented).
  CFStringRef path = CFURLCopyFileSystemPath(u, kCFURLPOSIXPathStyle);
  if (path && CFStringGetLength(path) > 0 && CFStringGetCharacterAtIndex(path, 0) == '/') {
    CFURLRef f = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle,
                                               CFURLHasDirectoryPath(u));
    check(f != nullptr, "a file URL's path makes no file URL");
    CFStringRef path2 = CFURLCopyFileSystemPath(f, kCFURLPOSIXPathStyle);
    // A path makes the same path again, repeated '/' collapsed.
    check(path2 && sameCollapsed(path, path2), "a file URL's path changes on the way back");
    release(path2);
    release(f);
  }
  release(path);
  CFURLRef up = CFURLCreateCopyDeletingLastPathComponent(nullptr, u);
  if (up) reparses(up, "the parent URL does not parse again");
  release(up);
  CFURLRef down = CFURLCreateCopyAppendingPathComponent(nullptr, u, CFSTR("a b/c%d?e#f"), false);
  if (down) reparses(down, "the appended URL does not parse again");
  release(down);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  const uint8_t *d = data + 1;
  CFIndex n = (CFIndex)(size - 1);
  int mode = data[0] % 5;
  if (mode == 3) {
    CFURLRef u = CFURLCreateFromFileSystemRepresentation(nullptr, d, n, data[0] & 8);
    if (u) exercise(u);
    release(u);
    return 0;
  }
  CFStringRef text = CFStringCreateWithBytes(nullptr, d, n, kCFStringEncodingUTF8, false);
  if (!text) return 0;
  if (mode == 4) {
    CFStringRef esc = CFURLCreateStringByAddingPercentEscapes(
        nullptr, text, nullptr, CFSTR("!*'();:@&=+$,/?#[]"), kCFStringEncodingUTF8);
    check(esc != nullptr, "UTF-8 text cannot be escaped");
    CFStringRef back = CFURLCreateStringByReplacingPercentEscapes(nullptr, esc, CFSTR(""));
    check(back && CFEqual(back, text), "escaping and unescaping changed the text");
    release(back);
    release(esc);
    release(CFURLCreateStringByReplacingPercentEscapes(nullptr, text, CFSTR("/")));
    CFURLRef u = CFURLCreateWithFileSystemPath(nullptr, text, kCFURLPOSIXPathStyle, false);
    if (u) exercise(u);
    release(u);
    release(text);
    return 0;
  }
  CFURLRef base = nullptr;
  if (mode == 1)
    base = CFURLCreateWithString(nullptr, CFSTR("http://user@host:8080/a/b/c?q=1#f"), nullptr);
  if (mode == 2) base = CFURLCreateWithString(nullptr, CFSTR("file:///a/b/c/"), nullptr);
  check(mode == 0 || base != nullptr, "no base URL");
  CFURLRef u = CFURLCreateWithString(nullptr, text, base);
  if (u) exercise(u);
  release(u);
  release(base);
  release(text);
  return 0;
}

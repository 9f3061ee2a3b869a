/* The platform headers are C: this unit is compiled as C11 and uses a few of
 * the operations through them. c_headers_test.cpp runs it. */
#include <qkcore/platform/CoreFoundation.h>
#include <string.h>

/* Returns 0 when all checks pass, otherwise a number from 1 to 5 that tells which check failed
   first. */
int qkPlatformCHeadersSmoke(void) {
  CFStringRef s =
      CFStringCreateWithCString(kCFAllocatorDefault, "caf\xC3\xA9", kCFStringEncodingUTF8);
  /* The text is five bytes in UTF-8, but the accented letter is one UTF-16 unit, so the length is
     4. */
  if (s == NULL || CFStringGetLength(s) != 4) return 1;
  char buf[16];
  /* In MacRoman the same letter is the single byte 0x8E. */
  if (!CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingMacRoman) ||
      strcmp(buf, "caf\x8E") != 0)
    return 2;
  int v = 42;
  CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &v);
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(d, s, n);
  /* One reference comes from the creation and one from the dictionary, whose value callbacks
     retain what is stored. */
  if (CFGetRetainCount(n) != 2) return 3;
  SInt64 out = 0;
  if (!CFNumberGetValue((CFNumberRef)CFDictionaryGetValue(d, s), kCFNumberSInt64Type, &out) ||
      out != 42)
    return 4;
  CFURLRef url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, CFSTR("/a/b"),
                                               kCFURLPOSIXPathStyle, FALSE);
  /* Removing "b" from "/a/b" leaves the folder "/a/", whose file system form has no trailing
     slash. */
  CFURLRef parent = url ? CFURLCreateCopyDeletingLastPathComponent(kCFAllocatorDefault, url) : NULL;
  UInt8 path[64];
  int rc = (parent && CFURLGetFileSystemRepresentation(parent, TRUE, path, sizeof path) &&
            strcmp((const char *)path, "/a") == 0)
               ? 0
               : 5;
  if (parent) CFRelease(parent);
  if (url) CFRelease(url);
  CFRelease(d);
  CFRelease(n);
  CFRelease(s);
  return rc;
}

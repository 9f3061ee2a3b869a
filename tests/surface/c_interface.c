/* c_interface.c: the umbrella header compiled as C (C11, pedantic errors) and the version
 * the headers name against the one the library reports.
 *
 *   c_interface          exit 0 when the versions agree and a few C calls work
 */
#include <qkcore/qkcore.h>
#include <stdio.h>
#include <string.h>

#if !defined(QKCORE_VERSION) || !defined(QKCORE_VERSION_NUMBER)
#error "the version macros are missing"
#endif
#if QKCORE_VERSION_NUMBER != \
    QKCORE_VERSION_MAJOR * 1000000 + QKCORE_VERSION_MINOR * 1000 + QKCORE_VERSION_PATCH
#error "QKCORE_VERSION_NUMBER does not follow from its parts"
#endif

int main(void) {
  char expected[32];
  const char *version = qkcoreVersion();
  CFStringRef text;
  char buf[16];
  int failures = 0;

  snprintf(expected, sizeof expected, "%d.%d.%d", QKCORE_VERSION_MAJOR, QKCORE_VERSION_MINOR,
           QKCORE_VERSION_PATCH);
  if (version == NULL || strcmp(version, QKCORE_VERSION) != 0 ||
      strcmp(QKCORE_VERSION, expected) != 0) {
    fprintf(stderr, "c_interface: headers %s (%s), library %s\n", QKCORE_VERSION, expected,
            version ? version : "(null)");
    ++failures;
  }

  /* The object layer from C: a string there and back. */
  text = CFStringCreateWithCString(NULL, "qk", kCFStringEncodingUTF8);
  if (text == NULL || !CFStringGetCString(text, buf, sizeof buf, kCFStringEncodingUTF8) ||
      strcmp(buf, "qk") != 0) {
    fprintf(stderr, "c_interface: a string did not survive the object layer\n");
    ++failures;
  }
  if (text != NULL) CFRelease(text);
  return failures == 0 ? 0 : 1;
}

/* registry_c_api.c: the registry's flat header used from C (compiled as C11, as the other flat
 * headers are). c_api_test.cpp calls qkRegistryCApiCheck with a path in its temporary folder and
 * expects 0; any other result names the step that failed. */
#include <qkcore/registry/QKRegistry.h>
#include <string.h>

int qkRegistryCApiCheck(const char *path);

int qkRegistryCApiCheck(const char *path) {
  CFURLRef url =
      CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)path, (CFIndex)strlen(path), 0);
  if (url == NULL) return 1;
  int rc = 0;
  QKRegistry *reg = qkRegistryCreateWithURL(url, NULL);
  if (reg == NULL) rc = 2;
  if (rc == 0 && !qkRegistrySetIntValue(reg, CFSTR("c/answer"), 42)) rc = 3;
  if (rc == 0 && !qkRegistrySetCStrValue(reg, CFSTR("c/name"), "from C")) rc = 4;
  if (reg != NULL && qkRegistryClose(reg) != 0 && rc == 0) rc = 5;
  if (rc == 0) {
    reg = qkRegistryCreateWithURL(url, NULL);
    char *name = reg != NULL ? qkRegistryCopyCStrValue(reg, CFSTR("c/name")) : NULL;
    if (reg == NULL || qkRegistryCopyIntValue(reg, CFSTR("c/answer")) != 42) rc = 6;
    if (rc == 0 && (name == NULL || strcmp(name, "from C") != 0)) rc = 7;
    if (rc == 0 && qkRegistryError(reg) != 0) rc = 8;
    qkFree(name);
    if (reg != NULL) qkRegistryClose(reg);
  }
  CFRelease(url);
  return rc;
}

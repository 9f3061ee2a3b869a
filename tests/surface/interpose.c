/* interpose.c: a C program that defines functions under the names of the library's internal
 * helpers (the registry's tree and checks, the folder chain, the report lines) and of one of
 * its exported functions (CFStringGetLength), and then uses the registry through libqkcore.so.
 * The library must never call these: its internals bind inside it, and so do its own calls of
 * what it exports. Each one counts its calls and returns a wrong answer, so a library that did
 * call them would read back 0 where 42 was stored (or fail outright: with an empty length
 * every key path is invalid). The library's data stays shared: lastErrorCode, read here by
 * name, is the variable the library sets.
 *
 *   interpose FOLDER     exit 0 when the registry in FOLDER works and no stand-in ran
 */
#include <qkcore/qkcore.h>
#include <stdio.h>
#include <string.h>

static int g_calls; /* calls of any stand-in below */

/* The stand-ins. Their parameters do not matter: C does not mangle, so the name alone is what
 * a dynamic linker would bind. */
void *getTreeNode(void) { return ++g_calls, NULL; }
int setTreeNode(void) { return ++g_calls, 0; }
int removeTreeEntry(void) { return ++g_calls, 0; }
void *locateEntryByPath(void) { return ++g_calls, NULL; }
int validBaseType(void) { return ++g_calls, 0; }
int validRegistryType(void) { return ++g_calls, 0; }
int validateKeyPath(void) { return ++g_calls, 0; }
int validateValue(void) { return ++g_calls, 0; }
void setCodes(void) { ++g_calls; }
int validatePath(void) { return ++g_calls, 0; }
int repairPermissions(void) { return ++g_calls, -1; }
void qkReportCoreError(void) { ++g_calls; }
void qkReportCoreErrorDetail(void) { ++g_calls; }
void qkReportException(void) { ++g_calls; }
void qkReportSubFolderError(void) { ++g_calls; }
/* An exported function, defined again by the program with its own declaration. */
CFIndex CFStringGetLength(CFStringRef theString) { return (void)theString, ++g_calls, 0; }

static int check(int ok, const char *what) {
  if (!ok) fprintf(stderr, "interpose: %s\n", what);
  return ok ? 0 : 1;
}

int main(int argc, char **argv) {
  char path[4096];
  CFStringRef cfPath;
  QKRegistry *reg;
  int failures = 0;
  SInt32 value;

  if (argc != 2 || strlen(argv[1]) > sizeof path - 32) {
    fprintf(stderr, "usage: interpose FOLDER\n");
    return 2;
  }
  snprintf(path, sizeof path, "%s/sub/settings.plist", argv[1]);
  cfPath = CFStringCreateWithCString(NULL, path, kCFStringEncodingUTF8);

  /* A missing folder (the folder chain), a new file, a nested key path (the tree). */
  reg = qkRegistryCreateWithAbsolutePath(cfPath, NULL);
  failures += check(reg != NULL, "the registry could not be created");
  if (reg != NULL) {
    failures += check(qkRegistrySetIntValue(reg, CFSTR("app/answer"), 42), "set failed");
    value = qkRegistryCopyIntValue(reg, CFSTR("app/answer"));
    failures += check(value == 42, "the value read back is not 42");
    failures += check(qkRegistryClose(reg) == 0, "the save failed");
  }

  /* Read back from the file. */
  reg = qkRegistryCreateWithAbsolutePath(cfPath, NULL);
  failures += check(reg != NULL, "the saved registry could not be opened");
  if (reg != NULL) {
    value = qkRegistryCopyIntValue(reg, CFSTR("app/answer"));
    failures += check(value == 42, "the value in the saved file is not 42");
    failures += check(qkRegistryClose(reg) == 0, "the second close failed");
  }
  CFRelease(cfPath);

  /* An error path: a NULL handle reports through the library's own report functions. */
  failures += check(qkRegistryClose(NULL) == kQKRegistryErrorInvalidRegistry,
                    "closing NULL did not give the invalid-registry code");
  /* The library's variable, read by name by the program, holds the code it just set. */
  failures += check(lastErrorCode == kQKRegistryErrorInvalidRegistry,
                    "lastErrorCode as the program reads it is not the library's");

  if (g_calls != 0) fprintf(stderr, "interpose: the library called %d stand-in(s)\n", g_calls);
  return failures == 0 && g_calls == 0 ? 0 : 1;
}

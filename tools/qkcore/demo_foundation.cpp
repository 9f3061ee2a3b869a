// demo_foundation.cpp: the `qkcore demo` section on the settings tree and the common helpers.
// It builds a small settings tree through the registry's value interface, reads it back by key
// paths, prints its description, and prints a few helper results, all computed by the library.
// The tree's registry file lives in the user's private temporary-items folder for the length
// of the section and is removed at its end.
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/Folders.h>
#include <qkcore/registry/QKRegistry.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "command.h"

namespace {

using namespace qktool;

// Accepts NULL so that a failed lookup can be printed like any other value. The value stays the
// caller's; only the description copied here is released.
std::string text(CFTypeRef value) {
  if (value == NULL) return "(none)";
  CFStringRef d = CFCopyDescription(value);
  std::string s = getStdStr(d);
  CFRelease(d);
  return s;
}

// Takes a created string: its text, and releases it.
std::string take(CFStringRef s) {
  std::string out = getStdStr(s);
  // CFRelease must not be given NULL, hence the test.
  if (s) CFRelease(s);
  return out;
}

// Takes over the caller's reference to value and releases it whether or not the store succeeds, so
// a newly created object can be passed inline. It must not be NULL, as the release is
// unconditional.
bool setValue(QKRegistry *reg, const char *path, CFTypeRef value) {
  CFStringRef p = getCFStrFromBytes(path);
  bool ok = qkRegistrySetValue(reg, p, value);
  CFRelease(p);
  CFRelease(value);
  return ok;
}

// Pads the label to 34 columns so the equals signs line up; a longer label is printed whole and
// shifts its own.
void line(const std::string &label, const std::string &value) {
  printf("  %-34s = %s\n", label.c_str(), value.c_str());
}

void showValue(QKRegistry *reg, const char *path) {
  CFStringRef p = getCFStrFromBytes(path);
  CFTypeRef v = qkRegistryCopyValue(reg, p);
  line(path, text(v));
  if (v) CFRelease(v);
  CFRelease(p);
}

// Returns either a path or a message in the same string, so a caller that needs a real path must
// check for a leading slash.
std::string folder(SInt16 domain, OSType type, Boolean create = kDontCreateFolder) {
  FSRef ref;
  OSErr err = FSFindFolder(domain, type, create, &ref);
  if (err != noErr) return "not present (" + std::to_string(err) + ")";
  UInt8 buf[4096];
  if (FSRefMakePath(&ref, buf, sizeof buf) != noErr) return "(path too long)";
  return reinterpret_cast<char *>(buf);
}

int runFoundationDemo(DemoContext &ctx) {
  const std::string file =
      folder(kUserDomain, kTemporaryItemsInUserDomainFolderType, kCreateFolder) + "/demo-tree-" +
      std::to_string(getpid()) + ".plist";
  CFStringRef filePath = getCFStrFromBytes(file.c_str());
  // If the folder lookup failed, file starts with message text, as in "not present
  // (-43)/demo-tree-...", and its first character is not a slash. No registry is then created.
  QKRegistry *reg = file[0] == '/' ? qkRegistryCreateWithAbsolutePath(filePath, NULL) : NULL;
  CFRelease(filePath);
  if (reg == NULL) return fail("cannot make a settings tree in the temporary-items folder");
  int width = 1280, port = 8080;
  double scale = 1.25;
  CFStringRef recent[] = {getCFStrFromBytes("notes.txt"), getCFStrFromBytes("report.pdf"),
                          getCFStrFromBytes("budget.ods")};
  // The chain stops at the first refusal, and the values for later calls are then never created,
  // so nothing is left to release for them.
  bool ok = setValue(reg, "app/window/title", getCFStrFromBytes("qkcore demo")) &&
            setValue(reg, "app/window/width", CFNumberCreate(NULL, kCFNumberSInt32Type, &width)) &&
            setValue(reg, "app/window/scale", CFNumberCreate(NULL, kCFNumberFloat64Type, &scale)) &&
            setValue(reg, "app/recent",
                     CFArrayCreate(NULL, reinterpret_cast<const void **>(recent), 3,
                                   &kCFTypeArrayCallBacks)) &&
            setValue(reg, "/network//proxy/port", CFNumberCreate(NULL, kCFNumberSInt32Type, &port));
  // The array holds its own references through kCFTypeArrayCallBacks, so these are dropped on
  // success and failure alike.
  for (CFStringRef s : recent) CFRelease(s);
  if (ok) {
    printf("settings tree, read back by key path:\n");
    // Index 7 lies beyond the three-element array and network/missing is never set, so the list
    // also covers absent values.
    for (const char *p : {"app/window/title", "app/window/width", "/app//window/scale",
                          "app/recent/1", "app/recent/7", "network/proxy/port", "network/missing"})
      showValue(reg, p);
    CFStringRef last = getCFStrFromBytes("network/proxy/port");
    line("remove network/proxy/port", qkRegistryRemoveKey(reg, last) ? "done" : "failed");
    CFRelease(last);
    showValue(reg, "network/proxy/port");
    CFTypeRef root = qkRegistryCopyValue(reg, CFSTR("/"));
    printf("the whole tree:\n%s\n", text(root).c_str());
    if (root) CFRelease(root);
  }
  // Close and unlink run before either result is checked, so a refused value still cleans up.
  // Unlinking last also removes anything written during the close.
  int closed = qkRegistryClose(reg);
  unlink(file.c_str());
  if (!ok) return fail("the settings tree refused a value");
  if (closed != 0)
    return fail("cannot close the settings tree (code " + std::to_string(closed) + ")");

  printf("helpers:\n");
  char label[96];
  // 1536 is 1.5 * 1024 and 1610612736 is 1.5 * 1024^3, so both give a fractional unit.
  for (double bytes : {1024.0, 1536.0, 1610612736.0}) {
    snprintf(label, sizeof label, "copyBytesToString(%.0f)", bytes);
    line(label, take(copyBytesToString(bytes)));
  }
  for (double hz : {1000.0, 2400000000.0}) {
    snprintf(label, sizeof label, "copyFrequencyToString(%.0f)", hz);
    line(label, take(copyFrequencyToString(hz)));
  }
  for (const char *v : {"10.4.8", "2.0.1fc3", "1.0d0255", "1.2.3.4"}) {
    snprintf(label, sizeof label, "parseVersionString(\"%s\")", v);
    // The buffer is shared: the label sits in bytes 0 to 63 and the number in the last 32. A label
    // must stay under 64 characters or this write would run into it; the longest here has 30.
    snprintf(label + 64, 32, "%.0f", parseVersionString(v));
    line(label, label + 64);
  }
  char hash[16];
  snprintf(hash, sizeof hash, "0x%08X", qk_hash("abc", 3));
  line("qk_hash(\"abc\")", hash);
  char *joined = addComponentToPath(ctx.configFolder.c_str(), "settings.plist");
  line("addComponentToPath(config, file)", joined);
  // The joined path is released with the library's own qkFree, after it has been printed.
  qkFree(joined);
  printf("standard folders (looked up, not created):\n");
  line("user preferences", folder(kUserDomain, kPreferencesFolderType));
  line("temporary items", folder(kLocalDomain, kTemporaryItemsInUserDomainFolderType));
  return kExitOk;
}

// The arguments fill DemoSection in field order: order, title, run.
QK_DEMO_SECTION(10, "Settings tree and helpers", runFoundationDemo);

}  // namespace

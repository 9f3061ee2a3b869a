// demo_foundation.cpp: the `qkcore demo` section on the settings tree and the common helpers.
// It builds a small settings tree in memory, reads it back by key paths, prints its
// description, and prints a few helper results, all computed by the library. It writes no
// file.
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/Folders.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "command.h"
#include "registry/qk_registry_core.h"

namespace {

using namespace qktool;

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
  if (s) CFRelease(s);
  return out;
}

bool setValue(CFMutableDictionaryRef root, const char *path, CFTypeRef value) {
  CFStringRef p = getCFStrFromBytes(path);
  bool ok = setTreeNode(root, p, value);
  CFRelease(p);
  CFRelease(value);
  return ok;
}

void line(const std::string &label, const std::string &value) {
  printf("  %-34s = %s\n", label.c_str(), value.c_str());
}

void showValue(CFMutableDictionaryRef root, const char *path) {
  CFStringRef p = getCFStrFromBytes(path);
  CFTypeRef v = getTreeNode(root, p);
  line(path, text(v));
  if (v) CFRelease(v);
  CFRelease(p);
}

std::string folder(SInt16 domain, OSType type) {
  FSRef ref;
  OSErr err = FSFindFolder(domain, type, kDontCreateFolder, &ref);
  if (err != noErr) return "not present (" + std::to_string(err) + ")";
  UInt8 buf[4096];
  if (FSRefMakePath(&ref, buf, sizeof buf) != noErr) return "(path too long)";
  return reinterpret_cast<char *>(buf);
}

int runFoundationDemo(DemoContext &ctx) {
  CFMutableDictionaryRef root = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                                          &kCFTypeDictionaryValueCallBacks);
  int width = 1280, port = 8080;
  double scale = 1.25;
  CFStringRef recent[] = {getCFStrFromBytes("notes.txt"), getCFStrFromBytes("report.pdf"),
                          getCFStrFromBytes("budget.ods")};
  bool ok =
      setValue(root, "app/window/title", getCFStrFromBytes("qkcore demo")) &&
      setValue(root, "app/window/width", CFNumberCreate(NULL, kCFNumberSInt32Type, &width)) &&
      setValue(root, "app/window/scale", CFNumberCreate(NULL, kCFNumberFloat64Type, &scale)) &&
      setValue(root, "app/recent",
               CFArrayCreate(NULL, reinterpret_cast<const void **>(recent), 3,
                             &kCFTypeArrayCallBacks)) &&
      setValue(root, "/network//proxy/port", CFNumberCreate(NULL, kCFNumberSInt32Type, &port));
  for (CFStringRef s : recent) CFRelease(s);
  if (!ok) {
    CFRelease(root);
    return fail("the settings tree refused a value");
  }

  printf("settings tree, read back by key path:\n");
  for (const char *p : {"app/window/title", "app/window/width", "/app//window/scale",
                        "app/recent/1", "app/recent/7", "network/proxy/port", "network/missing"})
    showValue(root, p);
  CFStringRef last = getCFStrFromBytes("network/proxy/port");
  line("remove network/proxy/port", removeTreeEntry(root, last) ? "done" : "failed");
  CFRelease(last);
  showValue(root, "network/proxy/port");
  printf("the whole tree:\n%s\n", text(root).c_str());
  CFRelease(root);

  printf("helpers:\n");
  char label[96];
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
    snprintf(label + 64, 32, "%.0f", parseVersionString(v));
    line(label, label + 64);
  }
  char hash[16];
  snprintf(hash, sizeof hash, "0x%08X", qk_hash("abc", 3));
  line("qk_hash(\"abc\")", hash);
  char *joined = addComponentToPath(ctx.configFolder.c_str(), "settings.plist");
  line("addComponentToPath(config, file)", joined);
  qkFree(joined);
  printf("standard folders (looked up, not created):\n");
  line("user preferences", folder(kUserDomain, kPreferencesFolderType));
  line("temporary items", folder(kLocalDomain, kTemporaryItemsInUserDomainFolderType));
  return kExitOk;
}

QK_DEMO_SECTION(10, "Settings tree and helpers", runFoundationDemo);

}  // namespace

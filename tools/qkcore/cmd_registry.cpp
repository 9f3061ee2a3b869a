// cmd_registry.cpp: `qkcore registry`, which reads and changes values of a registry file by key
// path, and the registry part of `qkcore demo`.
//
//   qkcore registry [--path FILE] [--key-file F] get|set|add|remove|dump [KEYPATH [VALUE]]
//                   [--type string|int|bool|double] [--value-file F]
//
// set and add take VALUE from standard input when it is "-", or from the file given with
// --value-file (then without VALUE), so that a secret never shows on the command line; one
// trailing line break is dropped, as for key files. The read commands (get, dump, remove of a
// value that is not there) never write to the disk: on a registry that does not exist they
// answer without creating its file or folders.
//
// Without --path the tool works on the default registry: "registry.plist" in the "qkcore"
// folder of the user's standard preferences folder. With --key-file the registry is encrypted
// and the key is the content of the file ("-" is standard input) without one trailing line
// break, as for `qkcore stream`, so one key file serves both tools. A file that
// exists but cannot be read (another key, or damage) is refused before anything else happens,
// so the tool never moves a registry aside because of a mistyped key file.
#include <errno.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/CFDate.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/CFPropertyList.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/platform/Folders.h>
#include <qkcore/registry/QKRegistry.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

#include "command.h"

namespace {

using namespace qktool;

const char kUsage[] =
    "registry [--path FILE] [--key-file F] get|set|add|remove|dump [KEYPATH [VALUE|-]] "
    "[--type string|int|bool|double] [--value-file F]";

int runRegistry(const std::vector<std::string> &args);
const Command kCommand = {"registry", kUsage,
                          "get, set, add, remove or dump registry values by key path", runRegistry};

// The key of the registry being worked on; the callback has no context of its own.
std::string gKey;

void *keyCallback(uint32_t *keyLength, void *) {
  *keyLength = (uint32_t)gKey.size();
  return &gKey[0];
}

struct CFHolder {
  CFTypeRef p = nullptr;
  explicit CFHolder(CFTypeRef q = nullptr) : p(q) {}
  ~CFHolder() {
    if (p) CFRelease(p);
  }
  CFHolder(const CFHolder &) = delete;
  CFHolder &operator=(const CFHolder &) = delete;
};

std::string utf8(CFStringRef s) {
  char *bytes = getUTF8Str(s);
  std::string out = bytes ? bytes : "";
  qkFree(bytes);
  return out;
}

std::string errorText(QKRegistry *reg) {
  CFHolder s(qkRegistryErrorStr(reg));
  return utf8((CFStringRef)s.p) + " (code " + std::to_string(qkRegistryError(reg)) + ")";
}

// The text of a value: scalars on one line, containers as an XML property list.
bool formatValue(CFTypeRef v, std::string &out) {
  CFTypeID id = CFGetTypeID(v);
  if (id == CFStringGetTypeID()) {
    out = utf8((CFStringRef)v) + "\n";
  } else if (id == CFBooleanGetTypeID()) {
    out = CFBooleanGetValue((CFBooleanRef)v) ? "true\n" : "false\n";
  } else if (id == CFNumberGetTypeID() && !CFNumberIsFloatType((CFNumberRef)v)) {
    long long n = 0;
    unsigned long long u = 0;
    if (!CFNumberGetValue((CFNumberRef)v, kCFNumberLongLongType, &n) &&
        CFNumberGetValue((CFNumberRef)v, kQKNumberUInt64Type, &u))
      out = std::to_string(u) + "\n";  // 2^63 and above
    else
      out = std::to_string(n) + "\n";
  } else if (id == CFNumberGetTypeID()) {
    double d = 0;
    CFNumberGetValue((CFNumberRef)v, kCFNumberFloat64Type, &d);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    out = std::string(buf, r.ptr) + "\n";
  } else {
    CFHolder xml(CFPropertyListCreateXMLData(nullptr, v));
    if (!xml.p) return false;
    out.assign((const char *)CFDataGetBytePtr((CFDataRef)xml.p),
               (size_t)CFDataGetLength((CFDataRef)xml.p));
  }
  return true;
}

// A new value of the type named, or NULL with the reason in err.
CFTypeRef makeValue(const std::string &type, const std::string &text, std::string &err) {
  if (type == "string") {
    CFStringRef s = getCFStrFromBytes(text.c_str());
    if (!s) err = "VALUE is not valid UTF-8";
    return s;
  }
  if (type == "int") {
    long long n = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
      err = "VALUE is not a whole number in the 64-bit range: " + text;
      return nullptr;
    }
    // The registry's integer shortcut stores 32-bit numbers; larger ones keep 64 bits.
    if (n >= INT32_MIN && n <= INT32_MAX) {
      SInt32 v = (SInt32)n;
      return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
    }
    SInt64 v = n;
    return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
  }
  if (type == "bool") {
    SInt8 v;
    if (text == "true" || text == "yes" || text == "1") {
      v = 1;
    } else if (text == "false" || text == "no" || text == "0") {
      v = 0;
    } else {
      err = "VALUE is not true, false, yes, no, 1 or 0: " + text;
      return nullptr;
    }
    return CFNumberCreate(nullptr, kCFNumberSInt8Type, &v);
  }
  if (type == "double") {
    char *end = nullptr;
    errno = 0;
    double d = strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE) {
      err = "VALUE is not a floating-point number: " + text;
      return nullptr;
    }
    return CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
  }
  err = "unknown --type " + type + " (string, int, bool or double)";
  return nullptr;
}

// The URL of the registry file at path (empty: the default one), or NULL. The default's
// standard folder is created only when create is set; without it a missing folder gives NULL
// with *missing set.
CFURLRef registryURL(const std::string &path, bool create, bool *missing) {
  *missing = false;
  if (!path.empty()) {
    CFHolder p(getCFStrFromBytes(path.c_str()));
    return p.p ? CFURLCreateWithFileSystemPath(nullptr, (CFStringRef)p.p, kCFURLPOSIXPathStyle,
                                               FALSE)
               : nullptr;
  }
  if (create)
    return buildURLFromComponents(kUserDomain, kPreferencesFolderType, CFSTR("qkcore"),
                                  CFSTR("registry.plist"));
  FSRef folder;
  if (FSFindFolder(kUserDomain, kPreferencesFolderType, kDontCreateFolder, &folder) != noErr) {
    *missing = true;
    return nullptr;
  }
  CFHolder base(CFURLCreateFromFSRef(nullptr, &folder));
  if (!base.p) return nullptr;
  CFHolder sub(
      CFURLCreateCopyAppendingPathComponent(nullptr, (CFURLRef)base.p, CFSTR("qkcore"), TRUE));
  if (!sub.p) return nullptr;
  return CFURLCreateCopyAppendingPathComponent(nullptr, (CFURLRef)sub.p, CFSTR("registry.plist"),
                                               FALSE);
}

// Opens the registry at url. NULL after printing why.
QKRegistry *openRegistry(CFURLRef urlRef, const std::string &path, bool encrypted) {
  QKRegistryKeyCallback cb = encrypted ? keyCallback : nullptr;
  CFHolder url(CFRetain(urlRef));
  try {
    // A file that exists must read: the registry is opened so that it never moves a file
    // aside and starts empty, which a mistyped key file should never cause. The file is read
    // once.
    QKRegistry *reg = qkRegistryCreateWithURLKeepingDamaged((CFURLRef)url.p, cb);
    if (!reg && lastErrorCode == kQKRegistryErrorFormat) {
      fail("cannot read the registry " + (path.empty() ? std::string("(default)") : path) +
           (encrypted ? ": wrong key or damaged file" : ": not a registry file"));
    } else if (!reg) {
      fail("cannot open the registry: " + errorText(nullptr));
    }
    return reg;
  } catch (const char *what) {
    fail(std::string("cannot open the registry: ") + what);
    return nullptr;
  }
}

int closeRegistry(QKRegistry *reg) {
  int rc = qkRegistryClose(reg);
  if (rc != 0) {
    std::string why = errorText(reg);
    qkRegistryCloseDiscardingChanges(reg);  // the library has reported; nothing to retry
    return fail("saving the registry failed: " + why);
  }
  return kExitOk;
}

// get, dump and remove on a registry that has no file: the answer without touching the disk.
int answerWithoutFile(const std::string &cmd, const std::vector<std::string> &words) {
  if (cmd == "dump" && words.size() == 1) {
    CFHolder empty(CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks));
    std::string text;
    formatValue(empty.p, text);
    fputs(text.c_str(), stdout);
    return kExitOk;
  }
  return fail("no value at " + words[1]);
}

int runRegistry(const std::vector<std::string> &args) {
  std::string path, keyFile, valueFile, type = "string";
  bool haveType = false;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string &a = args[i];
    if (a == "--path" || a == "--key-file" || a == "--type" || a == "--value-file") {
      if (i + 1 >= args.size()) return usageError(kCommand, a + " needs a value");
      const std::string &v = args[++i];
      if (a == "--path") path = v;
      if (a == "--key-file") keyFile = v;
      if (a == "--value-file") valueFile = v;
      if (a == "--type") type = v, haveType = true;
    } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      return usageError(kCommand, "unknown option " + a);
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) return usageError(kCommand, "missing get, set, add, remove or dump");
  const std::string cmd = words[0];
  size_t want = cmd == "set" || cmd == "add" ? 3 : cmd == "get" || cmd == "remove" ? 2 : 0;
  if (!valueFile.empty() && want != 3)
    return usageError(kCommand, "--value-file applies to set and add");
  if (!valueFile.empty()) want = 2;  // the value comes from the file
  if (cmd == "dump") {
    if (words.size() > 2) return usageError(kCommand, "dump takes at most a KEYPATH");
  } else if (want == 0) {
    return usageError(kCommand, "unknown action " + cmd);
  } else if (words.size() != want) {
    return usageError(kCommand, cmd + (want == 3 ? " needs KEYPATH and VALUE" : " needs KEYPATH"));
  }
  if (haveType && cmd != "set" && cmd != "add")
    return usageError(kCommand, "--type applies to set and add");
  if (type != "string" && type != "int" && type != "bool" && type != "double")
    return usageError(kCommand, "unknown --type " + type);

  std::string err;
  CFHolder value;
  if (cmd == "set" || cmd == "add") {
    std::string text = valueFile.empty() ? words[2] : std::string();
    const std::string source = !valueFile.empty() ? valueFile : text == "-" ? "-" : "";
    if (!source.empty()) {
      if (source == "-" && keyFile == "-")
        return usageError(kCommand, "the key and the value cannot both come from standard input");
      if (!readWholeFile(source, text, err)) return fail("cannot read the value: " + err);
      // One trailing line break is not part of the value, as for key files.
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    value.p = makeValue(type, text, err);
    if (!value.p) return usageError(kCommand, err);
  }
  if (!keyFile.empty()) {
    // One trailing line break is not part of the key, as for `qkcore stream`.
    if (!readSecretFile(keyFile, gKey, err)) return fail("cannot read the key file: " + err);
    if (gKey.empty()) return fail("the key file is empty");
  }
  CFHolder keyPath(words.size() > 1 ? getCFStrFromBytes(words[1].c_str()) : nullptr);
  if (words.size() > 1 && !keyPath.p) return usageError(kCommand, "KEYPATH is not valid UTF-8");

  // Only a command that changes a value may create the file and its folders.
  bool reads = cmd == "get" || cmd == "dump" || cmd == "remove";
  bool missing = false;
  CFHolder url(registryURL(path, !reads, &missing));
  if (reads && (missing || (url.p && !coreURLIsExists((CFURLRef)url.p))))
    return answerWithoutFile(cmd, words);
  if (!url.p) return fail("cannot make a file URL of the registry path");
  QKRegistry *reg = openRegistry((CFURLRef)url.p, path, !keyFile.empty());
  if (!reg) return kExitFailure;
  int status = kExitOk;
  CFStringRef kp = (CFStringRef)keyPath.p;
  if (cmd == "get" || cmd == "dump") {
    CFHolder v(kp ? qkRegistryCopyValue(reg, kp) : qkRegistryCopyValue(reg, CFSTR("/")));
    std::string text;
    if (!v.p) {
      status = fail("no value at " + words[1]);
    } else if (!formatValue(v.p, text)) {
      status = fail("the value cannot be shown as a property list");
    } else {
      fputs(text.c_str(), stdout);
    }
  } else if (cmd == "set" || cmd == "add") {
    Boolean ok =
        cmd == "set" ? qkRegistrySetValue(reg, kp, value.p) : qkRegistryAddValue(reg, kp, value.p);
    if (!ok) status = fail(cmd + " " + words[1] + " failed: " + errorText(reg));
  } else if (cmd == "remove") {
    if (!qkRegistryContainsKey(reg, kp)) {
      status = fail("no value at " + words[1]);
    } else if (!qkRegistryRemoveKey(reg, kp)) {
      status = fail("remove " + words[1] + " failed: " + errorText(reg));
    }
  }
  int closed = closeRegistry(reg);
  return status != kExitOk ? status : closed;
}

QK_TOOL_COMMAND(kCommand);

// The demo: a few typed values in the default registry, read back after a save and reopen.
int demoRegistry(DemoContext &ctx) {
  printf("default registry: %s/registry.plist\n", ctx.configFolder.c_str());
  QKRegistry *reg = qkRegistryCreate(kUserDomain, kPreferencesFolderType, CFSTR("qkcore"),
                                     CFSTR("registry.plist"), nullptr);
  if (!reg) return fail("cannot open the default registry: " + errorText(nullptr));
  int runs = qkRegistryCopyIntValue(reg, CFSTR("demo/runs")) + 1;
  bool ok = qkRegistrySetIntValue(reg, CFSTR("demo/runs"), runs) &&
            qkRegistrySetCStrValue(reg, CFSTR("demo/greeting"),
                                   "Gr\xC3\xBC\xC3\x9F"
                                   "e <&>") &&
            qkRegistrySetBoolValue(reg, CFSTR("demo/flags/enabled"), 1) &&
            qkRegistrySetDoubleValue(reg, CFSTR("demo/ratio"), 0.25);
  if (!ok || qkRegistryClose(reg) != 0) return fail("cannot save the default registry");

  reg = qkRegistryCreate(kUserDomain, kPreferencesFolderType, CFSTR("qkcore"),
                         CFSTR("registry.plist"), nullptr);
  if (!reg) return fail("cannot reopen the default registry");
  char *ascii = qkRegistryCopyCStrValue(reg, CFSTR("demo/greeting"));
  CFHolder greeting(qkRegistryCopyValue(reg, CFSTR("demo/greeting")));
  printf("demo/runs = %d (this is run %d of the demo on this account)\n",
         (int)qkRegistryCopyIntValue(reg, CFSTR("demo/runs")), runs);
  printf("demo/greeting = %s (the ASCII getter gives \"%s\")\n",
         greeting.p ? utf8((CFStringRef)greeting.p).c_str() : "(none)", ascii ? ascii : "");
  printf("demo/flags/enabled = %d\n",
         (int)qkRegistryCopyBoolValue(reg, CFSTR("demo/flags/enabled")));
  printf("demo/ratio = %g\n", qkRegistryCopyDoubleValue(reg, CFSTR("demo/ratio")));
  qkFree(ascii);
  int rc = qkRegistryClose(reg);
  printf("try: qkcore registry get demo/runs; qkcore registry dump demo\n");
  return rc == 0 ? kExitOk : fail("cannot close the default registry");
}

QK_DEMO_SECTION(50, "Registry", demoRegistry);

}  // namespace

// cmd_registry.cpp: `qkcore registry`, which reads and changes values of a registry file by key
// path, and the registry part of `qkcore demo`.
//
//   qkcore registry [--path FILE] [--key-file F] get|set|add|remove|dump [KEYPATH [VALUE]]
//                   [--type string|int|bool|double] [--value-file F]
//   qkcore registry [--path FILE] [--key-file F] watch [KEYPATH]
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
#include <fcntl.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/CFDate.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/CFPropertyList.h>
#include <qkcore/platform/CFRunLoop.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/platform/Folders.h>
#include <qkcore/registry/QKRegistry.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "command.h"

namespace {

using namespace qktool;

const char kUsage[] =
    "registry [--path FILE] [--key-file F] get|set|add|remove|dump|watch [KEYPATH [VALUE|-]] "
    "[--type string|int|bool|double] [--value-file F]";

int runRegistry(const std::vector<std::string> &args);
extern const char kHelp[];
const Command kCommand = {"registry", kUsage,
                          "get, set, add, remove, dump or watch registry values by key path",
                          runRegistry, kHelp};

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
        CFNumberGetValue((CFNumberRef)v, kQKPlatformNumberUInt64Type, &u))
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
  // The registry's values are texts without zero bytes: a value read from a file or standard
  // input that holds one is refused, not cut at it.
  if (text.find('\0') != std::string::npos) {
    err = "VALUE holds a zero byte";
    return nullptr;
  }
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

// How long a changing run waits for another to finish with the registry's folder.
constexpr int kLockWaitSeconds = 10;

// An exclusive lock (flock) on the folder of the registry file, held from before the file is
// read until its save has ended. A change is a read of the whole file and a save of the whole
// file: two tool runs changing one registry at once take turns instead of the later save
// dropping the other's change. When the folder does not exist yet, the nearest folder that
// exists is locked first, the registry's folders are made under that lock, the registry's own
// folder is locked, and only then is the first lock let go: every run ends up holding the
// lock of the same folder, whichever folders existed when it started. Processes that do not
// take the lock are not held back.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock &) = delete;
  FolderLock &operator=(const FolderLock &) = delete;
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }

  // Best effort: a folder that cannot be opened for reading (mode 0333) or locked (a file
  // system without locks) leaves the run unlocked. Each lock is waited for at most
  // kLockWaitSeconds: anyone who can read a shared folder can lock it, and holding it must not
  // stall every change for ever. False (nothing changed) when a wait ran out.
  bool lock(CFURLRef url) {
    char path[4096];
    if (!CFURLGetFileSystemRepresentation(url, TRUE, (UInt8 *)path, sizeof path)) return true;
    const std::string own = parentOf(path);
    std::string folder = own;
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd_ < 0 && errno == ENOENT && folder != "/" && folder != ".") {
      folder = parentOf(folder);
      fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd_ < 0) return true;
    if (!wait(fd_, folder)) return false;
    if (folder == own) return true;
    // Under the ancestor's lock: make the registry's folders, then take their lock.
    if (!validateRegistryPathURL(url)) return true;  // the open reports why
    const int ownFd = open(own.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (ownFd < 0) return true;
    if (!wait(ownFd, own)) {
      close(ownFd);
      return false;
    }
    close(fd_);  // the ancestor's lock: every later run finds the folder and waits on it
    fd_ = ownFd;
    return true;
  }

 private:
  static std::string parentOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }

  // Waits for the lock of fd; true when it is held (or the file system has no locks).
  static bool wait(int fd, const std::string &folder) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds);
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return true;  // no locks here
      if (std::chrono::steady_clock::now() >= deadline) {
        fail("another process has held the lock of " + folder + " for " +
             std::to_string(kLockWaitSeconds) + " s; nothing was changed");
        return false;
      }
      usleep(10000);
    }
    return true;
  }

  int fd_ = -1;
};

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

// What the command line asks for, checked: the options, the action and its operands.
struct Request {
  std::string path;       // --path; empty: the default registry
  std::string keyFile;    // --key-file; empty: not encrypted
  std::string valueFile;  // --value-file
  std::string type = "string";
  bool haveType = false;
  std::string action;   // get, set, add, remove or dump
  std::string keyPath;  // the KEYPATH operand; empty for a dump of the whole registry
  bool haveKeyPath = false;
  std::string valueText;  // the VALUE operand ("-": standard input)
};

// One action: how many operands it takes after its name, whether it changes the registry, and
// what it does on an open registry (value: the new value for set and add, else NULL).
struct Action {
  const char *name;
  size_t minOperands, maxOperands;  // KEYPATH and VALUE
  bool changes;                     // may create the file; a read writes nothing
  int (*run)(QKRegistry *reg, const Request &rq, CFStringRef keyPath, CFTypeRef value);
};

int actionShow(QKRegistry *reg, const Request &rq, CFStringRef kp, CFTypeRef) {
  CFHolder v(qkRegistryCopyValue(reg, kp ? kp : CFSTR("/")));
  std::string text;
  if (!v.p) return fail("no value at " + rq.keyPath);
  if (!formatValue(v.p, text)) return fail("the value cannot be shown as a property list");
  fputs(text.c_str(), stdout);
  return kExitOk;
}

int actionSet(QKRegistry *reg, const Request &rq, CFStringRef kp, CFTypeRef value) {
  if (!qkRegistrySetValue(reg, kp, value))
    return fail("set " + rq.keyPath + " failed: " + errorText(reg));
  return kExitOk;
}

int actionAdd(QKRegistry *reg, const Request &rq, CFStringRef kp, CFTypeRef value) {
  if (!qkRegistryAddValue(reg, kp, value))
    return fail("add " + rq.keyPath + " failed: " + errorText(reg));
  return kExitOk;
}

int actionRemove(QKRegistry *reg, const Request &rq, CFStringRef kp, CFTypeRef) {
  if (!qkRegistryContainsKey(reg, kp)) return fail("no value at " + rq.keyPath);
  if (!qkRegistryRemoveKey(reg, kp))
    return fail("remove " + rq.keyPath + " failed: " + errorText(reg));
  return kExitOk;
}

// The end of `watch`: SIGINT or SIGTERM.
volatile sig_atomic_t gStopWatching = 0;

void stopWatching(int) { gStopWatching = 1; }

void printChange(QKRegistry *, CFStringRef keyPath, QKRegistryWatchEvent event, void *) {
  static const char *const kWhat[] = {"changed", "conflict", "damaged"};
  std::string path = utf8(keyPath);
  printf("%s %s\n", kWhat[event <= kQKRegistryWatchDamaged ? event : kQKRegistryWatchDamaged],
         path.empty() ? "/" : path.c_str());
  fflush(stdout);
}

// Prints one line per save that changes a value at or below KEYPATH ("changed <path>", or
// "damaged <path>" when the new file cannot be read), until SIGINT or SIGTERM.
int actionWatch(QKRegistry *reg, const Request &, CFStringRef kp, CFTypeRef) {
  QKRegistryWatch *watch = qkRegistryWatch(reg, kp ? kp : CFSTR("/"), printChange, nullptr);
  if (watch == nullptr) return fail("cannot watch the registry: " + errorText(reg));
  struct sigaction sa = {};
  sa.sa_handler = stopWatching;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  while (!gStopWatching) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.25, false);
  qkRegistryUnwatch(watch);
  return kExitOk;
}

const Action kActions[] = {
    {"get", 1, 1, false, actionShow},      {"dump", 0, 1, false, actionShow},
    {"set", 2, 2, true, actionSet},        {"add", 2, 2, true, actionAdd},
    {"remove", 1, 1, false, actionRemove}, {"watch", 0, 1, false, actionWatch},
};

const std::vector<OptionDef> kOptions = {
    {"path", true, nullptr},
    {"key-file", true, nullptr},
    {"type", true, nullptr},
    {"value-file", true, nullptr},
    {"key", true, "keys are read from a file (--key-file F), never from the command line"},
};

// Fills rq from args and finds its action; kParseDone with *status after help or a usage
// error.
ParseResult parseRequest(const std::vector<std::string> &args, Request &rq, const Action *&action,
                         int *status) {
  ParsedOptions opts;
  if (parseOptions(kCommand, kOptions, args, opts, status) == kParseDone) return kParseDone;
  auto usage = [&](const std::string &what) {
    *status = usageError(kCommand, what);
    return kParseDone;
  };
  // An option given an empty value ("--key-file=", "--path \"$UNSET\"") is an error: as if
  // it were not given, the registry would be saved unencrypted or the default one changed.
  for (const char *name : {"path", "key-file", "value-file", "type"}) {
    if (opts.has(name) && opts.get(name).empty())
      return usage(std::string("--") + name + " needs a value");
  }
  rq.path = opts.get("path");
  rq.keyFile = opts.get("key-file");
  rq.valueFile = opts.get("value-file");
  rq.haveType = opts.has("type");
  rq.type = opts.get("type", "string");
  const std::vector<std::string> &words = opts.operands;
  if (words.empty()) return usage("missing get, set, add, remove, dump or watch");
  rq.action = words[0];
  action = nullptr;
  for (const Action &a : kActions) {
    if (rq.action == a.name) action = &a;
  }
  if (action == nullptr) return usage("unknown action " + rq.action);
  const bool setting = action->run == actionSet || action->run == actionAdd;
  if (opts.has("value-file") && !setting) return usage("--value-file applies to set and add");
  if (rq.haveType && !setting) return usage("--type applies to set and add");
  if (rq.type != "string" && rq.type != "int" && rq.type != "bool" && rq.type != "double")
    return usage("unknown --type " + rq.type);
  // With --value-file, set and add take only the KEYPATH.
  const size_t fromFile = opts.has("value-file") ? 1 : 0;
  const size_t n = words.size() - 1;
  if (n < action->minOperands - fromFile || n > action->maxOperands - fromFile) {
    if (rq.action == "dump" || rq.action == "watch")
      return usage(rq.action + " takes at most a KEYPATH");
    return usage(rq.action +
                 (setting && !fromFile ? " needs KEYPATH and VALUE" : " needs KEYPATH"));
  }
  rq.haveKeyPath = n >= 1;
  if (rq.haveKeyPath) rq.keyPath = words[1];
  if (setting && !fromFile) rq.valueText = words[2];
  return kParseRun;
}

// The new value of set and add, from VALUE, standard input ("-") or --value-file; NULL with
// *status set after printing why.
CFTypeRef readValue(const Request &rq, int *status) {
  std::string text = rq.valueText, err;
  const std::string source = !rq.valueFile.empty() ? rq.valueFile : text == "-" ? "-" : "";
  if (!source.empty()) {
    if (source == "-" && rq.keyFile == "-") {
      *status = usageError(kCommand, "the key and the value cannot both come from standard input");
      return nullptr;
    }
    if (!readWholeFile(source, text, err)) {
      *status = fail("cannot read the value: " + err);
      return nullptr;
    }
    // One trailing line break is not part of the value, as for key files.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  CFTypeRef value = makeValue(rq.type, text, err);
  if (!value) *status = usageError(kCommand, err);
  return value;
}

// get, dump and remove on a registry that has no file: the answer without touching the disk.
int answerWithoutFile(const Request &rq) {
  if (rq.action == "dump" && !rq.haveKeyPath) {
    CFHolder empty(CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks));
    std::string text;
    formatValue(empty.p, text);
    fputs(text.c_str(), stdout);
    return kExitOk;
  }
  return fail("no value at " + rq.keyPath);
}

int runRegistry(const std::vector<std::string> &args) {
  Request rq;
  const Action *action = nullptr;
  int status = kExitOk;
  if (parseRequest(args, rq, action, &status) == kParseDone) return status;

  CFHolder value;
  if (action->run == actionSet || action->run == actionAdd) {
    value.p = readValue(rq, &status);
    if (!value.p) return status;
  }
  std::string err;
  if (!rq.keyFile.empty()) {
    // One trailing line break is not part of the key, as for `qkcore stream`.
    if (!readSecretFile(rq.keyFile, gKey, err)) return fail("cannot read the key file: " + err);
    if (gKey.empty()) return fail("the key file is empty");
  }
  CFHolder keyPath(rq.haveKeyPath ? getCFStrFromBytes(rq.keyPath.c_str()) : nullptr);
  if (rq.haveKeyPath && !keyPath.p) return usageError(kCommand, "KEYPATH is not valid UTF-8");

  // Only an action that changes a value may create the file and its folders.
  bool missing = false;
  CFHolder url(registryURL(rq.path, action->changes, &missing));
  if (!action->changes && (missing || (url.p && !coreURLIsExists((CFURLRef)url.p)))) {
    if (rq.action == "watch") return fail("no registry file to watch");
    return answerWithoutFile(rq);
  }
  if (!url.p) return fail("cannot make a file URL of the registry path");
  FolderLock lock;
  // Only the changes take turns; a watch holds no lock while it waits.
  if (rq.action != "get" && rq.action != "dump" && rq.action != "watch" &&
      !lock.lock((CFURLRef)url.p))
    return kExitFailure;
  QKRegistry *reg = openRegistry((CFURLRef)url.p, rq.path, !rq.keyFile.empty());
  if (!reg) return kExitFailure;
  status = action->run(reg, rq, (CFStringRef)keyPath.p, value.p);
  int closed = closeRegistry(reg);
  return status != kExitOk ? status : closed;
}

const char kHelp[] =
    "Reads and changes the values of a registry file by key path: \"a/b/c\" names the value c\n"
    "in the dictionary b in the dictionary a.\n"
    "\n"
    "Actions:\n"
    "  get KEYPATH          print the value: a scalar on one line, a dictionary or an array\n"
    "                       as an XML property list\n"
    "  dump [KEYPATH]       print the value, the whole registry by default\n"
    "  set KEYPATH VALUE    store VALUE, creating the dictionaries on the way\n"
    "  add KEYPATH VALUE    store VALUE only where no value is yet\n"
    "  remove KEYPATH       remove the value and what it holds\n"
    "  watch [KEYPATH]      print a line for each save (by any program) that changes a\n"
    "                       value at or below KEYPATH (the whole registry by default):\n"
    "                       \"changed PATH\" with the deepest path that holds the changes,\n"
    "                       or \"damaged PATH\" when the new file cannot be read; saves that\n"
    "                       come together give one line; runs until SIGINT or SIGTERM\n"
    "get, dump, remove and watch never create a file; on a registry that does not exist the\n"
    "first three answer without touching the disk, and watch fails.\n"
    "\n"
    "Options:\n"
    "  --path FILE          the registry file (default: qkcore/registry.plist in the\n"
    "                       user's preferences folder, ~/.config)\n"
    "  --key-file F         the registry is encrypted under the key in F (any length\n"
    "                       from 1 byte; the same key file serves `qkcore stream`)\n"
    "  --type T             the type of VALUE: string (the default), int (64-bit), bool\n"
    "                       (true/false, yes/no, 1/0) or double\n"
    "  --value-file F       VALUE is the content of F (then give no VALUE), without one\n"
    "                       trailing line break; a VALUE of \"-\" reads standard input alike\n"
    "  --help               this text\n"
    "Options may come anywhere; after \"--\" every argument is an operand, so a VALUE may\n"
    "start with \"-\": set --type int -- n -5.\n"
    "\n" QK_TOOL_SECRET_FILE_HELP
    "A registry that exists but does not read under the key (another key, or damage) is\n"
    "refused before anything else happens; it is never moved aside or replaced. Runs of\n"
    "this tool that change one registry at once take turns (a lock on its folder), so no\n"
    "change is lost.\n"
    "\n"
    "Examples:\n"
    "  qkcore registry set app/window/width 800 --type int\n"
    "  qkcore registry --path prefs.plist dump app\n"
    "  qkcore registry --key-file k --path secret.plist set token - < token.txt\n"
    "  qkcore registry --path prefs.plist watch app/window\n";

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

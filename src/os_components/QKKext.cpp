// QKKext.cpp: the kernel extension record: filling it from a bundle (or an installed kernel
// module), the ownership check of its files, and the dependency check.
#include "qkcore/os_components/QKKext.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cf_helpers/qk_report.h"
#include "qkcore/cf_helpers/fun_helpers.h"
#include "qkcore/os_components/QKKextCollector.h"
#include "qkcore/platform/CFArray.h"
#include "qkcore/platform/CFURL.h"

namespace {

// The value for key when it is a string; NULL when absent or of another type.
CFStringRef stringValue(CFBundleRef bundle, CFStringRef key) {
  if (bundle == nullptr) return nullptr;
  CFTypeRef v = CFBundleGetValueForInfoDictionaryKey(bundle, key);
  return v != nullptr && CFGetTypeID(v) == CFStringGetTypeID() ? static_cast<CFStringRef>(v)
                                                               : nullptr;
}

CFStringRef retained(CFStringRef s) {
  if (s != nullptr) CFRetain(s);
  return s;
}

// The UTF-8 form of a string, as the file functions take it ("" for NULL).
std::string fileText(CFStringRef s) {
  if (s == nullptr) return std::string();
  char *bytes = getUTF8Str(s);
  std::string out = bytes != nullptr ? bytes : "";
  qkFree(bytes);
  return out;
}

// The version text given to the version cache: the ASCII conversion.
std::string versionText(CFTypeRef v) {
  if (v == nullptr || CFGetTypeID(v) != CFStringGetTypeID()) return std::string();
  return getStdStr(static_cast<CFStringRef>(v));
}

// The collected record whose identifier is key, or NULL (also for a key that is no string).
QKKext *recordOf(QKKextCollector *collector, CFTypeRef key) {
  return key != nullptr && CFGetTypeID(key) == CFStringGetTypeID()
             ? collector->getCollectedWithID(static_cast<CFStringRef>(key))
             : nullptr;
}

CFStringRef dictString(CFDictionaryRef d, CFStringRef key) {
  CFTypeRef v = CFDictionaryGetValue(d, key);
  return v != nullptr && CFGetTypeID(v) == CFStringGetTypeID() ? static_cast<CFStringRef>(v)
                                                               : nullptr;
}

}  // namespace

bool validateKextComp(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    QK_SYSTEM_ERROR("Kext check failed: ");
    return false;
  }
  return st.st_uid == 0 || st.st_gid == 0;
}

QKKext::QKKext(CFStringRef p, QKKextCollector *c) : collector(c) {
  clear();
  path = retained(p);
  CFURLRef url = p != nullptr
                     ? CFURLCreateWithFileSystemPath(nullptr, p, kCFURLPOSIXPathStyle, true)
                     : nullptr;
  CFBundleRef bundle = url != nullptr ? CFBundleCreate(nullptr, url) : nullptr;
  coreInit(bundle);
  if (bundle != nullptr) CFRelease(bundle);
  if (url != nullptr) CFRelease(url);
}

QKKext::QKKext(CFBundleRef bundle, QKKextCollector *c) : collector(c) {
  clear();
  CFURLRef url = bundle != nullptr ? CFBundleCopyBundleURL(bundle) : nullptr;
  if (url != nullptr) {
    path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
    CFRelease(url);
  }
  coreInit(bundle);
}

QKKext::QKKext(CFDictionaryRef moduleInfo, CFStringRef kernelRelease, QKKextCollector *c)
    : collector(c) {
  clear();
  module = true;
  CFStringRef moduleName =
      moduleInfo != nullptr ? dictString(moduleInfo, kQKPlatformKernelModuleNameKey) : nullptr;
  if (moduleName == nullptr) {
    invalidate("no module name");
    return;
  }
  identifier = retained(moduleName);
  name = retained(moduleName);
  path = retained(dictString(moduleInfo, kQKPlatformKernelModulePathKey));
  if (kmod_info_t *info = collector->getKernelInfo(identifier)) {
    active = dependenciesValid = dependenciesChecked = true;
    loadAddress = info->address;
    loadedSize = info->size;
    refsNum = info->reference_count;
  }
  // A file that could not be read as a module says nothing of its version or its needs.
  if (CFStringRef error = dictString(moduleInfo, kQKPlatformKernelModuleErrorKey)) {
    valid = false;
    invalidReason = retained(error);
    readModificationDate();
    return;
  }
  // The version: the module's own, else the release it was built for, else the kernel's.
  CFStringRef v = dictString(moduleInfo, kQKPlatformKernelModuleVersionKey);
  CFStringRef built = nullptr;
  if (v == nullptr) {
    if (CFStringRef vermagic = dictString(moduleInfo, kQKPlatformKernelModuleVermagicKey)) {
      std::string text = fileText(vermagic);
      text = text.substr(0, text.find(' '));
      if (!text.empty()) built = getCFStrFromBytes(text.c_str());
      v = built;
    }
  }
  if (v == nullptr) v = kernelRelease;
  if (v != nullptr) {
    kextVersion = retained(v);
    version = retained(v);
    versionNumber = collector->cacheVersion(versionText(v).c_str());
  } else {
    invalidate("no version, no vermagic and no kernel release");
  }
  if (built != nullptr) CFRelease(built);
  readModificationDate();
  // Dependencies: each module needed, with no version required of it.
  CFTypeRef deps = CFDictionaryGetValue(moduleInfo, kQKPlatformKernelModuleDependsKey);
  if (deps != nullptr && CFGetTypeID(deps) == CFArrayGetTypeID() &&
      CFArrayGetCount(static_cast<CFArrayRef>(deps)) > 0) {
    CFMutableDictionaryRef libs = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFArrayRef a = static_cast<CFArrayRef>(deps);
    for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) {
      CFTypeRef d = CFArrayGetValueAtIndex(a, i);
      if (d != nullptr && CFGetTypeID(d) == CFStringGetTypeID())
        CFDictionarySetValue(libs, d, CFSTR(""));
    }
    libraries = libs;
  }
  if (valid) {
    std::string file = fileText(path);
    if (!validateKextComp(file.c_str())) invalidate("ownership check failed");
  }
}

QKKext::QKKext(const QKKext &) { QK_RAISE("Not supported"); }

QKKext &QKKext::operator=(const QKKext &) { QK_RAISE("Not supported"); }

QKKext::~QKKext() {
  for (CFTypeRef s : {(CFTypeRef)identifier, (CFTypeRef)version, (CFTypeRef)compatibleVersion,
                      (CFTypeRef)kextVersion, (CFTypeRef)name, (CFTypeRef)path,
                      (CFTypeRef)description, (CFTypeRef)libraries, (CFTypeRef)invalidReason}) {
    if (s != nullptr) CFRelease(s);
  }
}

void QKKext::clear() {
  identifier = version = compatibleVersion = kextVersion = name = path = description = nullptr;
  invalidReason = nullptr;
  scanOrder = UINT64_MAX;
  libraries = nullptr;
  valid = true;
  active = dependenciesValid = dependenciesChecked = false;
  modificationDate = 0;
  loadAddress = 0;
  refsNum = 0;
  loadedSize = 0;
  compatibleVersionNumber = versionNumber = 0;
  module = false;
}

void QKKext::invalidate(const char *why) {
  if (valid && invalidReason == nullptr) invalidReason = getCFStrFromBytes(why);
  valid = false;
}

void QKKext::readModificationDate() {
  std::string file = fileText(path);
  struct stat st;
  if (stat(file.c_str(), &st) == 0) {
    modificationDate = (double)st.st_mtime;
  } else {
    QK_SYSTEM_ERROR("QKKext error: ");
  }
}

void QKKext::coreInit(CFBundleRef bundle) {
  // 1. Defaults (what an earlier fill left is released first; the path stays).
  for (CFTypeRef s : {(CFTypeRef)identifier, (CFTypeRef)version, (CFTypeRef)compatibleVersion,
                      (CFTypeRef)kextVersion, (CFTypeRef)name, (CFTypeRef)description,
                      (CFTypeRef)libraries, (CFTypeRef)invalidReason}) {
    if (s != nullptr) CFRelease(s);
  }
  identifier = version = compatibleVersion = kextVersion = name = description = nullptr;
  libraries = nullptr;
  invalidReason = nullptr;
  valid = true;
  active = dependenciesValid = dependenciesChecked = false;
  compatibleVersionNumber = versionNumber = 0;
  loadAddress = 0;
  refsNum = 0;
  loadedSize = 0;

  // 2. Identity, and the loaded module of that identifier.
  CFStringRef id = bundle != nullptr ? CFBundleGetIdentifier(bundle) : nullptr;
  if (id == nullptr) {
    invalidate(bundle != nullptr && CFBundleGetInfoDictionary(bundle) != nullptr
                   ? "no bundle identifier"
                   : "no readable information dictionary");
  } else {
    identifier = retained(id);
    if (kmod_info_t *info = collector->getKernelInfo(identifier)) {
      // A loaded extension's dependencies are loaded too: satisfied without a check.
      active = dependenciesValid = dependenciesChecked = true;
      loadAddress = info->address;
      loadedSize = info->size;
      refsNum = info->reference_count;
    }
  }

  // 3. Name, else the executable's name.
  CFStringRef n = stringValue(bundle, kCFBundleNameKey);
  if (n == nullptr) n = stringValue(bundle, kCFBundleExecutableKey);
  name = retained(n);
  if (n == nullptr) invalidate("no bundle name and no executable name");

  // 4. The bundle version.
  CFStringRef kv = stringValue(bundle, kCFBundleVersionKey);
  if (kv != nullptr) {
    kextVersion = retained(kv);
    versionNumber = collector->cacheVersion(versionText(kv).c_str());
  } else {
    invalidate("no bundle version");
  }

  // 5. The version shown, else the bundle version.
  CFStringRef shortVersion = stringValue(bundle, CFSTR("CFBundleShortVersionString"));
  version = retained(shortVersion != nullptr ? shortVersion : kextVersion);

  // 6. The oldest version this one is compatible with.
  CFStringRef cv = stringValue(bundle, CFSTR("OSBundleCompatibleVersion"));
  if (cv != nullptr) {
    compatibleVersion = retained(cv);
    compatibleVersionNumber = collector->cacheVersion(versionText(cv).c_str());
  }

  // 7. Description.
  description = retained(stringValue(bundle, CFSTR("CFBundleGetInfoString")));

  // 8. Modification date of the bundle folder.
  readModificationDate();

  // 9. Libraries; their version texts are parsed now, so the cache holds them before the
  //    dependency check.
  CFTypeRef libs = bundle != nullptr
                       ? CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("OSBundleLibraries"))
                       : nullptr;
  if (libs != nullptr && CFGetTypeID(libs) == CFDictionaryGetTypeID() &&
      CFDictionaryGetCount(static_cast<CFDictionaryRef>(libs)) > 0) {
    libraries = static_cast<CFDictionaryRef>(CFRetain(libs));
    CFIndex count = CFDictionaryGetCount(libraries);
    std::vector<const void *> keys(count), values(count);
    CFDictionaryGetKeysAndValues(libraries, keys.data(), values.data());
    for (CFIndex i = 0; i < count; ++i) collector->cacheVersion(versionText(values[i]).c_str());
  }

  // 10. The ownership check.
  if (valid && !checkValidity()) invalidate("ownership check failed");
}

bool QKKext::checkValidity() {
  std::string file = fileText(path);
  return checkKextCompPath(file.c_str());
}

bool QKKext::checkKextCompPath(const char *dirPath) {
  if (!validateKextComp(dirPath)) return false;
  DIR *dir = opendir(dirPath);
  if (dir == nullptr) return false;
  bool result = true;
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_type == DT_UNKNOWN) continue;
    const bool isDir = entry->d_type == DT_DIR;
    if (isDir && (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)) continue;
    char *full = addComponentToPath(dirPath, entry->d_name);
    if (isDir && strcmp(entry->d_name, "PlugIns") == 0)
      result = validateKextComp(full);  // its contents are bundles of their own
    else if (isDir)
      result = checkKextCompPath(full);
    else
      result = validateKextComp(full);
    qkFree(full);
    if (!result) break;
  }
  closedir(dir);
  return result;
}

// The record a library key names. Module names compare as the kernel's tools compare them:
// "-" and "_" are the same, and module records are named with "_".
QKKext *QKKext::dependencyRecord(CFTypeRef key) const {
  QKKext *dep = recordOf(collector, key);
  if (dep != nullptr || !module || key == nullptr || CFGetTypeID(key) != CFStringGetTypeID())
    return dep;
  std::string n = fileText(static_cast<CFStringRef>(key));
  if (n.find('-') == std::string::npos) return nullptr;
  for (char &c : n) {
    if (c == '-') c = '_';
  }
  CFStringRef normal = getCFStrFromBytes(n.c_str());
  dep = recordOf(collector, normal);
  if (normal != nullptr) CFRelease(normal);
  return dep;
}

// Whether the record's answer is still to be worked out (otherwise checkDependencies answers
// at once with dependenciesValid).
bool QKKext::dependenciesOpen() const {
  return valid && !dependenciesValid && !dependenciesChecked;
}

// The check walks the chain of libraries with a stack of its own instead of calling itself
// once per link, so a chain of any length (a hundred thousand records needing one another)
// takes no more of the thread's stack than one record does. The answers are those of the
// recursive rule: a record is provisionally satisfied while its libraries are checked, so a
// cycle that leads back to it ends there.
bool QKKext::checkDependencies() {
  if (!dependenciesOpen()) return dependenciesValid;
  struct Frame {
    QKKext *record;
    std::vector<const void *> keys, values;
    size_t next;
  };
  std::vector<Frame> stack;
  // Opens a record: true when it needs a frame (it has libraries), false when it was decided.
  auto open = [&stack](QKKext *r) {
    if (r->libraries == nullptr) {
      r->dependenciesValid = r->dependenciesChecked = true;
      return;
    }
    r->dependenciesValid = true;  // provisionally: a cycle that leads back here ends
    CFIndex count = CFDictionaryGetCount(r->libraries);
    Frame f{r, std::vector<const void *>(count), std::vector<const void *>(count), 0};
    CFDictionaryGetKeysAndValues(r->libraries, f.keys.data(), f.values.data());
    stack.push_back(std::move(f));
  };
  open(this);
  while (!stack.empty()) {
    Frame &f = stack.back();
    QKKext *r = f.record;
    bool failed = false;
    if (f.next < f.keys.size()) {
      QKKext *dep = r->dependencyRecord(f.keys[f.next]);
      if (dep != nullptr && dep->dependenciesOpen()) {
        open(dep);  // its answer first; this library is looked at again afterwards
        continue;
      }
      if (dep == nullptr || !dep->dependenciesValid) {
        failed = true;
      } else if (!r->module) {  // a module names the modules it needs, not their versions
        long double required = r->collector->cacheVersion(versionText(f.values[f.next]).c_str());
        failed = required == 0 || dep->compatibleVersionNumber > required ||
                 required > dep->versionNumber;
      }
      if (!failed) {
        ++f.next;
        continue;
      }
    }
    r->dependenciesValid = !failed;
    r->dependenciesChecked = true;
    stack.pop_back();
  }
  return dependenciesValid;
}

std::vector<QKKext *> QKKext::collectedLibraries() const {
  std::vector<QKKext *> out;
  if (libraries == nullptr) return out;
  CFIndex count = CFDictionaryGetCount(libraries);
  std::vector<const void *> keys(count);
  CFDictionaryGetKeysAndValues(libraries, keys.data(), nullptr);
  for (CFIndex i = 0; i < count; ++i) {
    if (QKKext *dep = dependencyRecord(keys[i])) out.push_back(dep);
  }
  return out;
}

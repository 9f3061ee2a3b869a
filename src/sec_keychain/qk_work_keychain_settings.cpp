// qk_work_keychain_settings.cpp: the work keychain's derivation inputs: built-in values and the
// deployment file "work-keychain.plist" in the local domain's preferences folder, read once.
#include "sec_keychain/qk_work_keychain_settings.h"

#include <errno.h>
#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFData.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/CFPropertyList.h>
#include <qkcore/platform/Folders.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "cf_helpers/qk_report.h"
#include "platform/base/qk_mutex.h"

namespace qkwork {

namespace {

const char kFileName[] = "work-keychain.plist";
constexpr uint32_t kMaxPassCount = 10000;
constexpr size_t kMaxSequence = 4096;

QKMutex gMutex;
bool gRead QK_GUARDED_BY(gMutex) = false;
std::unique_ptr<Settings> gSettings QK_GUARDED_BY(gMutex);  // NULL after a malformed file

std::string utf8Of(CFStringRef s) {
  char buf[1024];
  if (!CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8)) return std::string();
  return buf;
}

bool unsignedValue(CFTypeRef v, uint64_t max, uint64_t *out) {
  int64_t n;
  if (v == nullptr || CFGetTypeID(v) != CFNumberGetTypeID() ||
      CFNumberIsFloatType((CFNumberRef)v) ||
      !CFNumberGetValue((CFNumberRef)v, kCFNumberSInt64Type, &n) || n < 0 || (uint64_t)n > max)
    return false;
  *out = (uint64_t)n;
  return true;
}

bool sequence(CFTypeRef v, std::vector<uint32_t> *out) {
  if (CFGetTypeID(v) != CFArrayGetTypeID()) return false;
  const CFIndex n = CFArrayGetCount((CFArrayRef)v);
  if (n < 1 || (size_t)n > kMaxSequence) return false;
  std::vector<uint32_t> values;
  for (CFIndex i = 0; i < n; ++i) {
    uint64_t x;
    if (!unsignedValue(CFArrayGetValueAtIndex((CFArrayRef)v, i), 0xFFFFFFFFu, &x)) return false;
    values.push_back((uint32_t)x);
  }
  *out = std::move(values);
  return true;
}

bool isAlphabet(const std::string &a) {
  static const char kAll[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string sorted = a, all = kAll;
  std::sort(sorted.begin(), sorted.end());
  std::sort(all.begin(), all.end());
  return sorted == all;
}

}  // namespace

Settings builtIn() {
  Settings s;
  s.vector = {0x9E3779B9u, 0x7F4A7C15u, 0x2545F491u, 0x4F6CDD1Du, 0x94D049BBu, 0x133111EBu,
              0xBF58476Du, 0x1CE4E5B9u, 0xD6E8FEB8u, 0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u,
              0xA54FF53Au, 0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu};
  s.mpiVector = {0x5BE0CD19u, 0xCBBB9D5Du, 0x629A292Au, 0x9159015Au, 0x152FECD8u, 0x67332667u,
                 0x8EB44A87u, 0xDB0C2E0Du, 0x47B5481Du, 0xAE5F9156u, 0xCF6C85D3u, 0x2F8E9B1Au,
                 0x71374491u, 0xB5C0FBCFu, 0xE9B5DBA5u, 0x3956C25Bu};
  s.salt = {0x4B, 0xA3, 0x17, 0xE2, 0x5C, 0x90, 0x3D, 0xF8};
  s.alphabet = "7Kq2XmZ9aPf0LwB4nRc8TyG1hVd5JsE3kUx6oMiNbQrHeWtFgYjSlCpDvAzOuI";
  s.firstOffset = 17;
  s.secondOffset = 41;
  s.passCount = 4;
  return s;
}

bool parse(const std::string &text, Settings *out, std::string *why) {
  CFDataRef data = CFDataCreate(nullptr, (const UInt8 *)text.data(), (CFIndex)text.size());
  CFStringRef error = nullptr;
  CFPropertyListRef root =
      CFPropertyListCreateFromXMLData(nullptr, data, kCFPropertyListImmutable, &error);
  CFRelease(data);
  if (root == nullptr) {
    *why = error ? utf8Of(error) : "not a property list";
    if (error) CFRelease(error);
    return false;
  }
  std::unique_ptr<const void, void (*)(const void *)> hold(root,
                                                           [](const void *r) { CFRelease(r); });
  if (CFGetTypeID(root) != CFDictionaryGetTypeID()) {
    *why = "the top level is not a dictionary";
    return false;
  }
  Settings s = builtIn();
  const CFIndex n = CFDictionaryGetCount((CFDictionaryRef)root);
  std::vector<const void *> keys(n), values(n);
  CFDictionaryGetKeysAndValues((CFDictionaryRef)root, keys.data(), values.data());
  for (CFIndex i = 0; i < n; ++i) {
    const std::string key = utf8Of((CFStringRef)keys[i]);
    CFTypeRef v = values[i];
    uint64_t x = 0;
    bool ok;
    if (key == "Vector") {
      ok = sequence(v, &s.vector);
    } else if (key == "MPIVector") {
      ok = sequence(v, &s.mpiVector);
    } else if (key == "Salt") {
      ok = CFGetTypeID(v) == CFDataGetTypeID() && CFDataGetLength((CFDataRef)v) >= 1 &&
           (size_t)CFDataGetLength((CFDataRef)v) <= kMaxSequence;
      if (ok)
        s.salt.assign(CFDataGetBytePtr((CFDataRef)v),
                      CFDataGetBytePtr((CFDataRef)v) + CFDataGetLength((CFDataRef)v));
    } else if (key == "Alphabet") {
      ok = CFGetTypeID(v) == CFStringGetTypeID();
      if (ok) s.alphabet = utf8Of((CFStringRef)v);
      ok = ok && isAlphabet(s.alphabet);
    } else if (key == "FirstOffset" || key == "SecondOffset") {
      ok = unsignedValue(v, 0xFFFFFFFFu, &x);
      (key == "FirstOffset" ? s.firstOffset : s.secondOffset) = (uint32_t)x;
    } else if (key == "PassCount") {
      ok = unsignedValue(v, kMaxPassCount, &x);
      s.passCount = (uint32_t)x;
    } else {
      *why = "unknown key \"" + key + "\"";
      return false;
    }
    if (!ok) {
      *why = "bad value for \"" + key + "\"";
      return false;
    }
  }
  *out = std::move(s);
  return true;
}

const Settings *settings() {
  QKMutexLock lock(gMutex);
  if (gRead) return gSettings.get();
  gRead = true;
  std::string path, why;
  FSRef ref;
  char folder[kQKPlatformFSRefMaxPath];
  if (FSFindFolder(kLocalDomain, kPreferencesFolderType, kDontCreateFolder, &ref) == noErr &&
      FSRefMakePath(&ref, (UInt8 *)folder, sizeof folder) == noErr) {
    path = std::string(folder) + "/" + kFileName;
  }
  std::ifstream in;
  errno = 0;
  if (!path.empty()) in.open(path, std::ios::binary);
  if (!in.is_open()) {
    const int err = errno;
    // No folder or no file: the built-in values. Anything else is an error, never a fall back.
    if (path.empty() || err == ENOENT) {
      gSettings.reset(new Settings(builtIn()));
      return gSettings.get();
    }
    QK_CORE_ERROR_DETAIL("Work keychain settings %s cannot be read: %s", path.c_str(),
                         strerror(err));
    return nullptr;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  Settings s;
  if (!parse(ss.str(), &s, &why)) {
    QK_CORE_ERROR_DETAIL("Work keychain settings %s are malformed: %s", path.c_str(), why.c_str());
    return nullptr;
  }
  gSettings.reset(new Settings(std::move(s)));
  return gSettings.get();
}

void resetForTesting() {
  QKMutexLock lock(gMutex);
  gRead = false;
  gSettings.reset();
}

}  // namespace qkwork

// qk_work_keychain_settings.cpp: the work keychain's derivation inputs: built-in values and the
// deployment file "work-keychain.plist" in the local domain's preferences folder, read once.
#include "sec_keychain/qk_work_keychain_settings.h"

#include <errno.h>
#include <fcntl.h>
#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFData.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/CFPropertyList.h>
#include <qkcore/platform/Folders.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "cf_helpers/qk_report.h"
#include "platform/base/qk_mutex.h"

namespace qkwork {

namespace {

const char kFileName[] = "work-keychain.plist";
constexpr uint32_t kMaxPassCount = 10000;
constexpr size_t kMaxSequence = 4096;
// Two sequences of 4096 numbers and a salt of 4096 bytes, written out, stay well below this.
constexpr off_t kMaxFileBytes = 1024 * 1024;

QKMutex gMutex;
bool gRead QK_GUARDED_BY(gMutex) = false;
// The identity of the file the last kWrote of writeRandom put in place (0, 0: none).
dev_t gWrittenDevice QK_GUARDED_BY(gMutex) = 0;
ino_t gWrittenInode QK_GUARDED_BY(gMutex) = 0;
std::unique_ptr<Settings> gSettings QK_GUARDED_BY(gMutex);  // NULL after a malformed file

// Yields an empty string when the text does not fit in 1023 bytes plus the terminator. In parse()
// such a key matches no known name and such an alphabet fails isAlphabet(), so both are refused.
std::string utf8Of(CFStringRef s) {
  char buf[1024];
  if (!CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8)) return std::string();
  return buf;
}

// Accepts integers from 0 to max inclusive and writes *out only on success. A real such as 4.0 is
// refused, not rounded. The sign is tested before the cast, because -1 as uint64_t would be a huge
// number.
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
  // Elements gather in a local vector, so a bad element midway leaves *out as it was.
  std::vector<uint32_t> values;
  for (CFIndex i = 0; i < n; ++i) {
    uint64_t x;
    if (!unsignedValue(CFArrayGetValueAtIndex((CFArrayRef)v, i), 0xFFFFFFFFu, &x)) return false;
    values.push_back((uint32_t)x);
  }
  *out = std::move(values);
  return true;
}

// True when a is a permutation of the 62 characters. Comparing sorted copies catches a missing,
// foreign or repeated character: with "0" twice and no "1", the length is still 62 but the sorted
// strings differ.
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

// *out is written only on success, and *why only on failure.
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
  // Frees the property list on every return below. The keys and values fetched later are borrowed
  // from it, so it must outlive the loop.
  std::unique_ptr<const void, void (*)(const void *)> hold(root,
                                                           [](const void *r) { CFRelease(r); });
  if (CFGetTypeID(root) != CFDictionaryGetTypeID()) {
    *why = "the top level is not a dictionary";
    return false;
  }
  // Keys absent from the file keep their built-in values.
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
      // On failure x is still 0 and lands in s, which is harmless because s is discarded below.
      // 4294967295 is accepted, 4294967296 is refused.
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

std::string untrustedFile(const struct stat &st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return "owned by another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & S_IWOTH) != 0) return "other users can change it";
  return "";
}

namespace {

// Why the file at path may not be read, or "" after reading it into *text. *missing is set
// when there is no file (then the built-in values hold). The file is opened without waiting (a
// FIFO at its name would hold every process for ever) and must be a regular file of at most
// kMaxFileBytes (a link to /dev/zero or an endless file is refused, never read to its end),
// owned by this user or root and not writable by others: it decides the password.
std::string readFile(const std::string &path, std::string *text, bool *missing) {
  *missing = false;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return strerror(errno);
  }
  struct stat st;
  std::string why;
  if (fstat(fd, &st) != 0)
    why = strerror(errno);
  else
    why = untrustedFile(st);
  if (why.empty() && st.st_size > kMaxFileBytes)
    why = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
  char buf[8192];
  while (why.empty()) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = strerror(errno);
    if (n <= 0) break;
    text->append(buf, (size_t)n);
    if (text->size() > (size_t)kMaxFileBytes)
      why = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
  }
  close(fd);
  return why;
}

// The deployment file's path, or "" when the preferences folder cannot be found (created when
// create is true).
std::string settingsPath(bool create) {
  FSRef ref;
  char folder[kQKPlatformFSRefMaxPath];
  if (FSFindFolder(kLocalDomain, kPreferencesFolderType, create ? kCreateFolder : kDontCreateFolder,
                   &ref) != noErr ||
      FSRefMakePath(&ref, (UInt8 *)folder, sizeof folder) != noErr)
    return std::string();
  return std::string(folder) + "/" + kFileName;
}

bool randomBytes(void *out, size_t n) {
  uint8_t *p = static_cast<uint8_t *>(out);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= (size_t)got;
  }
  return true;
}

void appendNumbers(std::string *xml, const char *key, const uint32_t *v, size_t n) {
  *xml += std::string("  <key>") + key + "</key>\n  <array>\n";
  for (size_t i = 0; i < n; ++i) *xml += "    <integer>" + std::to_string(v[i]) + "</integer>\n";
  *xml += "  </array>\n";
}

// A deployment file of random inputs: both sequences, the salt, the offsets and the alphabet's
// order (the pass count stays). False when the system gives no random bytes.
bool randomDocument(std::string *xml) {
  uint32_t vector[16], mpi[16], offsets[2], shuffle[61];
  uint8_t salt[8];
  if (!randomBytes(vector, sizeof vector) || !randomBytes(mpi, sizeof mpi) ||
      !randomBytes(offsets, sizeof offsets) || !randomBytes(salt, sizeof salt) ||
      !randomBytes(shuffle, sizeof shuffle))
    return false;
  std::string alphabet = builtIn().alphabet;
  for (size_t i = alphabet.size() - 1; i > 0; --i)  // Fisher-Yates; the bias of % is < 2^-25
    std::swap(alphabet[i], alphabet[shuffle[i - 1] % (i + 1)]);
  static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string saltText;
  for (size_t i = 0; i < sizeof salt; i += 3) {
    const size_t n = std::min<size_t>(3, sizeof salt - i);
    uint32_t v = (uint32_t)salt[i] << 16;
    if (n > 1) v |= (uint32_t)salt[i + 1] << 8;
    if (n > 2) v |= salt[i + 2];
    for (size_t k = 0; k < 4; ++k) saltText += k <= n ? kBase64[(v >> (18 - 6 * k)) & 63] : '=';
  }
  *xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "  <key>Alphabet</key>\n  <string>" +
      alphabet + "</string>\n  <key>FirstOffset</key>\n  <integer>" + std::to_string(offsets[0]) +
      "</integer>\n";
  appendNumbers(xml, "MPIVector", mpi, 16);
  *xml += "  <key>PassCount</key>\n  <integer>" + std::to_string(builtIn().passCount) +
          "</integer>\n  <key>Salt</key>\n  <data>" + saltText +
          "</data>\n  <key>SecondOffset</key>\n  <integer>" + std::to_string(offsets[1]) +
          "</integer>\n";
  appendNumbers(xml, "Vector", vector, 16);
  *xml += "</dict>\n</plist>\n";
  return true;
}

bool writeAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

}  // namespace

const Settings *settings() {
  QKMutexLock lock(gMutex);
  if (gRead) return gSettings.get();
  gRead = true;
  const std::string path = settingsPath(false);
  std::string text;
  bool missing = false;
  const std::string why = path.empty() ? std::string() : readFile(path, &text, &missing);
  // No folder or no file: the built-in values. Anything else is an error, never a fall back.
  if (path.empty() || missing) {
    gSettings.reset(new Settings(builtIn()));
    return gSettings.get();
  }
  if (!why.empty()) {
    QK_CORE_ERROR_DETAIL("Work keychain settings %s cannot be read: %s", path.c_str(), why.c_str());
    return nullptr;
  }
  Settings s;
  std::string reason;
  const bool ok = parse(text, &s, &reason);
  std::fill(text.begin(), text.end(), '\0');
  if (!ok) {
    QK_CORE_ERROR_DETAIL("Work keychain settings %s are malformed: %s", path.c_str(),
                         reason.c_str());
    return nullptr;
  }
  gSettings.reset(new Settings(std::move(s)));
  return gSettings.get();
}

Written writeRandom(std::string *path, std::string *why) {
  *path = settingsPath(true);
  if (path->empty()) {
    *why = "the local preferences folder cannot be found or made";
    return kWriteFailed;
  }
  struct stat st;
  if (lstat(path->c_str(), &st) == 0) return kFileExists;
  std::string xml;
  if (!randomDocument(&xml)) {
    *why = "no random bytes";
    return kWriteFailed;
  }
  // Written in full beside the name, then linked to it: the file appears whole or not at all,
  // and one that another process made meanwhile stays.
  const std::string tmp = *path + ".new-" + std::to_string(getpid());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  Written result = kWrote;
  struct stat written = {};
  if (fd < 0) {
    *why = tmp + ": " + strerror(errno);
    result = kWriteFailed;
  } else {
    if (fchmod(fd, 0600) != 0 || !writeAll(fd, xml) || fsync(fd) != 0 || fstat(fd, &written) != 0) {
      *why = tmp + ": " + strerror(errno);
      result = kWriteFailed;
    }
    if (close(fd) != 0 && result == kWrote) {
      *why = tmp + ": " + strerror(errno);
      result = kWriteFailed;
    }
    if (result == kWrote && link(tmp.c_str(), path->c_str()) != 0) {
      result = errno == EEXIST ? kFileExists : kWriteFailed;
      *why = *path + ": " + strerror(errno);
    }
    unlink(tmp.c_str());
  }
  std::fill(xml.begin(), xml.end(), '\0');
  if (result == kWrote) {
    const std::string folder = path->substr(0, path->rfind('/'));
    const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
    resetForTesting();  // the next derivation reads the new inputs
    QKMutexLock lock(gMutex);
    gWrittenDevice = written.st_dev;
    gWrittenInode = written.st_ino;
  }
  return result;
}

bool removeWritten(const std::string &path) {
  QKMutexLock lock(gMutex);
  struct stat st;
  if (gWrittenInode == 0 || lstat(path.c_str(), &st) != 0 || st.st_dev != gWrittenDevice ||
      st.st_ino != gWrittenInode || unlink(path.c_str()) != 0)
    return false;
  gWrittenDevice = 0;
  gWrittenInode = 0;
  gRead = false;
  gSettings.reset();
  return true;
}

// Destroys the stored object, so pointers obtained earlier from settings() dangle afterwards.
void resetForTesting() {
  QKMutexLock lock(gMutex);
  gRead = false;
  gSettings.reset();
}

}  // namespace qkwork

// CFBundle.cpp: bundle objects. A bundle is made from an existing folder; its information
// dictionary is read and parsed once, when it is made, so the object is immutable afterwards
// and may be shared between threads.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <qkcore/platform/CFBundle.h>
#include <qkcore/platform/CFData.h>
#include <qkcore/platform/CFPropertyList.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fs/qk_system_file.h"
#include "platform/objects/cf_object.h"

namespace {

class Bundle final : public qkcf::Object {
 public:
  static CFTypeID staticTypeID() {
    static const CFTypeID id = qkcf::registerType("CFBundle");
    return id;
  }
  Bundle(std::string path, bool contentsForm, CFDictionaryRef info)
      : Object(staticTypeID()), path_(std::move(path)), contents_(contentsForm), info_(info) {}
  ~Bundle() override {
    if (info_ != nullptr) CFRelease(info_);
  }

  // A directory URL for the bundle folder, or for relative (a path below it) when not empty.
  CFURLRef copyURL(const char *relative) const {
    std::string p = path_;
    if (relative != nullptr) {
      if (p.back() != '/') p += '/';
      p += relative;
    }
    return CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const UInt8 *>(p.data()), (CFIndex)p.size(), true);
  }
  bool contentsForm() const { return contents_; }
  CFDictionaryRef info() const { return info_; }

  CFStringRef copyDescription() const override {
    std::string d = descriptionHead() + "> bundle \"" + path_ + "\"";
    return qkcf::createString(d);
  }

 private:
  const std::string path_;  // the folder, without a trailing "/" (except the root)
  const bool contents_;     // the "Contents" form
  const CFDictionaryRef info_;
};

bool isDirectory(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The longest information file read. The tree a property-list parse builds takes several
// times its input, and bundles are read on many threads at once: a few megabytes are far more
// than any real bundle's Info.plist holds.
const size_t kMaxInfoFileBytes = 4u << 20;

// The information dictionary in file, or NULL.
CFDictionaryRef readInfoDictionary(const std::string &file) {
  std::string bytes;
  // A FIFO planted under the name must not block the reader: only a regular file is read.
  if (qkplatform::readRegularFile(file, kMaxInfoFileBytes, bytes) != 0) return nullptr;
  CFDataRef data =
      CFDataCreateWithBytesNoCopy(nullptr, reinterpret_cast<const UInt8 *>(bytes.data()),
                                  (CFIndex)bytes.size(), kCFAllocatorNull);
  CFStringRef error = nullptr;
  CFPropertyListRef plist =
      CFPropertyListCreateFromXMLData(nullptr, data, kCFPropertyListImmutable, &error);
  CFRelease(data);
  if (error != nullptr) CFRelease(error);
  if (plist == nullptr) return nullptr;
  if (CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
    CFRelease(plist);
    return nullptr;
  }
  return static_cast<CFDictionaryRef>(plist);
}

// The folder path of a file URL without a trailing "/" (the root stays "/"); false for a URL
// that is not a file URL.
bool folderPath(CFURLRef url, std::string *path) {
  std::vector<UInt8> buf(4096);
  for (;;) {
    if (CFURLGetFileSystemRepresentation(url, true, buf.data(), (CFIndex)buf.size())) break;
    if (buf.size() >= (1u << 20)) return false;  // not a file URL (or absurdly long)
    buf.resize(buf.size() * 4);
  }
  *path = reinterpret_cast<const char *>(buf.data());
  while (path->size() > 1 && path->back() == '/') path->pop_back();
  return !path->empty();
}

Bundle *makeBundle(const std::string &path) {
  if (!isDirectory(path)) return nullptr;
  const std::string base = path == "/" ? "" : path;
  std::string contentsInfo = base + "/Contents/Info.plist";
  std::string topInfo = base + "/Info.plist";
  struct stat st;
  bool contents;
  std::string infoFile;
  if (stat(contentsInfo.c_str(), &st) == 0) {
    contents = true;
    infoFile = contentsInfo;
  } else if (stat(topInfo.c_str(), &st) == 0) {
    contents = false;
    infoFile = topInfo;
  } else {
    contents = isDirectory(base + "/Contents");
  }
  CFDictionaryRef info = infoFile.empty() ? nullptr : readInfoDictionary(infoFile);
  return new Bundle(path, contents, info);
}

// The extension of a name: the text after its last "." when that is not the first character.
bool hasExtension(const char *name, const std::string &type) {
  if (type.empty()) return true;
  const char *dot = strrchr(name, '.');
  return dot != nullptr && dot != name && type == dot + 1;
}

}  // namespace

extern "C" {

const CFStringRef kCFBundleIdentifierKey = qkcf::constantString("CFBundleIdentifier");
const CFStringRef kCFBundleVersionKey = qkcf::constantString("CFBundleVersion");
const CFStringRef kCFBundleNameKey = qkcf::constantString("CFBundleName");
const CFStringRef kCFBundleExecutableKey = qkcf::constantString("CFBundleExecutable");
const CFStringRef kCFBundleInfoDictionaryVersionKey =
    qkcf::constantString("CFBundleInfoDictionaryVersion");

CFTypeID CFBundleGetTypeID(void) { return Bundle::staticTypeID(); }

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
  std::string path;
  if (bundleURL == nullptr || !folderPath(bundleURL, &path)) return nullptr;
  return qkcf::toRef<CFBundleRef>(makeBundle(path));
}

CFArrayRef CFBundleCreateBundlesFromDirectory(CFAllocatorRef, CFURLRef directoryURL,
                                              CFStringRef bundleType) {
  std::string folder;
  if (directoryURL == nullptr || !folderPath(directoryURL, &folder)) return nullptr;
  std::string type = bundleType != nullptr ? qkcf::utf8(bundleType) : std::string();
  std::vector<std::string> names;
  if (DIR *dir = opendir(folder.c_str())) {
    while (struct dirent *entry = readdir(dir)) {
      const char *name = entry->d_name;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
      if (hasExtension(name, type)) names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  CFMutableArrayRef result = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  const std::string base = folder == "/" ? "" : folder;
  for (const std::string &name : names) {
    Bundle *b = makeBundle(base + "/" + name);
    if (b == nullptr) continue;  // not a folder (or gone meanwhile)
    CFBundleRef ref = qkcf::toRef<CFBundleRef>(b);
    CFArrayAppendValue(result, ref);
    CFRelease(ref);
  }
  return result;
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
  CFTypeRef v = CFBundleGetValueForInfoDictionaryKey(bundle, kCFBundleIdentifierKey);
  return v != nullptr && CFGetTypeID(v) == CFStringGetTypeID() ? static_cast<CFStringRef>(v)
                                                               : nullptr;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
  return qkcf::cast<Bundle>(bundle, __func__)->copyURL(nullptr);
}

CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle) {
  return qkcf::cast<Bundle>(bundle, __func__)->info();
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key) {
  CFDictionaryRef info = qkcf::cast<Bundle>(bundle, __func__)->info();
  if (info == nullptr || key == nullptr) return nullptr;
  return CFDictionaryGetValue(info, key);
}

CFURLRef CFBundleCopyBuiltInPlugInsURL(CFBundleRef bundle) {
  Bundle *b = qkcf::cast<Bundle>(bundle, __func__);
  return b->copyURL(b->contentsForm() ? "Contents/PlugIns" : "PlugIns");
}

}  // extern "C"

// QKRegistry.cpp: the registry's flat function interface over the handle: the argument checks
// (key paths, values), locating and existence, creation and loading, atomic saves, reference
// counts and closing, the value functions and the error texts. A handle is used by one thread
// at a time; lastErrorCode is process-wide and written without a lock (last writer wins).
//
// Divisions: argument checks; locating, lifecycle and persistence; values and errors.
#include <errno.h>
#include <limits.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/CFPropertyList.h>
#include <qkcore/platform/CFStream.h>
#include <qkcore/platform/Files.h>
#include <qkcore/platform/Folders.h>
#include <qkcore/registry/QKRegistry.h>
#include <string.h>

#include <string>
#include <vector>

#ifndef QK_REGISTRY_HAVE_SECURE_STREAM
#define QK_REGISTRY_HAVE_SECURE_STREAM 0
#endif
#if QK_REGISTRY_HAVE_SECURE_STREAM
#include <qkcore/advanced_streams/QKStream.h>
#include <qkcore/advanced_streams/secure_stream/QKSecureStream.h>
#endif

#include "cf_helpers/qk_folder_chain.h"
#include "cf_helpers/qk_report.h"
#include "registry/qk_registry_core.h"
#include "registry/qk_registry_file.h"
#include "registry/qk_registry_handle.h"

// ==== Argument checks ====

extern "C" {

int lastErrorCode = 0;

namespace {

void setCodes(QKRegistry *reg, int code) {
  if (reg != NULL) reg->errorCode = code;
  lastErrorCode = code;
}

}  // namespace

Boolean validateKeyPath(QKRegistry *reg, CFStringRef keyPath) {
  if (keyPath == NULL || CFStringGetLength(keyPath) == 0) {
    setCodes(reg, kQKRegistryErrorInvalidKeyPath);
    QK_CORE_ERROR("Invalid registry key path");
    return FALSE;
  }
  return TRUE;
}

Boolean validateValue(QKRegistry *reg, CFTypeRef value) {
  if (value == NULL) {
    setCodes(reg, kQKRegistryErrorInvalidValue);
    QK_CORE_ERROR("Invalid value");
    return FALSE;
  }
  if (!validRegistryType(value)) {
    setCodes(reg, kQKRegistryErrorInvalidValueType);
    QK_CORE_ERROR("Invalid value type");
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"

// ==== Locating, lifecycle and persistence ====

namespace {

const char kFormatErrorFmt[] = "Registry format error. %s: %s";

// The POSIX path of a file URL, or "" when it has none.
std::string pathOfURL(CFURLRef url) {
  char buffer[PATH_MAX + 1];
  if (!url || !CFURLGetFileSystemRepresentation(url, TRUE, (UInt8 *)buffer, sizeof buffer))
    return std::string();
  return buffer;
}

// The URL's text, cut to at most 1,023 bytes (the text is ASCII: escapes keep it so).
std::string textOfURL(CFURLRef url) {
  if (!url) return std::string();
  char *bytes = getUTF8Str(CFURLGetString(url));
  std::string text = bytes ? bytes : "";
  qkFree(bytes);
  return text.substr(0, 1023);
}

std::string utf8Of(CFStringRef s) {
  if (!s) return std::string();
  char *bytes = getUTF8Str(s);
  std::string out = bytes ? bytes : "";
  qkFree(bytes);
  return out;
}

// Asks the key callback for the key: the bytes, or NULL when it has none.
const void *fetchKey(QKRegistryKeyCallback callback, uint32_t *length) {
  *length = 0;
  return callback(length, NULL);
}

// Why a load gave no tree.
enum LoadFailure {
  kLoadOk,
  kLoadNoKey,       // the callback gave no key: nothing was read
  kLoadUnreadable,  // the file could not be read (no permission, ...): not its content's fault
  kLoadDamaged      // the content does not parse, or its root is not a dictionary
};

// Parses the plain file from a file read stream, or the encrypted one from the caller's end of
// a secure read stream. The parsed root or NULL, with the reason in *failure.
CFMutableDictionaryRef loadRoot(CFURLRef url, QKRegistryKeyCallback callback,
                                LoadFailure *failure) {
  *failure = kLoadOk;
  CFStringRef errorString = NULL;
  CFPropertyListRef plist = NULL;
  if (callback) {
#if QK_REGISTRY_HAVE_SECURE_STREAM
    uint32_t keyLength = 0;
    const void *key = fetchKey(callback, &keyLength);
    if (!key) {
      lastErrorCode = kQKRegistryErrorFatal;
      QK_CORE_ERROR("failed to fetch registry encryption key from keychain");
      *failure = kLoadNoKey;
      return NULL;
    }
    QKStream *stream = qkSecureReadStreamCreateWithFile(url, key, keyLength);
    if (!stream) {
      QK_CORE_ERROR_DETAIL("Error create secure read stream for registry file. LastError = %d",
                           (int)qkAdvancedStreamGetLastError());
      QK_RAISE("Error create secure read stream for registry file");
    }
    CFReadStreamRef caller = (CFReadStreamRef)qkAdvancedStreamGetCallerStream(stream);
    if (qkSecureReadStreamOpen(stream) != 0) {
      // No worker, no bytes: the file is not to blame, so it must not be moved aside.
      *failure = kLoadUnreadable;
    } else {
      plist = CFPropertyListCreateFromStream(
          NULL, caller, 0, kCFPropertyListMutableContainersAndLeaves, NULL, &errorString);
      if (!plist && CFReadStreamGetStatus(caller) == kCFStreamStatusError)
        *failure = kLoadUnreadable;
    }
    qkSecureStreamClose(stream);
#else
    (void)fetchKey;
    // This build has no secure streams: an encrypted registry cannot be read.
    lastErrorCode = kQKRegistryErrorFatal;
    QK_CORE_ERROR("Encrypted registries are not supported by this build");
    *failure = kLoadNoKey;
    return NULL;
#endif
  } else {
    CFReadStreamRef stream = CFReadStreamCreateWithFile(NULL, url);
    if (stream) {
      CFReadStreamOpen(stream);
      plist = CFPropertyListCreateFromStream(
          NULL, stream, 0, kCFPropertyListMutableContainersAndLeaves, NULL, &errorString);
      if (!plist && CFReadStreamGetStatus(stream) == kCFStreamStatusError)
        *failure = kLoadUnreadable;
      CFReadStreamClose(stream);
      CFRelease(stream);
    } else {
      *failure = kLoadUnreadable;
    }
  }
  if (!plist && (errorString || *failure == kLoadUnreadable)) {
    lastErrorCode = kQKRegistryErrorFormat;
    std::string why = errorString ? utf8Of(errorString) : "the file cannot be read";
    QK_CORE_ERROR_DETAIL(kFormatErrorFmt, why.c_str(), textOfURL(url).c_str());
  }
  if (errorString) CFRelease(errorString);
  if (plist && CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
    // A list whose root is not a dictionary is no registry.
    CFRelease(plist);
    plist = NULL;
  }
  if (!plist && *failure == kLoadOk) *failure = kLoadDamaged;
  if (!plist && *failure == kLoadUnreadable) lastErrorCode = kQKRegistryErrorFormat;
  return (CFMutableDictionaryRef)plist;
}

// Writes bytes over the registry file atomically; the report and the code of a failure.
int writeRegistryFile(QKRegistry *reg, const UInt8 *bytes, size_t length, bool encrypted) {
  std::string path = pathOfURL(reg->fileURL);
  QKRegistryWriteStage stage = kQKRegistryWriteCreate;
  int err = path.empty() ? EINVAL
                         : qkRegistryWriteFileAtomically(path.c_str(), bytes, length,
                                                         qkSettingsFileMode(reg->fileURL), &stage);
  if (err == 0) return 0;
  if (stage == kQKRegistryWriteCreate) {
    setCodes(reg, kQKRegistryErrorCreateStream);
    QK_CORE_ERROR(encrypted ? "Error create secure write stream with file"
                            : "Error create write stream with file");
    return kQKRegistryErrorCreateStream;
  }
  setCodes(reg, kQKRegistryErrorWriteStream);
  if (encrypted) {
    QK_CORE_ERROR("Error create advanced write stream with file");
  } else {
    QK_CORE_ERROR_DETAIL("Error write registry to stream. %s", strerror(err));
  }
  return kQKRegistryErrorWriteStream;
}

// The ciphertext of the XML text through a secure write stream into memory, or a code.
int encryptXML(QKRegistry *reg, CFDataRef xml, std::vector<UInt8> *cipher) {
#if QK_REGISTRY_HAVE_SECURE_STREAM
  uint32_t keyLength = 0;
  const void *key = fetchKey(reg->keyCallback, &keyLength);
  uint32_t plainLength = (uint32_t)CFDataGetLength(xml);
  uint32_t size = qkAdvancedWriteStreamGetSize(plainLength);
  cipher->assign(size, 0);
  QKStream *stream =
      key ? qkSecureWriteStreamCreateWithBuff(cipher->data(), (int32_t)size, key, keyLength) : NULL;
  if (!stream) {
    setCodes(reg, kQKRegistryErrorCreateStream);
    QK_CORE_ERROR("Error create secure write stream with file");
    return kQKRegistryErrorCreateStream;
  }
  int32_t rc = qkSecureWriteStreamOpen(stream);
  if (rc == 0) rc = qkAdvancedWriteStreamWrite(stream, CFDataGetBytePtr(xml), plainLength);
  qkSecureStreamClose(stream);
  // The stream fills the buffer in order and its last block comes last: a chunk it dropped
  // (a failed cipher step) leaves the zeros of the buffer at its end. A real last block of
  // eight zero bytes has a chance of 2^-64, so this keeps a short ciphertext off the disk.
  static const UInt8 kZeroBlock[8] = {0};
  if (rc == 0 && memcmp(cipher->data() + size - 8, kZeroBlock, 8) == 0) rc = -1;
  if (rc != 0) {
    setCodes(reg, kQKRegistryErrorWriteStream);
    QK_CORE_ERROR("Error create advanced write stream with file");
    return kQKRegistryErrorWriteStream;
  }
  return 0;
#else
  (void)xml;
  (void)cipher;
  setCodes(reg, kQKRegistryErrorCreateStream);
  QK_CORE_ERROR("Encrypted registries are not supported by this build");
  return kQKRegistryErrorCreateStream;
#endif
}

QKRegistry *newHandle(CFMutableDictionaryRef root, CFURLRef url, QKRegistryKeyCallback cb) {
  QKRegistry *reg = (QKRegistry *)qkMalloc(sizeof(QKRegistry));
  reg->errorCode = 0;
  reg->refCount = 1;
  reg->root = root;
  reg->fileURL = (CFURLRef)CFRetain(url);
  reg->keyCallback = cb;
  reg->modified = 0;
  lastErrorCode = 0;
  return reg;
}

}  // namespace

CFURLRef buildURLFromComponents(SInt16 domain, UInt32 folderType, CFStringRef subFolder,
                                CFStringRef registryName) {
  if (subFolder == NULL || registryName == NULL) {
    QK_CORE_ERROR("Invalid parameters for subFolder or registryName");
    return NULL;
  }
  FSRef folder;
  OSErr err = FSFindFolder(domain, folderType, kCreateFolder, &folder);
  if (err != noErr) {
    QK_CORE_ERROR_DETAIL("FSFindFolder error: %d\n", (int)err);
    return NULL;
  }
  CFURLRef folderURL = CFURLCreateFromFSRef(NULL, &folder);
  if (folderURL == NULL) {
    QK_CORE_ERROR("Error create URL from the standard folder reference");
    return NULL;
  }
  CFURLRef subURL = CFURLCreateCopyAppendingPathComponent(NULL, folderURL, subFolder, TRUE);
  CFRelease(folderURL);
  if (subURL == NULL) return NULL;
  CFURLRef fileURL = CFURLCreateCopyAppendingPathComponent(NULL, subURL, registryName, FALSE);
  CFRelease(subURL);
  return fileURL;
}

Boolean validateRegistryPathURL(CFURLRef url) {
  CFURLRef folder = url ? CFURLCreateCopyDeletingLastPathComponent(NULL, url) : NULL;
  Boolean ok = folder != NULL && validatePath(folder);
  if (folder) CFRelease(folder);
  if (!ok) {
    lastErrorCode = kQKRegistryErrorPathNotValid;
    QK_CORE_ERROR("Registry path not valid");
  }
  return ok;
}

Boolean coreURLIsExists(CFURLRef url) {
  FSRef ref;
  if (url == NULL || !CFURLGetFSRef(url, &ref)) return FALSE;
  FSCatalogInfo info;
  return FSGetCatalogInfo(&ref, kFSCatInfoAllDates, &info, NULL, NULL, NULL) == noErr;
}

Boolean qkRegistryURLIsExists(CFURLRef url) {
  if (url == NULL) {
    lastErrorCode = kQKRegistryErrorInvalidPath;
    QK_CORE_ERROR("Invalid registry path");
    return FALSE;
  }
  repairPermissions(url);
  if (coreURLIsExists(url)) return TRUE;
  CFURLRef folder = CFURLCreateCopyDeletingLastPathComponent(NULL, url);
  if (folder) {
    validatePath(folder);
    CFRelease(folder);
  }
  return coreURLIsExists(url);
}

Boolean qkRegistryIsExists(CFStringRef path) {
  CFURLRef url =
      path ? CFURLCreateWithFileSystemPath(NULL, path, kCFURLPOSIXPathStyle, FALSE) : NULL;
  if (url == NULL) {
    lastErrorCode = kQKRegistryErrorInvalidPath;
    QK_CORE_ERROR("Invalid registry path");
    return FALSE;
  }
  Boolean exists = qkRegistryURLIsExists(url);
  CFRelease(url);
  return exists;
}

Boolean qkRegistryIsExistsEx(SInt16 domain, UInt32 folderType, CFStringRef subFolder,
                             CFStringRef registryName) {
  CFURLRef url = buildURLFromComponents(domain, folderType, subFolder, registryName);
  if (url == NULL) return FALSE;
  Boolean exists = qkRegistryURLIsExists(url);
  CFRelease(url);
  return exists;
}

CFMutableDictionaryRef qkRegistryCreateWithAlreadyExistingURL(CFURLRef url,
                                                              QKRegistryKeyCallback callback) {
  LoadFailure failure;
  return loadRoot(url, callback, &failure);
}

QKRegistry *qkRegistryCreateWithURL(CFURLRef url, QKRegistryKeyCallback callback) {
  if (url == NULL) {
    lastErrorCode = kQKRegistryErrorInvalidPath;
    QK_CORE_ERROR("Invalid registry path");
    return NULL;
  }
  if (!validateRegistryPathURL(url)) return NULL;
  if (qkRegistryURLIsExists(url)) {
    LoadFailure failure;
    CFMutableDictionaryRef root = loadRoot(url, callback, &failure);
    if (root) return newHandle(root, url, callback);
    if (failure == kLoadNoKey) return NULL;       // code 13; the file stays as it is
    if (failure == kLoadUnreadable) return NULL;  // code 3; a file we cannot read stays too
    // The file does not parse (or was read with another key): it is kept under a name that
    // shows it is damaged, so nothing of it is lost, and the registry starts empty.
    QK_CORE_ERROR("Delete corrupted registry");
    std::string path = pathOfURL(url), aside;
    int err = path.empty() ? EINVAL : qkRegistryMoveAside(path.c_str(), &aside);
    if (err != 0) {
      // Starting empty now would overwrite the damaged file at the next save.
      lastErrorCode = kQKRegistryErrorFormat;
      QK_CORE_ERROR_DETAIL("Corrupted registry %s cannot be moved aside: %s", path.c_str(),
                           strerror(err));
      return NULL;
    }
    QK_CORE_ERROR_DETAIL("Corrupted registry kept as %s", aside.c_str());
  }
  CFMutableDictionaryRef root = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                                          &kCFTypeDictionaryValueCallBacks);
  if (root == NULL) {
    lastErrorCode = kQKRegistryErrorCreate;
    QK_CORE_ERROR("Registry create error");
    return NULL;
  }
  return newHandle(root, url, callback);
}

QKRegistry *qkRegistryCreateWithAbsolutePath(CFStringRef path, QKRegistryKeyCallback callback) {
  CFURLRef url =
      path ? CFURLCreateWithFileSystemPath(NULL, path, kCFURLPOSIXPathStyle, FALSE) : NULL;
  if (url == NULL) {
    lastErrorCode = kQKRegistryErrorInvalidPath;
    QK_CORE_ERROR("Invalid registry path");
    return NULL;
  }
  QKRegistry *reg = qkRegistryCreateWithURL(url, callback);
  CFRelease(url);
  return reg;
}

QKRegistry *qkRegistryCreate(SInt16 domain, UInt32 folderType, CFStringRef subFolder,
                             CFStringRef registryName, QKRegistryKeyCallback callback) {
  lastErrorCode = kQKRegistryErrorInvalidPath;
  CFURLRef url = buildURLFromComponents(domain, folderType, subFolder, registryName);
  if (url == NULL) return NULL;
  QKRegistry *reg = qkRegistryCreateWithURL(url, callback);
  CFRelease(url);
  return reg;
}

int qkRegistrySynchronize(QKRegistry *reg) {
  if (reg == NULL) {
    lastErrorCode = kQKRegistryErrorInvalidRegistry;
    QK_CORE_ERROR("Invalid registry");
    return kQKRegistryErrorInvalidRegistry;
  }
  if (!reg->modified) return 0;
  if (!validateRegistryPathURL(reg->fileURL)) return kQKRegistryErrorPathNotValid;
  repairPermissions(reg->fileURL);

  CFStringRef why = NULL;
  CFDataRef xml = qkPropertyListCreateXMLDataWithError(reg->root, &why);
  if (xml == NULL) {
    // A tree holding something XML cannot carry: nothing is written, the old file stays.
    setCodes(reg, kQKRegistryErrorWriteStream);
    std::string text = utf8Of(why);
    QK_CORE_ERROR_DETAIL("Error write registry to stream. %s", text.c_str());
    if (why) CFRelease(why);
    return kQKRegistryErrorWriteStream;
  }
  int rc;
  if (reg->keyCallback) {
    std::vector<UInt8> cipher;
    rc = encryptXML(reg, xml, &cipher);
    if (rc == 0) rc = writeRegistryFile(reg, cipher.data(), cipher.size(), true);
  } else {
    rc = writeRegistryFile(reg, CFDataGetBytePtr(xml), (size_t)CFDataGetLength(xml), false);
  }
  CFRelease(xml);
  if (rc != 0) return rc;
  reg->modified = 0;
  setCodes(reg, 0);
  return 0;
}

int qkRegistryClose(QKRegistry *reg) {
  if (reg == NULL) {
    lastErrorCode = kQKRegistryErrorInvalidRegistry;
    QK_CORE_ERROR("Invalid registry");
    return kQKRegistryErrorInvalidRegistry;
  }
  int rc = qkRegistrySynchronize(reg);
  if (rc != 0) {
    QK_CORE_ERROR_DETAIL("Error synchronize registry. Error code = %d", rc);
    return rc;
  }
  if (--reg->refCount > 0) {
    setCodes(reg, kQKRegistryErrorReleased);
    return kQKRegistryErrorReleased;
  }
  CFRelease(reg->root);
  CFRelease(reg->fileURL);
  qkFree(reg);
  lastErrorCode = 0;
  return 0;
}

QKRegistry *qkRegistryRetain(QKRegistry *reg) {
  if (reg != NULL) reg->refCount++;
  return reg;
}

void qkRegistryDump(QKRegistry *reg) {
  if (reg != NULL) CFShow(reg->root);
}

// ==== Values and errors ====

namespace {

// A copy of keyPath without one final "/", or keyPath retained.
CFStringRef withoutFinalSlash(CFStringRef keyPath) {
  CFIndex n = CFStringGetLength(keyPath);
  if (n > 0 && CFStringGetCharacterAtIndex(keyPath, n - 1) == '/')
    return CFStringCreateWithSubstring(NULL, keyPath, CFRangeMake(0, n - 1));
  return (CFStringRef)CFRetain(keyPath);
}

Boolean setNumberValue(QKRegistry *reg, CFStringRef keyPath, const void *value, CFNumberType type) {
  CFNumberRef number = CFNumberCreate(NULL, type, value);
  Boolean ok = qkRegistrySetValue(reg, keyPath, number);
  if (number) CFRelease(number);
  return ok;
}

// Converts value exactly to type into *result (size bytes); anything else (no value, not a
// number, an inexact conversion) leaves *result zero.
void numberOf(CFTypeRef value, void *result, size_t size, CFNumberType type) {
  memset(result, 0, size);
  if (value != NULL && CFGetTypeID(value) == CFNumberGetTypeID() &&
      !CFNumberGetValue((CFNumberRef)value, type, result))
    memset(result, 0, size);
}

// Reads the number at keyPath converted exactly to type into *result, as numberOf does.
void getNumberValue(QKRegistry *reg, CFStringRef keyPath, void *result, size_t size,
                    CFNumberType type) {
  CFTypeRef value = qkRegistryCopyValue(reg, keyPath);
  numberOf(value, result, size, type);
  if (value != NULL) CFRelease(value);
}

}  // namespace

Boolean qkRegistryAddValue(QKRegistry *reg, CFStringRef keyPath, CFTypeRef value) {
  if (!validateValue(reg, value) || !validateKeyPath(reg, keyPath)) return FALSE;
  CFTypeRef existing = getTreeNode(reg->root, keyPath);
  if (existing != NULL) {
    CFRelease(existing);
    setCodes(reg, kQKRegistryErrorValueExists);
    QK_CORE_ERROR("Value already exists");
    return FALSE;
  }
  if (!setTreeNode(reg->root, keyPath, value)) {
    setCodes(reg, kQKRegistryErrorFatal);
    QK_CORE_ERROR("Registry fatal error. Error set node of tree.");
    return FALSE;
  }
  reg->modified = 1;
  setCodes(reg, 0);
  return TRUE;
}

Boolean qkRegistrySetValue(QKRegistry *reg, CFStringRef keyPath, CFTypeRef value) {
  if (!validateValue(reg, value) || !validateKeyPath(reg, keyPath)) return FALSE;
  CFStringRef path = withoutFinalSlash(keyPath);
  Boolean ok = setTreeNode(reg->root, path, value);
  CFRelease(path);
  if (!ok) {
    setCodes(reg, kQKRegistryErrorFatal);
    QK_CORE_ERROR("Registry fatal error. Error set node of tree");
    return FALSE;
  }
  reg->modified = 1;
  setCodes(reg, 0);
  return TRUE;
}

CFTypeRef qkRegistryCopyValue(QKRegistry *reg, CFStringRef keyPath) {
  if (!validateKeyPath(reg, keyPath)) return NULL;
  return getTreeNode(reg->root, keyPath);
}

Boolean qkRegistryContainsKey(QKRegistry *reg, CFStringRef keyPath) {
  CFTypeRef value = qkRegistryCopyValue(reg, keyPath);
  if (value == NULL) return FALSE;
  CFRelease(value);
  return TRUE;
}

Boolean qkRegistryRemoveKey(QKRegistry *reg, CFStringRef keyPath) {
  if (!validateKeyPath(reg, keyPath)) return FALSE;
  if (!removeTreeEntry(reg->root, keyPath)) return FALSE;
  reg->modified = 1;
  return TRUE;
}

Boolean qkRegistrySetCStrValue(QKRegistry *reg, CFStringRef keyPath, const char *value) {
  // Text that is not UTF-8 gives no string: the set then fails as for a NULL value.
  CFStringRef s = value ? getCFStrFromBytes(value) : NULL;
  Boolean ok = qkRegistrySetValue(reg, keyPath, s);
  if (s) CFRelease(s);
  return ok;
}

char *qkRegistryCopyCStrValue(QKRegistry *reg, CFStringRef keyPath) {
  CFTypeRef value = qkRegistryCopyValue(reg, keyPath);
  if (value == NULL) return NULL;
  char *text = NULL;
  if (CFGetTypeID(value) == CFStringGetTypeID()) text = getStrBytes((CFStringRef)value);
  CFRelease(value);
  return text;
}

Boolean qkRegistrySetBoolValue(QKRegistry *reg, CFStringRef keyPath, SInt8 value) {
  return setNumberValue(reg, keyPath, &value, kCFNumberSInt8Type);
}

SInt8 qkRegistryCopyBoolValue(QKRegistry *reg, CFStringRef keyPath) {
  // Files written by other property-list writers keep true and false as booleans; they read
  // as 1 and 0 here, as a number stored by qkRegistrySetBoolValue does. The value is read once,
  // so a bad key path reports once.
  CFTypeRef value = qkRegistryCopyValue(reg, keyPath);
  SInt8 v;
  if (value != NULL && CFGetTypeID(value) == CFBooleanGetTypeID())
    v = CFBooleanGetValue((CFBooleanRef)value) ? 1 : 0;
  else
    numberOf(value, &v, sizeof v, kCFNumberSInt8Type);
  if (value != NULL) CFRelease(value);
  return v;
}

Boolean qkRegistrySetIntValue(QKRegistry *reg, CFStringRef keyPath, SInt32 value) {
  return setNumberValue(reg, keyPath, &value, kCFNumberSInt32Type);
}

SInt32 qkRegistryCopyIntValue(QKRegistry *reg, CFStringRef keyPath) {
  SInt32 v;
  getNumberValue(reg, keyPath, &v, sizeof v, kCFNumberSInt32Type);
  return v;
}

Boolean qkRegistrySetDoubleValue(QKRegistry *reg, CFStringRef keyPath, double value) {
  return setNumberValue(reg, keyPath, &value, kCFNumberFloat64Type);
}

double qkRegistryCopyDoubleValue(QKRegistry *reg, CFStringRef keyPath) {
  double v;
  getNumberValue(reg, keyPath, &v, sizeof v, kCFNumberFloat64Type);
  return v;
}

Boolean qkRegistrySetArrayValue(QKRegistry *reg, CFStringRef keyPath, CFArrayRef value) {
  return qkRegistrySetValue(reg, keyPath, value);
}

CFArrayRef qkRegistryArrayValue(QKRegistry *reg, CFStringRef keyPath) {
  return (CFArrayRef)qkRegistryCopyValue(reg, keyPath);
}

int qkRegistryError(QKRegistry *reg) { return reg ? reg->errorCode : lastErrorCode; }

CFStringRef qkRegistryErrorStr(QKRegistry *reg) {
  static const char *const kTexts[] = {
      "Undefined fatal error",        // 0
      "Invalid registry",             // 1
      "Invalid path",                 // 2
      "Format error",                 // 3
      "Create error",                 // 4
      "Path not valid",               // 5
      "Write stream error",           // 6
      "Create stream error",          // 7
      "Registry released",            // 8
      "Invalid value type",           // 9
      "Invalid value",                // 10
      "Invalid key path",             // 11
      "Value already exists",         // 12
      "Fatal error",                  // 13
      "Stream not ready",             // 14
      "Error read data from stream",  // 15
  };
  int code = qkRegistryError(reg);
  const char *text =
      code > 0 && code < (int)(sizeof kTexts / sizeof kTexts[0]) ? kTexts[code] : kTexts[0];
  return CFStringCreateWithCString(NULL, text, kCFStringEncodingMacRoman);
}

// QKRegistry.cpp: the registry's flat function interface over the handle: the argument checks
// (key paths, values), locating and existence, creation and loading, atomic saves, reference
// counts and closing, the value functions and the error texts. A handle is used by one thread
// at a time; lastErrorCode is process-wide and written without a lock (last writer wins).
//
// Divisions: argument checks; locating, lifecycle and persistence; values and errors.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <qkcore/advanced_streams/QKStream.h>
#include <qkcore/advanced_streams/secure_stream/QKSecureStream.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/CFPropertyList.h>
#include <qkcore/platform/CFStream.h>
#include <qkcore/platform/Files.h>
#include <qkcore/platform/Folders.h>
#include <qkcore/registry/QKRegistry.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cf_helpers/qk_folder_chain.h"
#include "cf_helpers/qk_report.h"
#include "registry/qk_registry_core.h"
#include "registry/qk_registry_file.h"
#include "registry/qk_registry_handle.h"

namespace qkregistry {

std::string pathOfURL(CFURLRef url) {
  char buffer[PATH_MAX + 1];
  if (!url || !CFURLGetFileSystemRepresentation(url, TRUE, (UInt8 *)buffer, sizeof buffer))
    return std::string();
  return buffer;
}

std::string utf8Of(CFStringRef s) {
  if (!s) return std::string();
  char *bytes = getUTF8Str(s);
  std::string out = bytes ? bytes : "";
  qkFree(bytes);
  return out;
}

}  // namespace qkregistry

using qkregistry::pathOfURL;
using qkregistry::utf8Of;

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

// The URL's text, cut to at most 1,023 bytes (the text is ASCII: escapes keep it so).
std::string textOfURL(CFURLRef url) {
  if (!url) return std::string();
  char *bytes = getUTF8Str(CFURLGetString(url));
  std::string text = bytes ? bytes : "";
  qkFree(bytes);
  return text.substr(0, 1023);
}

// The folder part of a path ("." for a bare name, "/" for a name in the root).
std::string folderOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where the registry file at path really lies. A symbolic link at the name is followed only in
// the user's own folders (in a shared folder any user can plant one, and following it would
// load another of this user's files and save its values into the shared place): then the file
// is the one the link names (through up to 40 links; a link to a missing file names that
// missing file, which the first save creates), and saves go beside it, so the link stays and
// its target gets the changes. Elsewhere the name itself is the file, and *sharedLink tells
// that a link is there (a read refuses it; a save replaces the link, never writing through it).
std::string realFileOf(const std::string &path, bool *sharedLink) {
  *sharedLink = false;
  std::string current = path;
  for (int hop = 0; hop < 40; hop++) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    const std::string folder = folderOf(current);
    if (!qkPathIsInUserDomain(folder.c_str())) {
      *sharedLink = hop == 0;
      return hop == 0 ? current : path;
    }
    char target[PATH_MAX];
    ssize_t n = readlink(current.c_str(), target, sizeof target - 1);
    if (n <= 0) return current;
    target[n] = '\0';
    current = target[0] == '/' ? std::string(target) : folder + "/" + target;
  }
  return current;
}

// A path below the folder fd holds that names name inside exactly that folder (the folder was
// opened link by link; its path might mean another folder by now), or folder/name when the
// system has no /proc.
std::string pathInFolder(int fd, const std::string &folder, const std::string &name) {
  std::string viaDescriptor = qkfolders::descriptorPath(fd);
  if (access(viaDescriptor.c_str(), F_OK) != 0) return folder + "/" + name;
  return viaDescriptor + "/" + name;
}

// Asks the key callback for the key, handing it the registry's key context (NULL unless the
// application gave one): the bytes, or NULL when it has none.
const void *fetchKey(QKRegistryKeyCallback callback, uint32_t *length, void *keyContext) {
  *length = 0;
  return callback(length, keyContext);
}

// Why a load gave no tree.
enum LoadFailure {
  kLoadOk,
  kLoadNoKey,       // the callback gave no key: nothing was read
  kLoadAbsent,      // there is no file at the path (any more)
  kLoadUnreadable,  // the file could not be read (no permission, ...): not its content's fault
  kLoadNoStream,    // the secure read stream could not be made: not the file's fault either
  kLoadDamaged      // the content does not parse, or its root is not a dictionary
};

// The most a registry file can hold: the reader's bound on the text, plus the last block and
// padding of the encryption around it.
const size_t kMaxFileBytes = (size_t)kQKPlatformPropertyListMaxInputLength + 16;

// Decrypts the file's bytes through a secure read stream and parses the plain text from the
// stream's caller end. The parsed list or NULL; *failure says why (kLoadDamaged when the text
// does not parse), *errorString the parser's reason.
CFPropertyListRef parseEncrypted(const std::string &bytes, QKRegistryKeyCallback callback,
                                 LoadFailure *failure, CFStringRef *errorString, void *keyContext) {
  uint32_t keyLength = 0;
  const void *key = fetchKey(callback, &keyLength, keyContext);
  if (!key) {
    lastErrorCode = kQKRegistryErrorFatal;
    QK_CORE_ERROR("failed to fetch registry encryption key from keychain");
    *failure = kLoadNoKey;
    return NULL;
  }
  QKStream *stream = NULL;
  try {
    stream = qkSecureReadStreamCreateWithBuff((const UInt8 *)bytes.data(), (int32_t)bytes.size(),
                                              key, keyLength);
  } catch (...) {
    stream = NULL;  // the stream printed its own report; the line below names the registry's
  }
  if (!stream) {
    QK_CORE_ERROR_DETAIL("Error create secure read stream for registry file. LastError = %d",
                         (int)qkAdvancedStreamGetLastError());
    qkReportException("Error create secure read stream for registry file", QK_SOURCE_UNIT,
                      __LINE__);
    *failure = kLoadNoStream;
    return NULL;
  }
  CFPropertyListRef plist = NULL;
  CFReadStreamRef caller = (CFReadStreamRef)qkAdvancedStreamGetCallerStream(stream);
  if (qkSecureReadStreamOpen(stream) != 0) {
    // No worker, no bytes: the file is not to blame, so it must not be moved aside.
    *failure = kLoadNoStream;
  } else {
    plist = CFPropertyListCreateFromStream(
        NULL, caller, 0, kCFPropertyListMutableContainersAndLeaves, NULL, errorString);
    if (!plist)
      *failure =
          CFReadStreamGetStatus(caller) == kCFStreamStatusError ? kLoadNoStream : kLoadDamaged;
  }
  // The close tells whether the last block decrypted (its padding checks out): a text whose
  // end did not is not the file's content, whatever parsed of it.
  if (qkSecureStreamCloseWithResult(stream) != 0 && plist) {
    CFRelease(plist);
    plist = NULL;
    *failure = kLoadDamaged;
  }
  return plist;
}

// Parses the plain registry file open at fd as it reads it (through /proc/self/fd, the very
// file that was checked; without /proc the file is read whole first). The list, or NULL with
// *failure (kLoadUnreadable for a read error, kLoadDamaged for content that does not parse).
CFPropertyListRef parsePlainFile(int fd, CFStringRef *errorString, LoadFailure *failure) {
  const std::string viaDescriptor = qkfolders::descriptorPath(fd);
  CFPropertyListRef plist = NULL;
  if (access(viaDescriptor.c_str(), R_OK) == 0) {
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        NULL, (const UInt8 *)viaDescriptor.data(), (CFIndex)viaDescriptor.size(), FALSE);
    CFReadStreamRef stream = url ? CFReadStreamCreateWithFile(NULL, url) : NULL;
    if (url) CFRelease(url);
    if (stream && CFReadStreamOpen(stream)) {
      plist = CFPropertyListCreateFromStream(
          NULL, stream, 0, kCFPropertyListMutableContainersAndLeaves, NULL, errorString);
      if (!plist)
        *failure =
            CFReadStreamGetStatus(stream) == kCFStreamStatusError ? kLoadUnreadable : kLoadDamaged;
      CFReadStreamClose(stream);
      CFRelease(stream);
      return plist;
    }
    if (stream) CFRelease(stream);
  }
  std::string bytes;
  char buffer[64 * 1024];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes.size() > kMaxFileBytes) {
      *failure = kLoadUnreadable;
      return NULL;
    }
    bytes.append(buffer, (size_t)n);
  }
  CFDataRef data = CFDataCreateWithBytesNoCopy(NULL, (const UInt8 *)bytes.data(),
                                               (CFIndex)bytes.size(), kCFAllocatorNull);
  plist = CFPropertyListCreateFromXMLData(NULL, data, kCFPropertyListMutableContainersAndLeaves,
                                          errorString);
  CFRelease(data);
  if (!plist) *failure = kLoadDamaged;
  return plist;
}

// Reads the registry file once, through one descriptor, and parses it: the root or NULL, with
// the reason in *failure and the file's device and inode in *identity (for a move aside of
// exactly that file). A plain file is parsed from its bytes (an XML or a binary property list);
// an encrypted one from the caller's end of a secure read stream over them.
CFMutableDictionaryRef loadRoot(CFURLRef url, QKRegistryKeyCallback callback, LoadFailure *failure,
                                struct stat *identity, void *keyContext) {
  *failure = kLoadOk;
  std::string path = pathOfURL(url);
  std::string bytes;
  bool sharedLink = false;
  const std::string file = path.empty() ? path : realFileOf(path, &sharedLink);
  int err = path.empty() ? EINVAL : sharedLink ? ELOOP : 0;
  // The file's folder is opened link by link (a link another user could have put on the way
  // is not followed), the file inside it without following a link.
  int folderFd = err ? -1 : qkfolders::openFolderChain(folderOf(file), kQKNoFolderCreation, NULL);
  if (!err && folderFd < 0) err = errno;
  // A plain file is parsed as it is read (the registry never holds the whole text besides the
  // tree); an encrypted one is read whole and decrypted through a stream.
  int fileFd = -1;
  if (!err) {
    const std::string inFolder = pathInFolder(folderFd, folderOf(file), nameOf(file));
    if (callback)
      err = qkRegistryReadFile(inFolder.c_str(), kMaxFileBytes, false, &bytes, identity);
    else
      err = qkRegistryOpenFile(inFolder.c_str(), false, &fileFd, identity);
  }
  if (folderFd >= 0) close(folderFd);
  if (err != 0) {
    *failure = err == ENOENT ? kLoadAbsent : kLoadUnreadable;
    lastErrorCode = kQKRegistryErrorFormat;
    std::string reason = sharedLink      ? "a symbolic link in a shared folder is not followed"
                         : err == ELOOP  ? "a symbolic link another user could have made is on "
                                           "the way"
                         : err == EINVAL ? "not a regular file"
                                         : strerror(err);
    std::string why = "the file cannot be read (" + reason + ")";
    QK_CORE_ERROR_DETAIL(kFormatErrorFmt, why.c_str(), textOfURL(url).c_str());
    return NULL;
  }
  CFStringRef errorString = NULL;
  CFPropertyListRef plist = NULL;
  if (callback) {
    plist = parseEncrypted(bytes, callback, failure, &errorString, keyContext);
    if (!plist && *failure == kLoadNoKey) return NULL;
  } else {
    plist = parsePlainFile(fileFd, &errorString, failure);
    close(fileFd);
  }
  std::string why;
  // A file beyond the reader's bounds may be a valid registry another writer made: it stays
  // where it is (code 3), as a file that cannot be read does, and is never set aside.
  if (!plist && *failure == kLoadDamaged && QKPlatformPropertyListErrorIsBound(errorString))
    *failure = kLoadUnreadable;
  if (!plist) {
    why = errorString ? utf8Of(errorString) : "the file cannot be read";
  } else if (CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
    // A list whose root is not a dictionary is no registry.
    CFStringRef type = CFCopyTypeIDDescription(CFGetTypeID(plist));
    why = "the root of the property list is a " + (type ? utf8Of(type) : std::string("value")) +
          ", not a dictionary";
    if (type) CFRelease(type);
    CFRelease(plist);
    plist = NULL;
    *failure = kLoadDamaged;
  }
  if (errorString) CFRelease(errorString);
  if (!plist) {
    lastErrorCode = kQKRegistryErrorFormat;
    QK_CORE_ERROR_DETAIL(kFormatErrorFmt, why.c_str(), textOfURL(url).c_str());
  }
  return (CFMutableDictionaryRef)plist;
}

// The mode of the new file of a save: the place's (qkSettingsFileMode), narrowed to the bits
// the file it replaces already has, so a save never widens a mode.
mode_t modeForSave(int folderFd, const std::string &name, CFURLRef url, bool encrypted) {
  mode_t mode = qkSettingsFileMode(url, encrypted ? TRUE : FALSE);
  struct stat st;
  if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    mode &= st.st_mode & 07777;
  return mode;
}

// Writes bytes over the registry file atomically; the report and the code of a failure. On
// success *written is the identity of the file written.
int writeRegistryFile(QKRegistry *reg, const UInt8 *bytes, size_t length, bool encrypted,
                      struct stat *written) {
  std::string path = pathOfURL(reg->fileURL);
  QKRegistryWriteStage stage = kQKRegistryWriteCreate;
  bool sharedLink = false;
  const std::string file = path.empty() ? path : realFileOf(path, &sharedLink);
  int err = path.empty() ? EINVAL : 0;
  int folderFd = err ? -1 : qkfolders::openFolderChain(folderOf(file), kQKNoFolderCreation, NULL);
  if (!err && folderFd < 0) err = errno;
  if (!err) {
    CFURLRef fileURL = CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)file.data(),
                                                               (CFIndex)file.size(), FALSE);
    const mode_t mode =
        modeForSave(folderFd, nameOf(file), fileURL ? fileURL : reg->fileURL, encrypted);
    if (fileURL) CFRelease(fileURL);
    err =
        qkRegistryWriteFileAtomically(pathInFolder(folderFd, folderOf(file), nameOf(file)).c_str(),
                                      bytes, length, mode, &stage, written);
  }
  if (folderFd >= 0) close(folderFd);
  if (err == 0) return 0;
  if (stage == kQKRegistryWriteRenamed) {
    // The new file has replaced the old one: the save has happened, only its last flush is
    // missing (after a crash the folder might still show the old file).
    QK_CORE_ERROR_DETAIL("Registry saved, but flushing its folder failed: %s", strerror(err));
    return 0;
  }
  // The report line, then the reason (a full disk, no permission, ...): the same for a plain
  // and an encrypted registry.
  if (stage == kQKRegistryWriteCreate) {
    setCodes(reg, kQKRegistryErrorCreateStream);
    QK_CORE_ERROR(encrypted ? "Error create secure write stream with file"
                            : "Error create write stream with file");
    QK_CORE_ERROR_DETAIL("Registry file %s cannot be created: %s", path.c_str(), strerror(err));
    return kQKRegistryErrorCreateStream;
  }
  setCodes(reg, kQKRegistryErrorWriteStream);
  if (encrypted) QK_CORE_ERROR("Error create advanced write stream with file");
  QK_CORE_ERROR_DETAIL("Error write registry to stream. %s", strerror(err));
  return kQKRegistryErrorWriteStream;
}

// The ciphertext of the XML text through a secure write stream into memory, or a code.
int encryptXML(QKRegistry *reg, CFDataRef xml, std::vector<UInt8> *cipher) {
  uint32_t keyLength = 0;
  const void *key = fetchKey(reg->keyCallback, &keyLength, reg->keyContext);
  uint32_t plainLength = (uint32_t)CFDataGetLength(xml);
  uint32_t size = qkAdvancedWriteStreamGetSize(plainLength);
  cipher->assign(size, 0);
  QKStream *stream = NULL;
  try {
    if (key)
      stream = qkSecureWriteStreamCreateWithBuff(cipher->data(), (int32_t)size, key, keyLength);
  } catch (...) {
    stream = NULL;  // e.g. no private folder for the stream's socket: reported where thrown
  }
  if (!stream) {
    setCodes(reg, kQKRegistryErrorCreateStream);
    QK_CORE_ERROR("Error create secure write stream with file");
    return kQKRegistryErrorCreateStream;
  }
  int32_t rc = qkSecureWriteStreamOpen(stream);
  if (rc == 0) rc = qkAdvancedWriteStreamWrite(stream, CFDataGetBytePtr(xml), plainLength);
  // The close says whether every byte, the last block included, reached the buffer.
  const int32_t closed = qkSecureStreamCloseWithResult(stream);
  if (rc == 0) rc = closed;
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
}

// Runs body and returns its result; an exception from below (a stream that cannot find a private
// folder for its socket, memory that runs out) never reaches the C caller: it gives onError with
// lastErrorCode set to code. The thrower has printed its report line already; an exception
// that carries no report gets one here.
template <class R, class F>
R guarded(R onError, int code, F body) {
  try {
    return body();
  } catch (const char *) {
    // Thrown by QK_RAISE, which printed the exception report.
  } catch (const std::exception &e) {
    QK_CORE_ERROR_DETAIL("Registry operation failed: %s", e.what());
  } catch (...) {
    QK_CORE_ERROR("Registry operation failed: unknown exception");
  }
  lastErrorCode = code;
  return onError;
}

QKRegistry *newHandle(CFMutableDictionaryRef root, CFURLRef url, QKRegistryKeyCallback cb,
                      void *keyContext) {
  QKRegistry *reg = (QKRegistry *)qkMalloc(sizeof(QKRegistry));
  reg->errorCode = 0;
  reg->refCount = 1;
  reg->root = root;
  reg->fileURL = (CFURLRef)CFRetain(url);
  reg->keyCallback = cb;
  reg->keyContext = keyContext;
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
  // A read: no mode is changed here.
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
  if (url == NULL) {
    lastErrorCode = kQKRegistryErrorInvalidPath;
    QK_CORE_ERROR("Invalid registry path");
    return NULL;
  }
  return guarded<CFMutableDictionaryRef>(NULL, kQKRegistryErrorCreateStream, [&] {
    LoadFailure failure;
    struct stat identity;
    CFMutableDictionaryRef root = loadRoot(url, callback, &failure, &identity, NULL);
    if (!root && failure == kLoadNoStream) lastErrorCode = kQKRegistryErrorCreateStream;
    return root;
  });
}

CFMutableDictionaryRef qkRegistryReloadRoot(QKRegistry *reg) {
  return guarded<CFMutableDictionaryRef>(NULL, kQKRegistryErrorCreateStream, [&] {
    LoadFailure failure = kLoadAbsent;
    struct stat identity;
    // A removed file is an empty registry, not a file that cannot be read: no report for it.
    CFMutableDictionaryRef root =
        coreURLIsExists(reg->fileURL)
            ? loadRoot(reg->fileURL, reg->keyCallback, &failure, &identity, reg->keyContext)
            : NULL;
    if (!root && failure == kLoadAbsent) {
      root = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                       &kCFTypeDictionaryValueCallBacks);
    }
    return root;
  });
}

namespace {

// How often creation reads the file again when the file it found damaged was replaced or moved
// by another process before it could be set aside.
const int kLoadAttempts = 8;

// Creates the handle; a damaged file is moved aside when moveAside is set, else creation fails
// with code 3 and the file stays.
QKRegistry *createWithURL(CFURLRef url, QKRegistryKeyCallback callback, bool moveAside,
                          void *keyContext) {
  if (!validateRegistryPathURL(url)) return NULL;
  std::string path = pathOfURL(url);
  bool settled = false;
  for (int attempt = 0; attempt < kLoadAttempts && !settled; attempt++) {
    // No file at the first look: the registry starts empty. A file another process saves right
    // after this look is one this handle never read, as when that save comes a moment later;
    // it is not a file changing under the reader.
    if (!coreURLIsExists(url)) {
      settled = true;
      break;
    }
    LoadFailure failure;
    struct stat identity;
    CFMutableDictionaryRef root = loadRoot(url, callback, &failure, &identity, keyContext);
    if (root) return newHandle(root, url, callback, keyContext);
    switch (failure) {
      case kLoadAbsent:  // gone since the existence test: start empty
        settled = true;
        continue;
      case kLoadNoKey:  // code 13; the file stays as it is
        return NULL;
      case kLoadUnreadable:  // code 3; a file we cannot read stays too
        return NULL;
      case kLoadNoStream:
        lastErrorCode = kQKRegistryErrorCreateStream;
        return NULL;
      default:
        break;
    }
    // An encrypted file that does not decrypt to a registry stays where it is: a wrong key
    // cannot be told from damage in this format, and a wrong key is the common case; moving
    // the file aside would leave the right key an empty registry.
    if (!moveAside || callback) return NULL;  // code 3 and the format-error line are set
    // The file does not parse (or was read with another key): it is kept under a name that
    // shows it is damaged, so nothing of it is lost, and the registry starts empty. Only the
    // file that was read goes aside: should another process have saved a new one or moved this
    // one meanwhile, the path is read again.
    std::string aside;
    int err = 0;
    QKRegistryAsideResult moved =
        path.empty() ? kQKRegistryAsideFailed
                     : qkRegistryMoveAsideIfSame(path.c_str(), identity, &aside, &err);
    if (path.empty()) err = EINVAL;
    if (moved == kQKRegistryAsideGone) continue;
    QK_CORE_ERROR("Delete corrupted registry");
    if (moved == kQKRegistryAsideFailed) {
      // Starting empty now would overwrite the damaged file at the next save.
      lastErrorCode = kQKRegistryErrorFormat;
      QK_CORE_ERROR_DETAIL("Corrupted registry %s cannot be moved aside: %s", path.c_str(),
                           strerror(err));
      return NULL;
    }
    QK_CORE_ERROR_DETAIL("Corrupted registry kept as %s", aside.c_str());
    settled = true;
  }
  if (!settled && coreURLIsExists(url)) {
    lastErrorCode = kQKRegistryErrorFormat;
    QK_CORE_ERROR_DETAIL("Registry %s keeps changing while it is read", path.c_str());
    return NULL;
  }
  CFMutableDictionaryRef root = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                                          &kCFTypeDictionaryValueCallBacks);
  if (root == NULL) {
    lastErrorCode = kQKRegistryErrorCreate;
    QK_CORE_ERROR("Registry create error");
    return NULL;
  }
  return newHandle(root, url, callback, keyContext);
}

}  // namespace

QKRegistry *qkRegistryCreateWithURL(CFURLRef url, QKRegistryKeyCallback callback) {
  if (url == NULL) {
    lastErrorCode = kQKRegistryErrorInvalidPath;
    QK_CORE_ERROR("Invalid registry path");
    return NULL;
  }
  return guarded<QKRegistry *>(NULL, kQKRegistryErrorCreateStream,
                               [&] { return createWithURL(url, callback, true, NULL); });
}

QKRegistry *qkRegistryCreateWithURLAndKeyContext(CFURLRef url, QKRegistryKeyCallback callback,
                                                 void *keyContext) {
  if (url == NULL) {
    lastErrorCode = kQKRegistryErrorInvalidPath;
    QK_CORE_ERROR("Invalid registry path");
    return NULL;
  }
  return guarded<QKRegistry *>(NULL, kQKRegistryErrorCreateStream,
                               [&] { return createWithURL(url, callback, true, keyContext); });
}

void qkRegistrySetKeyCallbackContext(QKRegistry *reg, void *keyContext) {
  if (reg != NULL) reg->keyContext = keyContext;
}

QKRegistry *qkRegistryCreateWithURLKeepingDamaged(CFURLRef url, QKRegistryKeyCallback callback) {
  if (url == NULL) {
    lastErrorCode = kQKRegistryErrorInvalidPath;
    QK_CORE_ERROR("Invalid registry path");
    return NULL;
  }
  return guarded<QKRegistry *>(NULL, kQKRegistryErrorCreateStream,
                               [&] { return createWithURL(url, callback, false, NULL); });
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

namespace {

int synchronize(QKRegistry *reg) {
  if (!validateRegistryPathURL(reg->fileURL)) return kQKRegistryErrorPathNotValid;

  CFStringRef why = NULL;
  CFDataRef xml = QKPlatformPropertyListCreateXMLDataWithError(reg->root, &why);
  if (xml == NULL) {
    // A tree holding something XML cannot carry: nothing is written, the old file stays.
    setCodes(reg, kQKRegistryErrorWriteStream);
    std::string text = utf8Of(why);
    QK_CORE_ERROR_DETAIL("Error write registry to stream. %s", text.c_str());
    if (why) CFRelease(why);
    return kQKRegistryErrorWriteStream;
  }
  int rc;
  struct stat written;
  if (reg->keyCallback) {
    std::vector<UInt8> cipher;
    rc = encryptXML(reg, xml, &cipher);
    if (rc == 0) rc = writeRegistryFile(reg, cipher.data(), cipher.size(), true, &written);
  } else {
    rc = writeRegistryFile(reg, CFDataGetBytePtr(xml), (size_t)CFDataGetLength(xml), false,
                           &written);
  }
  CFRelease(xml);
  if (rc != 0) return rc;
  reg->modified = 0;
  setCodes(reg, 0);
  qkRegistryWatchNoteSave(reg, &written);
  return 0;
}

}  // namespace

int qkRegistrySynchronize(QKRegistry *reg) {
  if (reg == NULL) {
    lastErrorCode = kQKRegistryErrorInvalidRegistry;
    QK_CORE_ERROR("Invalid registry");
    return kQKRegistryErrorInvalidRegistry;
  }
  if (!reg->modified) return 0;
  int rc = guarded<int>(-1, kQKRegistryErrorCreateStream, [&] { return synchronize(reg); });
  if (rc == -1) {
    setCodes(reg, kQKRegistryErrorCreateStream);
    rc = kQKRegistryErrorCreateStream;
  }
  return rc;
}

namespace {

// Takes one reference: 8 while others remain, else frees the handle and gives 0.
int dropReference(QKRegistry *reg) {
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

}  // namespace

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
  return dropReference(reg);
}

int qkRegistryCloseDiscardingChanges(QKRegistry *reg) {
  if (reg == NULL) {
    lastErrorCode = kQKRegistryErrorInvalidRegistry;
    QK_CORE_ERROR("Invalid registry");
    return kQKRegistryErrorInvalidRegistry;
  }
  return dropReference(reg);
}

QKRegistry *qkRegistryRetain(QKRegistry *reg) {
  if (reg != NULL) reg->refCount++;
  return reg;
}

void qkRegistryDump(QKRegistry *reg) {
  if (reg == NULL) return;
  guarded<int>(0, kQKRegistryErrorFatal, [&] {
    CFShow(reg->root);
    return 0;
  });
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
// number, an inexact conversion) leaves *result zero. A value that is there but does not fit
// the getter's type (not a number, out of range, a fraction read as an integer) would read as 0
// just like a missing one: it sets both codes to 9 with the report "Invalid value type", so
// the caller can tell them apart. A missing value changes no code.
void numberOf(QKRegistry *reg, CFTypeRef value, void *result, size_t size, CFNumberType type) {
  memset(result, 0, size);
  if (value == NULL) return;
  if (CFGetTypeID(value) == CFNumberGetTypeID() &&
      CFNumberGetValue((CFNumberRef)value, type, result))
    return;
  memset(result, 0, size);
  setCodes(reg, kQKRegistryErrorInvalidValueType);
  QK_CORE_ERROR("Invalid value type");
}

// Reads the number at keyPath converted exactly to type into *result, as numberOf does.
void getNumberValue(QKRegistry *reg, CFStringRef keyPath, void *result, size_t size,
                    CFNumberType type) {
  CFTypeRef value = qkRegistryCopyValue(reg, keyPath);
  numberOf(reg, value, result, size, type);
  if (value != NULL) CFRelease(value);
}

// The deepest chain of non-empty dictionaries and arrays a save can write, the root included.
const int kMaxSavedNesting = kQKPlatformPropertyListMaxDepth - 2;

// The non-empty components of a key path, in order.
std::vector<CFStringRef> componentsOf(CFStringRef keyPath) {
  std::vector<CFStringRef> parts;
  CFIndex n = CFStringGetLength(keyPath), start = 0;
  for (CFIndex i = 0; i <= n; i++) {
    if (i < n && CFStringGetCharacterAtIndex(keyPath, i) != '/') continue;
    if (i > start)
      parts.push_back(CFStringCreateWithSubstring(NULL, keyPath, CFRangeMake(start, i - start)));
    start = i + 1;
  }
  return parts;
}

// Refuses a value that no save could write once stored at keyPath: one that holds a
// dictionary it would sit in (the tree would contain itself), or one nested so deep that with
// the key path's dictionaries the tree passes the writer's bound. Both codes 6 and the report
// "Error write registry to stream. <reason>"; true when the value fits. The value is walked
// with an explicit stack, each container once per depth it is met at.
bool valueFitsTree(QKRegistry *reg, CFStringRef keyPath, CFTypeRef value) {
  std::vector<CFStringRef> parts = componentsOf(keyPath);
  std::vector<const void *> ancestors = {reg->root};
  CFTypeRef node = reg->root;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    CFTypeRef next = CFDictionaryGetValue((CFDictionaryRef)node, parts[i]);
    if (next == NULL || CFGetTypeID(next) != CFDictionaryGetTypeID()) break;
    ancestors.push_back(next);
    node = next;
  }
  const int above = parts.empty() ? 1 : (int)parts.size();  // the root and the path's dictionaries
  for (CFStringRef p : parts) CFRelease(p);

  const char *why = NULL;
  if (above > kMaxSavedNesting)
    why = "the value would nest the tree deeper than a registry file holds";
  std::vector<std::pair<CFTypeRef, int>> stack = {{value, above + 1}};
  std::unordered_map<CFTypeRef, int> seen;  // deepest level each container was walked at
  std::vector<const void *> children;
  while (!stack.empty() && why == NULL) {
    CFTypeRef v = stack.back().first;
    int level = stack.back().second;
    stack.pop_back();
    CFTypeID id = CFGetTypeID(v);
    bool isDict = id == CFDictionaryGetTypeID();
    if (!isDict && id != CFArrayGetTypeID()) continue;
    if (std::find(ancestors.begin(), ancestors.end(), v) != ancestors.end()) {
      why = "the value holds a dictionary it would be stored in";
      break;
    }
    CFIndex count =
        isDict ? CFDictionaryGetCount((CFDictionaryRef)v) : CFArrayGetCount((CFArrayRef)v);
    if (count == 0) continue;
    if (level > kMaxSavedNesting) {
      why = "the value would nest the tree deeper than a registry file holds";
      break;
    }
    auto it = seen.find(v);
    if (it != seen.end() && it->second >= level) continue;
    seen[v] = level;
    children.resize((size_t)count);
    if (isDict)
      CFDictionaryGetKeysAndValues((CFDictionaryRef)v, NULL, children.data());
    else
      CFArrayGetValues((CFArrayRef)v, CFRangeMake(0, count), children.data());
    for (const void *c : children) stack.push_back({(CFTypeRef)c, level + 1});
  }
  if (why == NULL) return true;
  setCodes(reg, kQKRegistryErrorWriteStream);
  QK_CORE_ERROR_DETAIL("Error write registry to stream. %s", why);
  return false;
}

}  // namespace

Boolean qkRegistryAddValue(QKRegistry *reg, CFStringRef keyPath, CFTypeRef value) {
  if (!validateValue(reg, value) || !validateKeyPath(reg, keyPath)) return FALSE;
  if (!valueFitsTree(reg, keyPath, value)) return FALSE;
  CFTypeRef existing = getTreeNode(reg->root, keyPath);
  if (existing != NULL) {
    CFRelease(existing);
    setCodes(reg, kQKRegistryErrorValueExists);
    QK_CORE_ERROR("Value already exists");
    return FALSE;
  }
  qkRegistryWatchNoteChange(reg);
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
  if (!valueFitsTree(reg, path, value)) {
    CFRelease(path);
    return FALSE;
  }
  qkRegistryWatchNoteChange(reg);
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
  qkRegistryWatchNoteChange(reg);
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
    numberOf(reg, value, &v, sizeof v, kCFNumberSInt8Type);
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

// QKSecKeychain.cpp: the keychain wrapper over the platform's keychain services.
#include <errno.h>
#include <openssl/crypto.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/sec_keychain/QKSecKeychain.h>
#include <string.h>
#include <sys/stat.h>

#include "cf_helpers/qk_report.h"

namespace {

// Trusted application references for the paths in paths, appended to apps. On a failing path
// prints its description and the status line and returns the status.
OSStatus appendTrustedApps(CFArrayRef paths, CFMutableArrayRef apps) {
  // A NULL paths counts as an empty list, so callers may pass on an optional list of applications
  // without testing it.
  const CFIndex count = paths ? CFArrayGetCount(paths) : 0;
  for (CFIndex i = 0; i < count; ++i) {
    CFStringRef p = (CFStringRef)CFArrayGetValueAtIndex(paths, i);
    char *ascii = getStrBytes(p);
    SecTrustedApplicationRef app = nullptr;
    OSStatus st = SecTrustedApplicationCreateFromPath(ascii, &app);
    qkFree(ascii);
    // Success without a reference is turned into errSecParam, so the append and the CFRelease
    // below never get NULL.
    if (st == errSecSuccess && app == nullptr) st = errSecParam;
    if (st != errSecSuccess) {
      CFShow(p);
      QK_STATUS_LINE("Error! Error create trusted application reference: %d\n", (int)st);
      // The loop stops at the first failing path. References appended before it stay in apps, and
      // the caller still has to release that array.
      return st;
    }
    CFArrayAppendValue(apps, app);
    // The arrays the callers pass retain what is appended, so the reference made here is given up.
    CFRelease(app);
  }
  return errSecSuccess;
}

// The name's ASCII bytes as getStrBytes gives them (a new qkMalloc buffer), or NULL when the
// name holds a character those bytes cannot carry: one outside ASCII (it would become '?') or
// a NUL (the name would end there). Such names would alias other names' items, so they are
// refused instead.
char *nameBytes(CFStringRef name) {
  if (name == nullptr) return nullptr;
  const CFIndex length = CFStringGetLength(name);
  for (CFIndex i = 0; i < length; ++i) {
    const UniChar unit = CFStringGetCharacterAtIndex(name, i);
    if (unit == 0 || unit >= 0x80) return nullptr;
  }
  return getStrBytes(name);
}

// CFRelease must not be given NULL. This test lets the cleanup blocks below list every reference,
// whether or not the steps that fill it were reached.
void releaseIf(CFTypeRef cf) {
  if (cf != nullptr) CFRelease(cf);
}

}  // namespace

// Opens the keychain file at path, or creates it with the given password when there is none. The
// object keeps its own copy of the password, because open() needs it for each later unlock and the
// caller may wipe its buffer as soon as the constructor returns. An existing file is only opened
// here: the password is not tried until open().
QKSecKeychain::QKSecKeychain(CFStringRef path, const void *password, uint32_t passwordLength)
    : password(nullptr), passwordLength(passwordLength), path(nullptr), keychain(nullptr) {
  this->password = static_cast<uint8_t *>(copyMem(password, passwordLength));
  this->path = (CFStringRef)CFRetain(path);
  char *ascii = getStrBytes(path);
  OSStatus st;
  struct stat info;
  // Only ENOENT leads to a new keychain. Any other stat failure, such as a folder that may not be
  // searched, says nothing about whether the file exists, so it ends in the error branch.
  if (stat(ascii, &info) == 0) {
    st = SecKeychainOpen(ascii, &keychain);
  } else if (errno == ENOENT) {
    st = SecKeychainCreate(ascii, passwordLength, this->password, FALSE, nullptr, &keychain);
    // Another process created it since the test (processes that start together): open that one.
    if (st == errSecDuplicateKeychain) st = SecKeychainOpen(ascii, &keychain);
  } else {
    QK_SYSTEM_ERROR("Fatal error! Keychain path not valid: ");
    st = -1;
  }
  // The destructor does not run for an object whose constructor throws, so this branch must
  // release by hand whatever was taken above. The report comes first because it still prints
  // ascii.
  if (st != errSecSuccess) {
    QK_STATUS_LINE("Error! Create/Open keychain error: %d. Path %s\n", (int)st, ascii);
    qkFree(ascii);
    // The object is not made: what the constructor took is given back before the throw.
    OPENSSL_cleanse(this->password, passwordLength);
    qkFree(this->password);
    CFRelease(this->path);
    QK_RAISE("Create/Open keychain error");
  }
  qkFree(ascii);
}

// An object made this way has no keychain, so open() and close() report errSecNoSuchKeychain and
// return false.
QKSecKeychain::QKSecKeychain()
    : password(nullptr), passwordLength(0), path(nullptr), keychain(nullptr) {}

// Copying raises because the members are raw owned pointers: two objects sharing them would free
// the password and release the references twice.
QKSecKeychain::QKSecKeychain(const QKSecKeychain &) { QK_RAISE("Not supported"); }

QKSecKeychain &QKSecKeychain::operator=(const QKSecKeychain &) { QK_RAISE("Not supported"); }

// Wipes the password before its memory goes back to the heap. The keychain is released but not
// locked, so a caller that wants it locked calls close() first, as setWorkKeychain does.
QKSecKeychain::~QKSecKeychain() {
  if (keychain != nullptr) CFRelease(keychain);
  if (password != nullptr) {
    OPENSSL_cleanse(password, passwordLength);
    qkFree(password);
  }
  if (path != nullptr) CFRelease(path);
}

// Unlocks the keychain with the stored password and may be called repeatedly: one that is already
// unlocked gives true without another unlock. The TRUE argument makes the call use the given
// password.
bool QKSecKeychain::open() {
  SecKeychainStatus status = 0;
  OSStatus st = keychain ? SecKeychainGetStatus(keychain, &status) : errSecNoSuchKeychain;
  if (st == errSecSuccess && (status & kSecUnlockStateStatus)) return true;
  if (st == errSecSuccess) st = SecKeychainUnlock(keychain, passwordLength, password, TRUE);
  if (st != errSecSuccess) {
    QK_STATUS_LINE("Error! Open keychain error: %d\n", (int)st);
    return false;
  }
  return true;
}

// Mirror of open(): locks the keychain unless it is locked already. The reference and the password
// are kept, so open() can unlock it again later.
bool QKSecKeychain::close() {
  SecKeychainStatus status = 0;
  OSStatus st = keychain ? SecKeychainGetStatus(keychain, &status) : errSecNoSuchKeychain;
  if (st == errSecSuccess && !(status & kSecUnlockStateStatus)) return true;
  if (st == errSecSuccess) st = SecKeychainLock(keychain);
  if (st != errSecSuccess) {
    QK_STATUS_LINE("Error! close keychain error: %d\n", (int)st);
    return false;
  }
  return true;
}

void QKSecKeychain::setGenericPassword(CFStringRef service, CFStringRef account, const void *secret,
                                       uint32_t secretLength, CFArrayRef trustedApps) {
  char *serviceBytes = nameBytes(service);
  char *accountBytes = nameBytes(account);
  CFMutableArrayRef apps = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  SecKeychainAttribute attrs[] = {
      {kSecLabelItemAttr, serviceBytes ? (UInt32)strlen(serviceBytes) : 0, serviceBytes},
      {kSecAccountItemAttr, accountBytes ? (UInt32)strlen(accountBytes) : 0, accountBytes},
      {kSecServiceItemAttr, serviceBytes ? (UInt32)strlen(serviceBytes) : 0, serviceBytes}};
  SecKeychainAttributeList attrList = {3, attrs};
  SecAccessRef access = nullptr;
  SecKeychainItemRef item = nullptr;
  OSStatus st = serviceBytes == nullptr || accountBytes == nullptr
                    ? errSecParam
                    : appendTrustedApps(trustedApps, apps);
  if (st == errSecSuccess) {
    st = SecAccessCreate(service, apps, &access);
    if (st != errSecSuccess)
      QK_STATUS_LINE("Error! Error create access object for generic password: %d\n", (int)st);
  }
  if (st == errSecSuccess) {
    st = SecKeychainItemCreateFromContent(kSecGenericPasswordItemClass, &attrList, secretLength,
                                          secret, keychain, access, &item);
  }
  qkFree(serviceBytes);
  qkFree(accountBytes);
  releaseIf(apps);
  releaseIf(access);
  releaseIf(item);
  if (st != errSecSuccess) {
    QK_STATUS_LINE("Error! Error add new generic password item: %d\n", (int)st);
    QK_RAISE("Error add new generic password item");
  }
}

void QKSecKeychain::addGenericPassword(CFStringRef service, CFStringRef account, const void *secret,
                                       uint32_t secretLength, CFArrayRef trustedApps) {
  char *serviceBytes = nameBytes(service);
  char *accountBytes = nameBytes(account);
  SecKeychainItemRef item = nullptr;
  OSStatus st = serviceBytes == nullptr || accountBytes == nullptr
                    ? errSecParam
                    : SecKeychainAddGenericPassword(keychain, (UInt32)strlen(serviceBytes),
                                                    serviceBytes, (UInt32)strlen(accountBytes),
                                                    accountBytes, secretLength, secret, &item);
  qkFree(serviceBytes);
  qkFree(accountBytes);
  SecAccessRef access = nullptr;
  CFArrayRef entries = nullptr, apps = nullptr;
  CFMutableArrayRef extended = nullptr;
  CFStringRef description = nullptr;
  SecACLRef entry = nullptr;
  if (st == errSecSuccess && item != nullptr) {
    st = SecKeychainItemCopyAccess(item, &access);
    if (st != errSecSuccess) {
      QK_STATUS_LINE(
          "Error! Error obtain access reference object for the new generic password item: %d\n",
          (int)st);
    }
    if (st == errSecSuccess) {
      st = SecAccessCopySelectedACLList(access, CSSM_ACL_AUTHORIZATION_DECRYPT, &entries);
      if (st != errSecSuccess)
        QK_STATUS_LINE("Error! Obtain an array of ACL entry objects for the access object: %d\n",
                       (int)st);
    }
    CSSM_ACL_KEYCHAIN_PROMPT_SELECTOR prompt = {};
    if (st == errSecSuccess) {
      entry = getACLData(entries, &apps, &description, &prompt);
      if (entry == nullptr) st = errSecItemNotFound;  // nowhere to add the applications
    }
    if (st == errSecSuccess) {
      extended = apps ? CFArrayCreateMutableCopy(nullptr, 0, apps)
                      : CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
      st = appendTrustedApps(trustedApps, extended);
    }
    if (st == errSecSuccess) {
      // An entry that trusts every application stays so: adding names would narrow it.
      st = SecACLSetSimpleContents(entry, apps ? extended : nullptr, description, &prompt);
      if (st != errSecSuccess)
        QK_STATUS_LINE("Error change content of ACL: %d\n", (int)st);
      else
        st = SecKeychainItemSetAccess(item, access);
    }
  }
  releaseIf(item);
  releaseIf(access);
  releaseIf(entry);
  releaseIf(description);
  releaseIf(apps);
  releaseIf(extended);
  releaseIf(entries);
  if (st != errSecSuccess) {
    QK_STATUS_LINE("Error! Error add new generic password item: %d\n", (int)st);
    QK_RAISE("Error! Error add new generic password item");
  }
}

void *QKSecKeychain::findGenericPassword(CFStringRef service, CFStringRef account,
                                         uint32_t *length) {
  char *serviceBytes = nameBytes(service);
  char *accountBytes = nameBytes(account);
  void *data = nullptr;
  UInt32 n = 0;
  OSStatus st = length == nullptr || serviceBytes == nullptr || accountBytes == nullptr
                    ? errSecParam
                    : SecKeychainFindGenericPassword(keychain, (UInt32)strlen(serviceBytes),
                                                     serviceBytes, (UInt32)strlen(accountBytes),
                                                     accountBytes, &n, &data, nullptr);
  qkFree(serviceBytes);
  qkFree(accountBytes);
  if (st != errSecSuccess) {
    QK_STATUS_LINE("Error! Error get generic password from key chain: %d\n", (int)st);
    return nullptr;
  }
  void *buffer = qkMalloc(n + 1);
  memcpy(buffer, data, n);
  SecKeychainItemFreeContent(nullptr, data);
  *length = n;
  return buffer;
}

// Reads the first entry of aclList and returns it retained. On success the caller also owns the
// copied application list and description. An application list of NULL means that the entry trusts
// every application.
SecACLRef QKSecKeychain::getACLData(CFArrayRef aclList, CFArrayRef *applicationList,
                                    CFStringRef *description,
                                    CSSM_ACL_KEYCHAIN_PROMPT_SELECTOR *promptSelector) {
  if (aclList == nullptr || CFArrayGetCount(aclList) == 0) {
    QK_STATUS_LINE("Error! Error copy contents of ACL entry: %d\n", (int)errSecItemNotFound);
    return nullptr;
  }
  SecACLRef entry = (SecACLRef)CFArrayGetValueAtIndex(aclList, 0);
  OSStatus st = SecACLCopySimpleContents(entry, applicationList, description, promptSelector);
  if (st != errSecSuccess) {
    QK_STATUS_LINE("Error! Error copy contents of ACL entry: %d\n", (int)st);
    return nullptr;
  }
  // The array only lends its entry, so the extra reference keeps it valid after the list is
  // released.
  return (SecACLRef)CFRetain(entry);
}

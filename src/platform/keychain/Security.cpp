// Security.cpp: the keychain services' objects and functions over the keychain store
// (SecKeychainStore.h): keychains, items, access objects, ACL entries, trusted applications.
//
// A keychain object owns a Store; an item holds its keychain and its (service, account) key,
// never its secret; an access object holds entries by value; an ACL entry object holds its access
// object and its index there, so changing the entry changes the access. Every function that
// touches a keychain takes its Store's mutex, and every one that may move plaintext (a secret,
// a key, a decrypted body) ends by clearing the traces it leaves (qk_secret_traces.h).
#include <limits.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/Security.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/base/qk_mutex.h"
#include "platform/keychain/SecKeychainStore.h"
#include "platform/keychain/qk_secret_traces.h"
#include "platform/objects/cf_object.h"

using qksec::Access;
using qksec::AclEntry;
using qksec::Item;
using qksec::ItemKey;
using qksec::Store;

namespace {

// Printable form of attribute bytes for descriptions: ASCII as it is, other bytes as \xNN.
std::string printable(const std::string &bytes) {
  std::string out;
  char buf[8];
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += (char)c;
    } else {
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

class Keychain final : public qkcf::Object {
 public:
  static CFTypeID staticTypeID() {
    static const CFTypeID id = qkcf::registerType("SecKeychain");
    return id;
  }
  explicit Keychain(std::string path)
      : Object(staticTypeID()), store(std::make_unique<Store>(std::move(path))) {}
  CFStringRef copyDescription() const override {
    return qkcf::createString(descriptionHead() + ">{path = " + printable(store->path()) + "}");
  }
  std::unique_ptr<Store> store;
};

class KeychainItem final : public qkcf::Object {
 public:
  static CFTypeID staticTypeID() {
    static const CFTypeID id = qkcf::registerType("SecKeychainItem");
    return id;
  }
  KeychainItem(const Keychain *kc, ItemKey k)
      : Object(staticTypeID()), keychain(kc), key(std::move(k)) {
    keychain->retain();
  }
  ~KeychainItem() override { keychain->release(); }
  bool equal(const Object &other) const override {
    const KeychainItem &o = static_cast<const KeychainItem &>(other);
    return keychain == o.keychain && key == o.key;
  }
  CFHashCode hash() const override {
    return qkcf::hashCombine(qkcf::hashBytes(key.first.data(), key.first.size()),
                             qkcf::hashBytes(key.second.data(), key.second.size()));
  }
  // Class and attributes only: an item never holds its secret.
  CFStringRef copyDescription() const override {
    return qkcf::createString(descriptionHead() + ">{class = genp, svce = " + printable(key.first) +
                              ", acct = " + printable(key.second) + "}");
  }
  const Keychain *keychain;
  const ItemKey key;
};

class AccessObject final : public qkcf::Object {
 public:
  static CFTypeID staticTypeID() {
    static const CFTypeID id = qkcf::registerType("SecAccess");
    return id;
  }
  explicit AccessObject(Access a) : Object(staticTypeID()), access(std::move(a)) {}
  CFStringRef copyDescription() const override {
    return qkcf::createString(descriptionHead() + ">{" + std::to_string(access.entries.size()) +
                              " entries}");
  }
  Access access;
};

class AclObject final : public qkcf::Object {
 public:
  static CFTypeID staticTypeID() {
    static const CFTypeID id = qkcf::registerType("SecACL");
    return id;
  }
  AclObject(AccessObject *a, size_t i) : Object(staticTypeID()), owner(a), index(i) {
    owner->retain();
  }
  ~AclObject() override { owner->release(); }
  AclEntry &entry() const { return owner->access.entries[index]; }
  AccessObject *owner;
  const size_t index;
};

class TrustedApp final : public qkcf::Object {
 public:
  static CFTypeID staticTypeID() {
    static const CFTypeID id = qkcf::registerType("SecTrustedApplication");
    return id;
  }
  explicit TrustedApp(std::string p) : Object(staticTypeID()), path(std::move(p)) {}
  bool equal(const Object &other) const override {
    return path == static_cast<const TrustedApp &>(other).path;
  }
  CFHashCode hash() const override { return qkcf::hashBytes(path.data(), path.size()); }
  CFStringRef copyDescription() const override {
    return qkcf::createString(descriptionHead() + ">{" + printable(path) + "}");
  }
  const std::string path;
};

Keychain *keychainArg(CFTypeRef k) {
  return qkcf::isA<Keychain>(k) ? qkcf::cast<Keychain>(k, "") : nullptr;
}
KeychainItem *itemArg(CFTypeRef i) {
  return qkcf::isA<KeychainItem>(i) ? qkcf::cast<KeychainItem>(i, "") : nullptr;
}
AccessObject *accessArg(CFTypeRef a) {
  return qkcf::isA<AccessObject>(a) ? qkcf::cast<AccessObject>(a, "") : nullptr;
}
AclObject *aclArg(CFTypeRef a) {
  return qkcf::isA<AclObject>(a) ? qkcf::cast<AclObject>(a, "") : nullptr;
}

bool bytesArg(const char *p, UInt32 n, std::string *out) {
  if (p == nullptr && n > 0) return false;
  out->assign(p ? p : "", n);
  return true;
}

// The paths of an array of trusted applications; false when it holds anything else.
bool applicationPaths(CFArrayRef list, std::vector<std::string> *out) {
  if (CFGetTypeID(list) != CFArrayGetTypeID()) return false;
  for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
    CFTypeRef v = CFArrayGetValueAtIndex(list, i);
    if (!qkcf::isA<TrustedApp>(v)) return false;
    out->push_back(static_cast<const TrustedApp *>(qkcf::fromRef(v))->path);
  }
  return true;
}

// A secret handed out: a 16-byte prefix holding its length, the bytes, a zero byte.
void *newSecret(const qksec::Bytes &secret) {
  const size_t n = secret.size();
  uint8_t *block = static_cast<uint8_t *>(malloc(16 + n + 1));
  if (block == nullptr) return nullptr;
  memcpy(block, &n, sizeof n);
  if (n > 0) memcpy(block + 16, secret.data(), n);
  block[16 + n] = 0;
  return block + 16;
}

OSStatus addItem(Keychain *kc, Item item, SecKeychainItemRef *itemRef) {
  Store &store = *kc->store;
  QKMutexLock lock(store.mutex());
  ItemKey key(item.service, item.account);
  OSStatus st = store.change(key, [&](std::map<ItemKey, Item> &items, std::function<void()> &undo) {
    if (items.count(key) != 0) return (OSStatus)errSecDuplicateItem;
    items.emplace(key, std::move(item));
    undo = [&items, key] { items.erase(key); };
    return (OSStatus)errSecSuccess;
  });
  if (st == errSecSuccess && itemRef != nullptr)
    *itemRef = qkcf::toRef<SecKeychainItemRef>(new KeychainItem(kc, key));
  return st;
}

}  // namespace

extern "C" {

OSStatus SecKeychainOpen(const char *pathName, SecKeychainRef *keychain) {
  if (pathName == nullptr || pathName[0] == '\0' || keychain == nullptr) return errSecParam;
  *keychain = qkcf::toRef<SecKeychainRef>(new Keychain(qksec::resolvedPath(pathName)));
  return errSecSuccess;
}

OSStatus SecKeychainCreate(const char *pathName, UInt32 passwordLength, const void *password,
                           Boolean promptUser, SecAccessRef initialAccess,
                           SecKeychainRef *keychain) {
  qksec::SecretTraceScope traces;
  (void)initialAccess;
  if (pathName == nullptr || pathName[0] == '\0' || keychain == nullptr ||
      (password == nullptr && passwordLength > 0))
    return errSecParam;
  if (promptUser) return errSecInteractionNotAllowed;
  Keychain *kc = new Keychain(qksec::resolvedPath(pathName));
  OSStatus st;
  {
    QKMutexLock lock(kc->store->mutex());
    st = kc->store->create(password, passwordLength);
  }
  if (st != errSecSuccess) {
    kc->release();
    return st;
  }
  *keychain = qkcf::toRef<SecKeychainRef>(kc);
  return errSecSuccess;
}

OSStatus SecKeychainGetStatus(SecKeychainRef keychain, SecKeychainStatus *status) {
  Keychain *kc = keychainArg(keychain);
  if (kc == nullptr || status == nullptr) return errSecParam;
  QKMutexLock lock(kc->store->mutex());
  return kc->store->status(status);
}

OSStatus SecKeychainUnlock(SecKeychainRef keychain, UInt32 passwordLength, const void *password,
                           Boolean usePassword) {
  qksec::SecretTraceScope traces;
  Keychain *kc = keychainArg(keychain);
  if (kc == nullptr) return errSecParam;
  if (!usePassword) return errSecInteractionNotAllowed;
  if (password == nullptr && passwordLength > 0) return errSecParam;
  QKMutexLock lock(kc->store->mutex());
  return kc->store->unlock(password, passwordLength);
}

OSStatus SecKeychainLock(SecKeychainRef keychain) {
  qksec::SecretTraceScope traces;
  Keychain *kc = keychainArg(keychain);
  if (kc == nullptr) return errSecParam;
  QKMutexLock lock(kc->store->mutex());
  kc->store->lockLocked();
  return errSecSuccess;
}

OSStatus SecKeychainGetPath(SecKeychainRef keychain, UInt32 *ioPathLength, char *pathName) {
  Keychain *kc = keychainArg(keychain);
  if (kc == nullptr || ioPathLength == nullptr || pathName == nullptr) return errSecParam;
  const std::string &p = kc->store->path();
  if (p.size() + 1 > *ioPathLength) return errSecParam;
  memcpy(pathName, p.c_str(), p.size() + 1);
  *ioPathLength = (UInt32)p.size();
  return errSecSuccess;
}

OSStatus QKPlatformSecKeychainCopyItemAttributes(SecKeychainRef keychain, CFArrayRef *items) {
  qksec::SecretTraceScope traces;
  Keychain *kc = keychainArg(keychain);
  if (kc == nullptr || items == nullptr) return errSecParam;
  Store &store = *kc->store;
  QKMutexLock lock(store.mutex());
  if (!store.unlocked()) return errSecInteractionNotAllowed;
  OSStatus st = store.refresh();
  if (st != errSecSuccess) return st;
  CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (const auto &kv : store.items()) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 3, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    const std::pair<CFStringRef, const std::string *> fields[] = {
        {CFSTR("svce"), &kv.second.service},
        {CFSTR("acct"), &kv.second.account},
        {CFSTR("labl"), &kv.second.label}};
    for (const auto &f : fields) {
      CFDataRef v =
          CFDataCreate(nullptr, (const UInt8 *)f.second->data(), (CFIndex)f.second->size());
      CFDictionarySetValue(d, f.first, v);
      CFRelease(v);
    }
    CFArrayAppendValue(list, d);
    CFRelease(d);
  }
  *items = list;
  return errSecSuccess;
}

OSStatus SecKeychainAddGenericPassword(SecKeychainRef keychain, UInt32 serviceNameLength,
                                       const char *serviceName, UInt32 accountNameLength,
                                       const char *accountName, UInt32 passwordLength,
                                       const void *passwordData, SecKeychainItemRef *itemRef) {
  qksec::SecretTraceScope traces;
  Keychain *kc = keychainArg(keychain);
  Item item;
  if (kc == nullptr || !bytesArg(serviceName, serviceNameLength, &item.service) ||
      !bytesArg(accountName, accountNameLength, &item.account) ||
      (passwordData == nullptr && passwordLength > 0))
    return errSecParam;
  item.label = item.service;
  const uint8_t *p = static_cast<const uint8_t *>(passwordData);
  if (passwordLength > 0) item.secret.assign(p, p + passwordLength);
  item.access = Access::forProgram(item.service, qksec::currentExecutable());
  return addItem(kc, std::move(item), itemRef);
}

OSStatus SecKeychainFindGenericPassword(CFTypeRef keychainOrArray, UInt32 serviceNameLength,
                                        const char *serviceName, UInt32 accountNameLength,
                                        const char *accountName, UInt32 *passwordLength,
                                        void **passwordData, SecKeychainItemRef *itemRef) {
  qksec::SecretTraceScope traces;
  if (keychainOrArray == nullptr) return errSecNoSuchKeychain;
  Keychain *kc = keychainArg(keychainOrArray);
  ItemKey key;
  if (kc == nullptr || !bytesArg(serviceName, serviceNameLength, &key.first) ||
      !bytesArg(accountName, accountNameLength, &key.second) ||
      (passwordData != nullptr && passwordLength == nullptr))
    return errSecParam;
  Store &store = *kc->store;
  QKMutexLock lock(store.mutex());
  if (!store.unlocked()) return errSecInteractionNotAllowed;
  OSStatus st = store.refresh();
  if (st != errSecSuccess) return st;
  auto it = store.items().find(key);
  if (it == store.items().end()) return errSecItemNotFound;
  void *secret = nullptr;
  if (passwordData != nullptr) {
    if (!it->second.access.allows(CSSM_ACL_AUTHORIZATION_DECRYPT, qksec::currentExecutable()) ||
        qksec::startedWithInjectedLibraries())
      return errSecInteractionNotAllowed;
    secret = newSecret(it->second.secret);
    if (secret == nullptr) return errSecAllocate;
  }
  if (itemRef != nullptr) *itemRef = qkcf::toRef<SecKeychainItemRef>(new KeychainItem(kc, key));
  if (passwordData != nullptr) {
    *passwordData = secret;
    *passwordLength = (UInt32)it->second.secret.size();
  }
  return errSecSuccess;
}

OSStatus SecKeychainItemFreeContent(SecKeychainAttributeList *attrList, void *data) {
  qksec::SecretTraceScope traces;
  if (attrList != nullptr) return errSecParam;
  if (data == nullptr) return errSecSuccess;
  uint8_t *block = static_cast<uint8_t *>(data) - 16;
  size_t n;
  memcpy(&n, block, sizeof n);
  OPENSSL_cleanse(block, 16 + n + 1);
  free(block);
  return errSecSuccess;
}

OSStatus SecKeychainItemCreateFromContent(SecItemClass itemClass,
                                          SecKeychainAttributeList *attrList, UInt32 length,
                                          const void *data, SecKeychainRef keychainRef,
                                          SecAccessRef initialAccess, SecKeychainItemRef *itemRef) {
  qksec::SecretTraceScope traces;
  Keychain *kc = keychainArg(keychainRef);
  if (kc == nullptr || itemClass != kSecGenericPasswordItemClass ||
      (data == nullptr && length > 0) || (initialAccess != nullptr && !accessArg(initialAccess)))
    return errSecParam;
  Item item;
  if (attrList != nullptr) {
    if (attrList->count > 0 && attrList->attr == nullptr) return errSecParam;
    for (UInt32 i = 0; i < attrList->count; ++i) {
      const SecKeychainAttribute &a = attrList->attr[i];
      std::string *field = a.tag == kSecServiceItemAttr   ? &item.service
                           : a.tag == kSecAccountItemAttr ? &item.account
                           : a.tag == kSecLabelItemAttr   ? &item.label
                                                          : nullptr;
      if (field == nullptr || !bytesArg(static_cast<const char *>(a.data), a.length, field))
        return errSecParam;
    }
  }
  const uint8_t *p = static_cast<const uint8_t *>(data);
  if (length > 0) item.secret.assign(p, p + length);
  item.access = initialAccess != nullptr
                    ? accessArg(initialAccess)->access
                    : Access::forProgram(item.service, qksec::currentExecutable());
  return addItem(kc, std::move(item), itemRef);
}

OSStatus SecKeychainItemCopyAccess(SecKeychainItemRef itemRef, SecAccessRef *access) {
  qksec::SecretTraceScope traces;
  KeychainItem *item = itemArg(itemRef);
  if (item == nullptr || access == nullptr) return errSecParam;
  Store &store = *item->keychain->store;
  QKMutexLock lock(store.mutex());
  if (!store.unlocked()) return errSecInteractionNotAllowed;
  OSStatus st = store.refresh();
  if (st != errSecSuccess) return st;
  auto it = store.items().find(item->key);
  if (it == store.items().end()) return errSecItemNotFound;
  *access = qkcf::toRef<SecAccessRef>(new AccessObject(it->second.access));
  return errSecSuccess;
}

OSStatus SecKeychainItemSetAccess(SecKeychainItemRef itemRef, SecAccessRef access) {
  qksec::SecretTraceScope traces;
  KeychainItem *item = itemArg(itemRef);
  AccessObject *a = accessArg(access);
  if (item == nullptr || a == nullptr) return errSecParam;
  Store &store = *item->keychain->store;
  QKMutexLock lock(store.mutex());
  Access replacement = a->access;
  const ItemKey key = item->key;
  return store.change(key, [&](std::map<ItemKey, Item> &items, std::function<void()> &undo) {
    auto it = items.find(key);
    if (it == items.end()) return (OSStatus)errSecItemNotFound;
    if (!it->second.access.allows(CSSM_ACL_AUTHORIZATION_CHANGE_ACL, qksec::currentExecutable()))
      return (OSStatus)errSecInteractionNotAllowed;
    auto old = std::make_shared<Access>(std::move(it->second.access));
    it->second.access = std::move(replacement);
    undo = [&items, key, old] { items[key].access = *old; };
    return (OSStatus)errSecSuccess;
  });
}

OSStatus SecKeychainItemDelete(SecKeychainItemRef itemRef) {
  qksec::SecretTraceScope traces;
  KeychainItem *item = itemArg(itemRef);
  if (item == nullptr) return errSecParam;
  Store &store = *item->keychain->store;
  QKMutexLock lock(store.mutex());
  const ItemKey key = item->key;
  return store.change(key, [&](std::map<ItemKey, Item> &items, std::function<void()> &undo) {
    auto it = items.find(key);
    if (it == items.end()) return (OSStatus)errSecItemNotFound;
    if (!it->second.access.allows(CSSM_ACL_AUTHORIZATION_DELETE, qksec::currentExecutable()))
      return (OSStatus)errSecInteractionNotAllowed;
    auto old = std::make_shared<Item>(std::move(it->second));
    items.erase(it);
    undo = [&items, key, old] { items.emplace(key, std::move(*old)); };
    return (OSStatus)errSecSuccess;
  });
}

OSStatus SecAccessCreate(CFStringRef descriptor, CFArrayRef trustedlist, SecAccessRef *accessRef) {
  if (descriptor == nullptr || CFGetTypeID(descriptor) != CFStringGetTypeID() ||
      accessRef == nullptr)
    return errSecParam;
  Access a = Access::forProgram(qkcf::utf8(descriptor), qksec::currentExecutable());
  if (trustedlist != nullptr) {
    std::vector<std::string> paths;
    if (!applicationPaths(trustedlist, &paths)) return errSecParam;
    a.entries[1].applications = std::move(paths);
  }
  *accessRef = qkcf::toRef<SecAccessRef>(new AccessObject(std::move(a)));
  return errSecSuccess;
}

OSStatus SecAccessCopySelectedACLList(SecAccessRef access, CSSM_ACL_AUTHORIZATION_TAG action,
                                      CFArrayRef *aclList) {
  AccessObject *a = accessArg(access);
  if (a == nullptr || aclList == nullptr) return errSecParam;
  CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (size_t i = 0; i < a->access.entries.size(); ++i) {
    if (!a->access.entries[i].grants(action)) continue;
    AclObject *acl = new AclObject(a, i);
    CFArrayAppendValue(list, acl);
    acl->release();
  }
  *aclList = list;
  return errSecSuccess;
}

OSStatus SecACLCopySimpleContents(SecACLRef acl, CFArrayRef *applicationList,
                                  CFStringRef *description,
                                  CSSM_ACL_KEYCHAIN_PROMPT_SELECTOR *promptSelector) {
  AclObject *entryObject = aclArg(acl);
  if (entryObject == nullptr) return errSecParam;
  const AclEntry &e = entryObject->entry();
  CFStringRef text = nullptr;
  if (description != nullptr) {
    text = qkcf::createString(e.description);
    if (text == nullptr) return errSecParam;  // not UTF-8: cannot be a string
  }
  if (applicationList != nullptr) {
    if (e.anyApplication) {
      *applicationList = nullptr;
    } else {
      CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
      for (const std::string &p : e.applications) {
        TrustedApp *app = new TrustedApp(p);
        CFArrayAppendValue(list, app);
        app->release();
      }
      *applicationList = list;
    }
  }
  if (description != nullptr) *description = text;
  if (promptSelector != nullptr) {
    promptSelector->version = e.promptVersion;
    promptSelector->flags = e.promptFlags;
  }
  return errSecSuccess;
}

OSStatus SecACLSetSimpleContents(SecACLRef acl, CFArrayRef applicationList, CFStringRef description,
                                 const CSSM_ACL_KEYCHAIN_PROMPT_SELECTOR *promptSelector) {
  AclObject *entryObject = aclArg(acl);
  if (entryObject == nullptr || description == nullptr ||
      CFGetTypeID(description) != CFStringGetTypeID() || promptSelector == nullptr)
    return errSecParam;
  std::vector<std::string> paths;
  if (applicationList != nullptr && !applicationPaths(applicationList, &paths)) return errSecParam;
  AclEntry &e = entryObject->entry();
  e.anyApplication = applicationList == nullptr;
  e.applications = std::move(paths);
  e.description = qkcf::utf8(description);
  e.promptVersion = promptSelector->version;
  e.promptFlags = promptSelector->flags;
  return errSecSuccess;
}

OSStatus SecTrustedApplicationCreateFromPath(const char *path, SecTrustedApplicationRef *app) {
  if (app == nullptr) return errSecParam;
  std::string resolved;
  if (path == nullptr) {
    resolved = qksec::currentExecutable();
    if (resolved.empty()) return errSecParam;
  } else {
    if (path[0] == '\0') return errSecParam;
    char buf[PATH_MAX];
    struct stat st;
    if (realpath(path, buf) == nullptr || stat(buf, &st) != 0 || !S_ISREG(st.st_mode))
      return errSecParam;
    resolved = buf;
  }
  *app = qkcf::toRef<SecTrustedApplicationRef>(new TrustedApp(std::move(resolved)));
  return errSecSuccess;
}

}  // extern "C"

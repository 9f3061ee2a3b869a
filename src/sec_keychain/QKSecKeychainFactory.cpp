// QKSecKeychainFactory.cpp: the process-wide work keychain.
#include <openssl/crypto.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/Folders.h>
#include <qkcore/sec_keychain/QKSecKeychainFactory.h>
#include <qkcore/sec_keychain/QKSecKeychainMPData.h>

#include "cf_helpers/qk_report.h"

QKSecKeychainFactory *QKSecKeychainFactory::_defKeychainFactory = nullptr;

QKSecKeychainFactory::QKSecKeychainFactory() : workKeychain(nullptr) {}

QKSecKeychainFactory::~QKSecKeychainFactory() { delete workKeychain; }

QKSecKeychainFactory::QKSecKeychainFactory(const QKSecKeychainFactory &) {
  QK_RAISE("Not supported");
}

QKSecKeychainFactory &QKSecKeychainFactory::operator=(const QKSecKeychainFactory &) {
  QK_RAISE("Not supported");
}

// The instance is made on first use and lives until release(); a later call then makes a fresh
// one.
QKSecKeychainFactory *QKSecKeychainFactory::getInstance() {
  if (_defKeychainFactory == nullptr) _defKeychainFactory = new QKSecKeychainFactory();
  return _defKeychainFactory;
}

// Only the current instance is deleted; NULL or any other pointer is ignored. The work keychain
// goes with it, so pointers obtained from getWorkKeychain must no longer be used.
void QKSecKeychainFactory::release(QKSecKeychainFactory *factory) {
  if (factory == nullptr || factory != _defKeychainFactory) return;
  delete _defKeychainFactory;
  _defKeychainFactory = nullptr;
}

// Derives the 16-byte password from the settings, then makes and unlocks the keychain at path.
// There are two ways to fail: NULL when the derivation or the unlock fails, and an exception when
// the keychain cannot be opened or created. The caller owns the result.
QKSecKeychain *QKSecKeychainFactory::createKeyChain(CFStringRef path) {
  uint32_t firstOffset, secondOffset, passCount;
  if (!qkWorkKeychainDerivationInputs(&firstOffset, &secondOffset, &passCount)) return nullptr;
  uint32_t *vector = genVec(16);
  // No test of vector is needed first: genPOnIVector returns NULL for a NULL vector with a count
  // above zero.
  char *base = QKSecKeychainMPData::genPOnIVector(vector, 16, firstOffset);
  qkFree(vector);
  uint8_t *salt = genS(8);
  uint8_t *password = nullptr;
  if (base != nullptr && salt != nullptr) {
    // The block ends the life of data early, so its destructor wipes its copies of the base text
    // and the salt before the keychain is made.
    QKSecKeychainMPData data(base, salt, 8, passCount);
    password = data.deriveMPData(16);
  }
  if (base != nullptr) OPENSSL_cleanse(base, 16);
  if (salt != nullptr) OPENSSL_cleanse(salt, 8);
  qkFree(base);
  qkFree(salt);
  if (password == nullptr) return nullptr;

  QKSecKeychain *keychain = nullptr;
  try {
    keychain = new QKSecKeychain(path, password, 16);
  } catch (...) {
    OPENSSL_cleanse(password, 16);  // the password goes before the exception passes on
    qkFree(password);
    throw;
  }
  // The keychain object holds its own copy by now, so this one can go.
  OPENSSL_cleanse(password, 16);
  qkFree(password);
  if (!keychain->open()) {
    delete keychain;
    return nullptr;
  }
  return keychain;
}

void QKSecKeychainFactory::setWorkKeychain(CFStringRef path) {
  QKSecKeychain *made;
  try {
    // The new keychain is made before the old one is touched, so when this throws, the current
    // work keychain stays in use.
    made = createKeyChain(path);
  } catch (const char *text) {
    QK_STATUS_LINE("Error! Error change default keychain. %s\n", text);
    return;
  }
  if (workKeychain != nullptr) {
    workKeychain->close();
    delete workKeychain;
  }
  workKeychain = made;
}

QKSecKeychain *QKSecKeychainFactory::getWorkKeychain() {
  if (workKeychain != nullptr) {
    // Someone may have locked the keychain since the last call. The result is not tested: the
    // keychain is returned even when it cannot be unlocked.
    workKeychain->open();
    return workKeychain;
  }
  FSRef ref;
  char folder[kQKPlatformFSRefMaxPath];
  // kCreateFolder has the folder made when it does not exist yet.
  OSErr err = FSFindFolder(kLocalDomain, kKeychainFolderType, kCreateFolder, &ref);
  if (err == noErr) err = (OSErr)FSRefMakePath(&ref, (UInt8 *)folder, sizeof folder);
  if (err != noErr) {
    QK_CORE_ERROR_DETAIL("The local keychain folder is not available: error %d", (int)err);
    return nullptr;
  }
  char *path = addComponentToPath(folder, QK_WORK_KEYCHAIN_NAME);
  CFStringRef p = CFStringCreateWithCString(nullptr, path, kCFStringEncodingUTF8);
  qkFree(path);
  if (p == nullptr) return nullptr;
  setWorkKeychain(p);
  // The keychain object retains the path for itself, so the local reference ends here.
  CFRelease(p);
  return workKeychain;
}

// QKSecKeychainFactory.cpp: the process-wide work keychain.
#include <errno.h>
#include <openssl/crypto.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/Folders.h>
#include <qkcore/sec_keychain/QKSecKeychainFactory.h>
#include <qkcore/sec_keychain/QKSecKeychainMPData.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cf_helpers/qk_report.h"
#include "sec_keychain/qk_work_keychain_settings.h"

namespace {

// The work keychain's path in the local domain's keychain folder (made when missing), or ""
// after a core error line when the folder cannot be had (FSFindFolder refuses one that another
// user owns or can change).
std::string workKeychainPath() {
  FSRef ref;
  char folder[kQKPlatformFSRefMaxPath];
  OSErr err = FSFindFolder(kLocalDomain, kKeychainFolderType, kCreateFolder, &ref);
  if (err == noErr) err = (OSErr)FSRefMakePath(&ref, (UInt8 *)folder, sizeof folder);
  if (err != noErr) {
    QK_CORE_ERROR_DETAIL("The local keychain folder is not available: error %d", (int)err);
    return std::string();
  }
  return std::string(folder) + "/" + QK_WORK_KEYCHAIN_NAME;
}

// Why the file at path may not be the work keychain, or "" (also when there is no file). Its
// password is public unless the deployment file is secret, so a file another user put there
// (or can change) would hand that user's items, and the user's secrets, across.
std::string untrustedWorkKeychain(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? "" : strerror(errno);
  return qkwork::untrustedFile(st);
}

}  // namespace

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
    workKeychain->open();
    return workKeychain;
  }
  const std::string path = workKeychainPath();
  if (path.empty()) return nullptr;
  const std::string why = untrustedWorkKeychain(path);
  if (!why.empty()) {
    QK_CORE_ERROR_DETAIL("The work keychain %s is refused: %s", path.c_str(), why.c_str());
    return nullptr;
  }
  CFStringRef p = CFStringCreateWithCString(nullptr, path.c_str(), kCFStringEncodingUTF8);
  if (p == nullptr) return nullptr;
  setWorkKeychain(p);
  CFRelease(p);
  return workKeychain;
}

bool QKSecKeychainFactory::createWorkKeychain(std::string *lines, std::string *error) {
  lines->clear();
  const std::string path = workKeychainPath();
  if (path.empty()) {
    *error = "the local keychain folder is not available";
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    *error = "the work keychain " + path + " exists already";
    return false;
  }
  std::string settings, why;
  bool wrote = false;
  switch (qkwork::writeRandom(&settings, &why)) {
    case qkwork::kWrote:
      *lines += "wrote new random derivation inputs to " + settings + " (mode 0600)\n";
      wrote = true;
      break;
    case qkwork::kFileExists:
      *lines += "kept the derivation inputs of " + settings + "\n";
      break;
    case qkwork::kWriteFailed:
      *error = "the derivation inputs cannot be written: " + why;
      return false;
  }
  CFStringRef p = CFStringCreateWithCString(nullptr, path.c_str(), kCFStringEncodingUTF8);
  QKSecKeychain *made = nullptr;
  try {
    made = p != nullptr ? createKeyChain(p) : nullptr;
  } catch (const char *) {
    made = nullptr;
  }
  if (p != nullptr) CFRelease(p);
  if (made == nullptr) {
    // No keychain of the new inputs: either none was made, or another process made the work
    // keychain meanwhile with the inputs in force before (it had read them first). The new
    // inputs would lock that one out for good, so they go again.
    if (wrote && qkwork::removeWritten(settings))
      *lines += "removed the new derivation inputs " + settings + " again\n";
    *error = "the work keychain " + path + " cannot be made";
    return false;
  }
  delete made;
  *lines += "created the work keychain " + path + "\n";
  return true;
}

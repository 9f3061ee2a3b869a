// QKSecKeychainFactory.h: the process-wide work keychain: made on first use at the local
// domain's keychain folder ("hadrom.keychain" there: /var/lib/qkcore/keychains/hadrom.keychain
// by default), with the password QKSecKeychainMPData derives, unlocked whenever it is handed
// out, replaceable, and destroyed with the factory.
//
// Threads: none of these operations locks. The first getInstance and every call that makes or
// replaces the work keychain are serialised by the callers; afterwards the work keychain is
// shared under the rules of QKSecKeychain.
#ifndef QKCORE_SEC_KEYCHAIN_QKSECKEYCHAINFACTORY_H_
#define QKCORE_SEC_KEYCHAIN_QKSECKEYCHAINFACTORY_H_

#include <qkcore/platform/CFString.h>
#include <qkcore/qkcore_export.h>
#include <qkcore/sec_keychain/QKSecKeychain.h>

#include <string>

// The work keychain's file name in the local domain's keychain folder.
#define QK_WORK_KEYCHAIN_NAME "hadrom.keychain"

class QK_EXPORT QKSecKeychainFactory {
 public:
  // The singleton, made on the first call with no work keychain.
  static QKSecKeychainFactory *getInstance();
  // When factory is the singleton: destroys it (the work keychain is deleted without being
  // locked) and clears the singleton; any other pointer: nothing.
  static void release(QKSecKeychainFactory *factory);

  // The work keychain, unlocked; made on first use (at the local domain's keychain folder);
  // NULL when it cannot be made, and (after a core error line) when the folder or the file
  // there belongs to another user than this one or root, or others can change it.
  QKSecKeychain *getWorkKeychain();
  // Replaces the work keychain by one made at path. When making it throws a text, prints
  // "Error! Error change default keychain. %s\n" and keeps the current one. Otherwise the old
  // one is locked and deleted and the new one (possibly NULL) takes its place.
  void setWorkKeychain(CFStringRef path);
  // A new keychain at path with the derived password, unlocked (delete it); NULL when no
  // password can be derived or it does not unlock. Exceptions of the keychain's constructor
  // pass to the caller.
  static QKSecKeychain *createKeyChain(CFStringRef path);
  // Sets this machine up for the work keychain: when there is no deployment file
  // ("work-keychain.plist" in the local domain's preferences folder), writes one of random
  // derivation inputs (mode 0600, owned by this process's user), so that the password can be
  // derived only by who may read that file; then creates the work keychain. *lines gets one
  // line per step done. False, with the reason in *error and nothing written, when the work
  // keychain exists already (new inputs would make it unopenable); false too when a step
  // fails. Serialised by the caller, like the other calls that make a work keychain.
  static bool createWorkKeychain(std::string *lines, std::string *error);

  // Not supported: raise "Not supported".
  QKSecKeychainFactory(const QKSecKeychainFactory &other);
  QKSecKeychainFactory &operator=(const QKSecKeychainFactory &other);

 private:
  QKSecKeychainFactory();
  virtual ~QKSecKeychainFactory();

  QKSecKeychain *workKeychain;  // owned; NULL until made
  static QKSecKeychainFactory *_defKeychainFactory;
};

#endif  // QKCORE_SEC_KEYCHAIN_QKSECKEYCHAINFACTORY_H_

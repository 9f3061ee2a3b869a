// QKSecKeychain.h: one keychain file: opened, or created with a password, unlocked and locked,
// holding generic-password items whose access lists name the applications trusted with them.
//
// The wrapper keeps a copy of the keychain password for its whole life (so that open() can
// unlock again) and wipes it when destroyed. Failures print the status line given with each
// operation on standard output, with the platform's status number, and the throwing operations
// then raise the exception report with the constant text (a const char*). Secrets are never
// printed.
//
// Service and account names reach the keychain as their ASCII bytes. A name holding any other
// character (outside ASCII, or a NUL) cannot be carried exactly and would alias another
// name's item ("caf\u00e9" and "caf\u00e8" would both be "caf?"), so it is refused: the
// operation fails with status -50 (errSecParam) and its usual status line.
//
// Threads: no locks; a wrapper is used by one thread at a time. Separate wrappers (in one or
// many processes) may work on one keychain file at once.
#ifndef QKCORE_SEC_KEYCHAIN_QKSECKEYCHAIN_H_
#define QKCORE_SEC_KEYCHAIN_QKSECKEYCHAIN_H_

#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/platform/Security.h>
#include <qkcore/qkcore_export.h>
#include <stdint.h>

class QK_EXPORT QKSecKeychain {
 public:
  // Opens the keychain file at path (it stays locked), or, when the file does not exist,
  // creates it with the password (it is then unlocked); when another process creates it between
  // the test and the creation, that file is opened (and stays locked). A path that cannot be
  // tested for another reason prints the system error with the prefix "Fatal error! Keychain
  // path not valid: " and fails with status -1. A failure prints "Error! Create/Open keychain
  // error: %d. Path %s\n" and throws "Create/Open keychain error". REQUIRES: path not NULL.
  QKSecKeychain(CFStringRef path, const void *password, uint32_t passwordLength);
  // An empty wrapper: no path, no password, no keychain.
  QKSecKeychain();
  // Not supported: raise "Not supported".
  QKSecKeychain(const QKSecKeychain &other);
  QKSecKeychain &operator=(const QKSecKeychain &other);
  virtual ~QKSecKeychain();

  // True when the keychain is unlocked afterwards (an unlocked one is left as it is). A failure
  // prints "Error! Open keychain error: %d\n" and gives false.
  bool open();
  // True when the keychain is locked afterwards. A failure prints "Error! close keychain
  // error: %d\n" and gives false.
  bool close();

  // Creates the item (service, account) with an access list of exactly the applications at
  // the paths in trustedApps (an array of strings; none: no program may read the secret).
  // Throws "Error add new generic password item" after the failing step's status line; an item
  // with the same service and account present is such a failure.
  void setGenericPassword(CFStringRef service, CFStringRef account, const void *secret,
                          uint32_t secretLength, CFArrayRef trustedApps);
  // Adds the item with the default access (this program), then adds the applications at the
  // paths in trustedApps to its decrypt entry. Throws "Error! Error add new generic password
  // item" after the failing step's status line; when the failure came after the item was
  // added, the item stays with the default access. When the item's decrypt entry cannot be read
  // the applications cannot be added: that is a failure too (the caller asked for them).
  void addGenericPassword(CFStringRef service, CFStringRef account, const void *secret,
                          uint32_t secretLength, CFArrayRef trustedApps);
  // The secret of (service, account): a new buffer of length + 1 bytes from qkMalloc (the
  // secret, then a zero byte; free it with qkFree) with the length stored in *length; or NULL
  // after "Error! Error get generic password from key chain: %d\n", *length untouched. A program
  // the item does not trust gets NULL (status -25308).
  void *findGenericPassword(CFStringRef service, CFStringRef account, uint32_t *length);
  // Reads the first entry of aclList: its application list, description and prompt selector
  // into the out-arguments (new references), and returns the entry with one added reference
  // (release it). NULL after "Error! Error copy contents of ACL entry: %d\n" when the list is
  // empty (status -25300) or the contents cannot be read.
  SecACLRef getACLData(CFArrayRef aclList, CFArrayRef *applicationList, CFStringRef *description,
                       CSSM_ACL_KEYCHAIN_PROMPT_SELECTOR *promptSelector);

  // The platform keychain behind the wrapper (borrowed; valid while the wrapper lives), or NULL
  // for an empty wrapper: for the operations the wrapper does not offer (listing, deleting).
  SecKeychainRef keychainRef() const { return keychain; }

 private:
  uint8_t *password;        // copy of the keychain password (qkMalloc), wiped when freed
  uint32_t passwordLength;  // its length in bytes
  CFStringRef path;         // POSIX path of the keychain file (retained)
  SecKeychainRef keychain;  // the opened or created keychain, or NULL
};

#endif  // QKCORE_SEC_KEYCHAIN_QKSECKEYCHAIN_H_

// Security.h: keychain services of the platform layer: keychain files protected by a password,
// generic-password items keyed by service and account, access objects whose entries name the
// applications trusted with an item's secret.
//
// Linux has no keychain service an in-process library can rely on, so the layer keeps keychains
// in files of its own:
//
//   offset  size  clear header (the associated data of the cipher)
//        0     8  magic "QKKCHAIN"
//        8     2  format version, big-endian (1)
//       10     1  key-derivation identifier (1: scrypt)
//       11     1  log2 of scrypt's N (15 by default)
//       12     2  scrypt's r, big-endian (8)
//       14     2  scrypt's p, big-endian (1)
//       16    16  salt (random, made when the keychain is created)
//       32    12  nonce (random, new at every write)
//       44     n  body: AES-256-GCM of an XML property list of the items
//     44+n    16  authentication tag
//
// The key is scrypt(password, salt, N, r, p), 32 bytes. A header may ask for at most 256 MiB of
// memory (128 * r * N) and at most 2^22 of work (N * r * p, 16 times the default): beyond that
// the file is not one this layer reads. A wrong password and every changed byte of the salt,
// nonce, body or tag give errSecAuthFailed; a file that is not a keychain of a version and
// parameters this layer reads (magic, version, identifier, parameters out of bounds, too short)
// gives errSecInvalidKeychain. Nothing is ever decrypted into garbage.
//
// Size: a file holds at most 256 MiB, and its body must fit the property-list reader's bounds
// (256 MiB of text, 384 MiB of charged memory): about 90,000 items with short names and
// secrets, fewer with long ones or long access lists. An add beyond that, and a file beyond it
// written by another writer, give errSecKeychainTooLarge; the file stays as it was.
//
// Paths: a keychain's path is made absolute (against the working folder at the time of
// SecKeychainOpen or SecKeychainCreate) and its links are resolved there, once: reads and writes
// then reach that one file, whatever the working folder or the link do later. The file is never
// reached through a link afterwards (a link put in its place gives errSecWrPerm).
//
// Who may own what: the keychain file must be a regular file owned by this user or root (root
// may work on any user's keychain) that others cannot write; its folder must be owned by this
// user, root or (for root) the keychain's owner, and others may not write it, sticky bit or not
// (they could plant the lock file or the keychain). The group may write: who is in it is the
// deployment's choice. Anything else gives errSecWrPerm, for reads and writes alike.
//
// Writes: every change takes an exclusive advisory lock on "<file>.lock" beside the keychain
// (opened without following a link; a regular file owned as the folder must be), waiting at most
// 10 seconds for another holder (then errSecLockBusy), reloads the file when another process
// changed it since this one read it, applies the one change and rewrites the whole file beside
// the target (temporary name, fsync, rename over the target, fsync of the folder). Readers never
// see half a file, and changes of several processes to one keychain are all kept. The temporary
// is ".<name>.tmp-<pid>-<random>"; one left by a writer that was killed (its process gone) is
// removed at the next write. A rewrite keeps the file's owner, group and group-read bit (root
// writing another user's keychain, as with sudo, leaves it that user's, and a lock file root
// makes there is given to that user too); a process that is not root rewrites only keychains it
// owns (errSecWrPerm otherwise). New files are mode 0600, never with bits for others; folders
// the layer makes are 0700. A change whose write fails is undone in memory as well, so the
// keychain stays as on disk.
//
// Trusted applications: an access object holds entries; each entry has authorization tags, a
// list of trusted applications (or none, meaning any application), a description and a prompt
// selector. A secret is handed out only to a process whose executable is on the list of an entry
// that authorises decryption; changing an item's access or deleting it needs the item's owner
// entry (the program that created the item). A program is named by the path it runs from
// (/proc/self/exe resolved; when its file was replaced while it runs, as a package upgrade does,
// the path without the kernel's " (deleted)", so what it adds stays readable after a restart). A
// process started with LD_PRELOAD or LD_AUDIT set (someone else's code inside a trusted program)
// gets no secret. A refusal is errSecInteractionNotAllowed: nobody can be asked.
//
// What this protects against, and what it does not. The file mode and the password keep other
// users out. The access lists only separate programs of one user that cooperate: the list names
// paths, not programs, so a secret goes to whatever runs from a trusted path. It does NOT stop a
// program of the same user that (1) loads code into the trusted program in other ways than the
// two variables above (LD_LIBRARY_PATH, a debugger, /proc/<pid>/mem, a changed library), (2)
// renames another program over the trusted path, or deletes the path and makes it again (the
// device and inode are not recorded, since a package upgrade changes them too), (3) runs a
// script when an interpreter is the trusted program, (4) bind-mounts another binary over the
// trusted path in a mount namespace of its own (an unprivileged user can), or (5) reads the file
// and knows the password. The password is the real key; the lists are a guard between programs
// that play by the rules.
//
// Secrets never appear in descriptions (an item holds no secret; CFCopyDescription shows its
// service and account only) and nothing here prints. The derived key, passwords and plaintext
// are wiped when freed (OPENSSL_cleanse), and the key is dropped when the keychain is locked.
// The calls that move plaintext end by zeroing the vector registers and the stack below their
// frame, where copy and parse routines leave pieces of what they moved.
// Cryptography comes from OpenSSL 3 through a library context of the layer's own; the
// application's OpenSSL state is never touched.
//
// Objects: keychains, items, accesses, ACL entries and trusted applications are platform
// objects (CFRelease them). The create rule holds. One keychain object is used by one thread
// at a time; separate objects (in one or many processes) may work on one file at once.
#ifndef QKCORE_PLATFORM_SECURITY_H_
#define QKCORE_PLATFORM_SECURITY_H_

#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFData.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/platform/Files.h>
#include <qkcore/qkcore_export.h>

CF_EXTERN_C_BEGIN

// ---- Status codes (OSStatus, 0 on success) ----
enum {
  errSecSuccess = 0,
  errSecIO = -36,                        // reading or writing the file failed
  errSecParam = -50,                     // a bad argument
  errSecWrPerm = -61,                    // another user owns or may change the file or folder
  errSecAllocate = -108,                 // out of memory
  errSecAuthFailed = -25293,             // wrong password, or the file was changed by someone else
  errSecNoSuchKeychain = -25294,         // no keychain file at that path
  errSecInvalidKeychain = -25295,        // not a keychain file this layer reads
  errSecDuplicateKeychain = -25296,      // a file exists already at that path
  errSecDuplicateItem = -25299,          // an item with that service and account exists
  errSecItemNotFound = -25300,           // no such item
  errSecInteractionNotAllowed = -25308,  // locked, or this program is not trusted; nobody asks
  // Library extensions:
  errSecLockBusy = -25380,         // another process holds the keychain's lock file too long
  errSecKeychainTooLarge = -25381  // the items do not fit in a keychain file (see below)
};

// ---- Types ----
typedef UInt32 FourCharCode;
typedef struct OpaqueSecKeychainRef* SecKeychainRef;
typedef struct OpaqueSecKeychainItemRef* SecKeychainItemRef;
typedef struct OpaqueSecAccessRef* SecAccessRef;
typedef struct OpaqueSecACLRef* SecACLRef;
typedef struct OpaqueSecTrustedApplicationRef* SecTrustedApplicationRef;

typedef UInt32 SecKeychainStatus;
enum {
  kSecUnlockStateStatus = 1,  // unlocked: the key is held
  kSecReadPermStatus = 2,     // this process may read the file
  kSecWritePermStatus = 4     // this process may replace the file (file and folder writable)
};

typedef FourCharCode SecItemClass;
enum { kSecGenericPasswordItemClass = 0x67656E70u };  // 'genp'

typedef FourCharCode SecKeychainAttrType;
enum {
  kSecLabelItemAttr = 0x6C61626Cu,    // 'labl'
  kSecAccountItemAttr = 0x61636374u,  // 'acct'
  kSecServiceItemAttr = 0x73766365u   // 'svce'
};

typedef struct SecKeychainAttribute {
  SecKeychainAttrType tag;
  UInt32 length;  // bytes at data
  void* data;
} SecKeychainAttribute;

typedef struct SecKeychainAttributeList {
  UInt32 count;
  SecKeychainAttribute* attr;
} SecKeychainAttributeList;

// Authorization tags of ACL entries.
typedef SInt32 CSSM_ACL_AUTHORIZATION_TAG;
enum {
  CSSM_ACL_AUTHORIZATION_ANY = 1,         // every operation
  CSSM_ACL_AUTHORIZATION_DECRYPT = 24,    // reading the secret
  CSSM_ACL_AUTHORIZATION_DELETE = 25,     // deleting the item
  CSSM_ACL_AUTHORIZATION_CHANGE_ACL = 26  // changing the item's access
};

// What an entry would ask a user (kept and handed back; nobody is ever asked here).
typedef struct CSSM_ACL_KEYCHAIN_PROMPT_SELECTOR {
  UInt16 version;
  UInt16 flags;
} CSSM_ACL_KEYCHAIN_PROMPT_SELECTOR;
enum { CSSM_ACL_KEYCHAIN_PROMPT_CURRENT_VERSION = 0x101 };

// ---- Keychains ----

// A new keychain object for the file at pathName (absolute, or relative to the working folder
// at the time of the call; made absolute and resolved now, see Paths above), locked. The file
// need not exist: later calls then give errSecNoSuchKeychain. errSecParam for NULL arguments or
// an empty path.
QK_EXPORT OSStatus SecKeychainOpen(const char* pathName, SecKeychainRef* keychain);

// Creates a new keychain file at pathName protected by the password (passwordLength bytes, any
// bytes; may be 0), with the process's current key-derivation parameters, and a new object for
// it, unlocked. Missing folders are made with mode 0700. initialAccess is accepted and ignored
// (the file itself is protected by its mode and password). Errors: errSecDuplicateKeychain when
// a file exists there (it is left alone), errSecInteractionNotAllowed when promptUser is TRUE,
// errSecParam for NULL arguments (password may be NULL only with length 0), errSecIO or the
// folder's errno-derived failure when the file cannot be written, errSecWrPerm for a folder
// another user controls (see above). *keychain is set on success only.
QK_EXPORT OSStatus SecKeychainCreate(const char* pathName, UInt32 passwordLength,
                                     const void* password, Boolean promptUser,
                                     SecAccessRef initialAccess, SecKeychainRef* keychain);

// The status bits of the keychain (kSecUnlockStateStatus, kSecReadPermStatus,
// kSecWritePermStatus). errSecNoSuchKeychain when the file is missing.
QK_EXPORT OSStatus SecKeychainGetStatus(SecKeychainRef keychain, SecKeychainStatus* status);

// Unlocks with the password: derives the key and reads the items. An unlocked keychain is read
// again. usePassword FALSE asks for a prompt: errSecInteractionNotAllowed. Errors:
// errSecNoSuchKeychain, errSecAuthFailed (wrong password or damaged file),
// errSecInvalidKeychain, errSecIO; the keychain is then locked.
QK_EXPORT OSStatus SecKeychainUnlock(SecKeychainRef keychain, UInt32 passwordLength,
                                     const void* password, Boolean usePassword);

// Locks: the key and the items in memory are wiped. Locking a locked keychain succeeds.
QK_EXPORT OSStatus SecKeychainLock(SecKeychainRef keychain);

// The keychain's path (absolute and resolved, as Open or Create fixed it) into pathName,
// NUL-terminated; *ioPathLength holds the buffer's size on entry and the path's length on
// return. errSecParam when it does not fit (or for NULL arguments).
QK_EXPORT OSStatus SecKeychainGetPath(SecKeychainRef keychain, UInt32* ioPathLength,
                                      char* pathName);

// Library extension: a new array of dictionaries, one per generic-password item in the
// keychain (in service, then account order), each with the keys "svce", "acct" and "labl"
// (data values: the attributes' bytes). No secret is in it. REQUIRES an unlocked keychain
// (errSecInteractionNotAllowed otherwise).
QK_EXPORT OSStatus QKPlatformSecKeychainCopyItemAttributes(SecKeychainRef keychain,
                                                           CFArrayRef* items);

// Library extension: the key-derivation cost of the keychains this process creates from now on
// (scrypt with N = 2^log2N, r, p). The default is 2^15, 8, 1. Accepted: log2N 10 to 20, r 1 to
// 32, p 1 to 16, with 128 * r * N at most 256 MiB and N * r * p at most 2^22; errSecParam
// otherwise. Existing files keep
// the parameters in their header. Tests lower it to keep many creations quick; deployments may
// raise it. Any thread.
QK_EXPORT OSStatus QKPlatformSecKeychainSetCreationKDF(UInt32 log2N, UInt32 r, UInt32 p);

// ---- Items ----

// Adds a generic-password item with the default access (only the calling program may read,
// change or delete it). Errors: errSecDuplicateItem (same service and account),
// errSecInteractionNotAllowed (locked), errSecParam, errSecIO, errSecAuthFailed (the file was
// replaced by one this key does not open; the keychain is then locked), errSecWrPerm and
// errSecLockBusy (see Writes above), errSecKeychainTooLarge (see Size above). *itemRef (when not
// NULL) gets a new item reference on success.
QK_EXPORT OSStatus SecKeychainAddGenericPassword(SecKeychainRef keychain, UInt32 serviceNameLength,
                                                 const char* serviceName, UInt32 accountNameLength,
                                                 const char* accountName, UInt32 passwordLength,
                                                 const void* passwordData,
                                                 SecKeychainItemRef* itemRef);

// Finds the item with that service and account. keychainOrArray is a keychain (NULL:
// errSecNoSuchKeychain, there is no default search list). When passwordData is not NULL the
// secret is handed out, and only to a trusted program: *passwordData gets a new buffer (free it
// with SecKeychainItemFreeContent; a zero byte follows the secret) and *passwordLength (not
// NULL then) its length. *itemRef (when not NULL) gets a new item reference. Reads the file
// again first when another process changed it. Errors: errSecItemNotFound,
// errSecInteractionNotAllowed (locked, or this program is not trusted with the secret, or was
// started with LD_PRELOAD or LD_AUDIT), errSecAuthFailed, errSecParam; outputs are then
// untouched.
QK_EXPORT OSStatus SecKeychainFindGenericPassword(CFTypeRef keychainOrArray,
                                                  UInt32 serviceNameLength, const char* serviceName,
                                                  UInt32 accountNameLength, const char* accountName,
                                                  UInt32* passwordLength, void** passwordData,
                                                  SecKeychainItemRef* itemRef);

// Wipes and frees a secret handed out by this layer (data may be NULL). attrList must be NULL:
// this layer hands out no attribute lists (errSecParam otherwise).
QK_EXPORT OSStatus SecKeychainItemFreeContent(SecKeychainAttributeList* attrList, void* data);

// Creates an item of itemClass (only kSecGenericPasswordItemClass: errSecParam otherwise) from
// the attributes (labl, acct, svce; other tags give errSecParam; a missing one is empty) and
// length bytes of data, in keychainRef, with initialAccess (NULL: the default access). The
// calling program becomes the item's owner. Errors as SecKeychainAddGenericPassword.
QK_EXPORT OSStatus SecKeychainItemCreateFromContent(
    SecItemClass itemClass, SecKeychainAttributeList* attrList, UInt32 length, const void* data,
    SecKeychainRef keychainRef, SecAccessRef initialAccess, SecKeychainItemRef* itemRef);

// A new copy of the item's current access (read from the file when another process changed
// it). Errors: errSecItemNotFound (deleted meanwhile), errSecInteractionNotAllowed (locked).
QK_EXPORT OSStatus SecKeychainItemCopyAccess(SecKeychainItemRef itemRef, SecAccessRef* access);

// Replaces the item's access with access (its entries as they are now). Only the item's owner
// may: errSecInteractionNotAllowed for any other program, and when locked.
QK_EXPORT OSStatus SecKeychainItemSetAccess(SecKeychainItemRef itemRef, SecAccessRef access);

// Deletes the item from its keychain. Only the item's owner may (errSecInteractionNotAllowed).
QK_EXPORT OSStatus SecKeychainItemDelete(SecKeychainItemRef itemRef);

// ---- Access objects, ACL entries, trusted applications ----

// A new access object. Entries: one owner entry (CSSM_ACL_AUTHORIZATION_CHANGE_ACL and
// CSSM_ACL_AUTHORIZATION_DELETE; the calling program) and one decrypt entry
// (CSSM_ACL_AUTHORIZATION_DECRYPT) whose applications are trustedlist (an array of
// SecTrustedApplicationRef; NULL: the calling program; an empty array: no program), both
// described by descriptor. errSecParam for a NULL descriptor or accessRef, or an array holding
// something else.
QK_EXPORT OSStatus SecAccessCreate(CFStringRef descriptor, CFArrayRef trustedlist,
                                   SecAccessRef* accessRef);

// A new array of the access's entries that grant action (directly or through
// CSSM_ACL_AUTHORIZATION_ANY), in entry order; possibly empty. The entries are live: changing
// one (SecACLSetSimpleContents) changes the access object.
QK_EXPORT OSStatus SecAccessCopySelectedACLList(SecAccessRef access,
                                                CSSM_ACL_AUTHORIZATION_TAG action,
                                                CFArrayRef* aclList);

// The entry's contents: *applicationList a new array of SecTrustedApplicationRef, or NULL when
// the entry trusts any application; *description a new string; *promptSelector a copy. Each
// out-argument may be NULL.
QK_EXPORT OSStatus SecACLCopySimpleContents(SecACLRef acl, CFArrayRef* applicationList,
                                            CFStringRef* description,
                                            CSSM_ACL_KEYCHAIN_PROMPT_SELECTOR* promptSelector);

// Sets the entry's contents: applicationList (NULL: any application), description (not NULL),
// promptSelector (not NULL). errSecParam for bad arguments (then nothing changes).
QK_EXPORT OSStatus SecACLSetSimpleContents(SecACLRef acl, CFArrayRef applicationList,
                                           CFStringRef description,
                                           const CSSM_ACL_KEYCHAIN_PROMPT_SELECTOR* promptSelector);

// A new trusted application for the program at path (NULL: the calling program, the resolved
// /proc/self/exe). The path is resolved (symbolic links, "." and ".."); it must name an
// existing regular file: errSecParam otherwise (also for an empty path or a NULL app).
QK_EXPORT OSStatus SecTrustedApplicationCreateFromPath(const char* path,
                                                       SecTrustedApplicationRef* app);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_SECURITY_H_

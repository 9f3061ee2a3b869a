// Folders.h: standard folders by domain and folder type, mapped onto Linux folders.
//
// FSFindFolder looks a (domain, type) pair up in a table. The default table:
//
//   type                        user domain (also kOnAppropriateDisk)  local domain
//   preferences 'pref'          $XDG_CONFIG_HOME or ~/.config          /etc/qkcore
//   application support 'asup'  $XDG_DATA_HOME or ~/.local/share       /var/lib/qkcore
//   library 'dlib'              $XDG_DATA_HOME or ~/.local/share       /var/lib/qkcore
//   caches 'cach'               $XDG_CACHE_HOME or ~/.cache            /var/cache/qkcore
//   keychains 'kchn'            <data home>/qkcore/keychains           /var/lib/qkcore/keychains
//   extensions 'extn'           <data home>/qkcore/extensions          /var/lib/qkcore/extensions
//   temporary items 'temp', 'utmp': the temporary-items folder, in every domain
//
// The system domain gives /usr/share/qkcore (keychains: /usr/share/qkcore/keychains), except
// caches, which stay in /var/cache/qkcore, and extensions: /usr/lib/qkcore/extensions, since
// what packages install there is built for this machine's architecture (the local domain's
// /var/lib/qkcore/extensions holds what the administrator adds).
//
// XDG variables count only when they hold an absolute path; ~ is $HOME when absolute, else the
// password database's home folder. The temporary-items folder is $XDG_RUNTIME_DIR/qkcore when
// $XDG_RUNTIME_DIR is absolute, owned by this user and mode 0700; else /tmp/qkcore-<uid>. It
// is always checked with lstat: a real folder (not a link), owned by this user, with no group
// or other permission bits, so another user cannot plant a folder that would hold this user's
// socket files. When something else holds the name (another user's folder, a link, a file, a
// folder others may enter), FSFindFolder with createFolder makes a fresh private folder beside
// it, "<name>.XXXXXX" (mkdtemp, mode 0700), and gives that one to every later call of this
// process (and of children it forks) while it stays private, also once the name is free again;
// the folder is removed at the exit of the process that made it, when it is empty. Without
// createFolder, and no such folder yet, the result is afpAccessDenied. The same applies to a
// temporary folder set with QKPlatformSetFolder; what holds the name is never touched.
//
// Every folder found (of every type) must be owned by this user or root, as must each folder on
// the way to it; others may not write the folder itself, and may write a folder on the way
// only when its sticky bit is set (as on /tmp). A folder another user made or can replace
// gives afpAccessDenied: that user could otherwise put a keychain, settings or extensions
// there that this user's programs trust.
//
// Missing folders (and missing parents) are created with mode 0700 when createFolder is true.
// The table is guarded by a mutex: every function may be called from any thread.
#ifndef QKCORE_PLATFORM_FOLDERS_H_
#define QKCORE_PLATFORM_FOLDERS_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/Files.h>
#include <qkcore/qkcore_export.h>

CF_EXTERN_C_BEGIN

typedef UInt32 OSType;
typedef UInt32 FolderType;

// Domains (the vRefNum argument of FSFindFolder).
enum {
  kOnAppropriateDisk = -32767,  // the user domain here
  kSystemDomain = -32766,
  kLocalDomain = -32765,
  kUserDomain = -32763
};

// Four-character folder types.
enum {
  kTemporaryFolderType = 0x74656D70u,                   // 'temp'
  kTemporaryItemsInUserDomainFolderType = 0x75746D70u,  // 'utmp' (1970564464)
  kPreferencesFolderType = 0x70726566u,                 // 'pref'
  kApplicationSupportFolderType = 0x61737570u,          // 'asup'
  kCachedDataFolderType = 0x63616368u,                  // 'cach'
  kDomainLibraryFolderType = 0x646C6962u,               // 'dlib'
  kKeychainFolderType = 0x6B63686Eu,                    // 'kchn'
  kExtensionFolderType = 0x6578746Eu                    // 'extn'
};

// Enables creation of missing folders in FSFindFolder.
enum { kCreateFolder = TRUE, kDontCreateFolder = FALSE };

// Finds the folder of folderType in domain vRefNum. noErr: *foundRef references it. Failure
// (*foundRef unchanged): nsvErr for an unknown domain; fnfErr for an unknown type, or for a
// missing folder when createFolder is false (or when no home folder is known); afpAccessDenied
// for a temporary-items folder that fails its check when createFolder is false (see above), a
// folder that fails the owner check above or a folder that may not be created; the errno code
// of a failed mkdir or mkdtemp; paramErr when foundRef is NULL.
QK_EXPORT OSErr FSFindFolder(SInt16 vRefNum, OSType folderType, Boolean createFolder,
                             FSRef *foundRef);

// Points (domain, type) at the absolute folder posixPath for this process, replacing the
// default; NULL restores the default of that pair. kOnAppropriateDisk is the user domain here.
// noErr; paramErr for a relative path; nsvErr / fnfErr for an unknown domain / type. The folder
// need not exist yet: FSFindFolder creates it when asked. For applications that keep their
// folders elsewhere, and for tests that point the table at their own temporary roots.
QK_EXPORT OSErr QKPlatformSetFolder(SInt16 domain, OSType type, const char *posixPath);

// Restores the default of every pair.
QK_EXPORT void QKPlatformResetFolders(void);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_FOLDERS_H_

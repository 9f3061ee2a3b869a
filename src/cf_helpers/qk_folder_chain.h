// qk_folder_chain.h: the folder services the library's subsystems share (library-internal,
// like qk_report.h; not installed, not exported): making sure a folder chain exists, the modes
// a settings file and the folders made for it get at a place, and changing a mode only through
// a descriptor of the object that was checked.
//
// Places. A path is in the user's domain when it lies at or below the user's home folder ($HOME
// when absolute, and the password database's home; "/" never counts) or one of the user
// domain's standard folders (FSFindFolder with kUserDomain, including folders an application
// set with QKPlatformSetFolder, and the XDG base folders named by absolute variables). Both the
// path as written (with "." and ".." resolved by name) and the path with its existing part
// resolved through links are compared, so a link into or out of the home folder changes
// nothing. Everything else (the local and system domains, /tmp, /srv, ...) is shared.
//
// Modes. In the user's domain, folders made for a settings file get 0700 and the file 0600; in
// a shared place both get 0777 (a registry shared by every user of the machine). A folder that
// already exists is never changed: these services change the mode only of folders they have
// just created and of the settings file itself.
//
// Links and swaps. A mode is never changed by name after a check: the object is opened without
// following links (O_PATH | O_NOFOLLOW), checked on that descriptor (its type, its owner is
// this user, a file has one link), and the mode goes onto that descriptor. A link, or a name
// another user swaps in between the check and the change, is never followed.
//
// The functions keep no state and may be called from any thread; validatePath prints the
// sub-folder error line when a folder cannot be created, nothing else prints.
#ifndef QKCORE_SRC_CF_HELPERS_QK_FOLDER_CHAIN_H_
#define QKCORE_SRC_CF_HELPERS_QK_FOLDER_CHAIN_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFURL.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kQKSharedItemMode = 0777,     // a settings file and its new folders in a shared place
  kQKPrivateFolderMode = 0700,  // folders made for a settings file in the user's domain
  kQKPrivateFileMode = 0600,    // a settings file in the user's domain
  kQKDefaultFolderMode = -1     // qkValidatePathWithMode: 0777 less the umask, set by mkdir
};

// True when the absolute POSIX path lies in the user's domain (see Places above). A NULL or
// relative path gives false.
Boolean qkPathIsInUserDomain(const char *path);

// The mode of a settings file at the URL's path: kQKPrivateFileMode in the user's domain,
// kQKSharedItemMode elsewhere (also when the URL has no path).
mode_t qkSettingsFileMode(CFURLRef fileURL);

// The mode of a folder made for a settings file at the URL's path: kQKPrivateFolderMode in
// the user's domain, kQKSharedItemMode elsewhere.
mode_t qkSettingsFolderMode(CFURLRef folderURL);

// True when the folder named by folderURL exists or was created. Missing folders are created
// from the deepest existing ancestor downwards, one level a step; each new one gets exactly
// mode (whatever the umask, set through a descriptor of the new folder), or 0777 less the
// umask for kQKDefaultFolderMode. A folder that exists, the asked-for one or an ancestor, keeps
// its mode. A failed creation prints "ERROR: In <unit>, line <n>. Error create sub folder: Error
// code=<OSErr>" and gives false; folders made before it remain. A URL without a parent (the
// root) that does not exist gives false. REQUIRES: folderURL not NULL.
Boolean qkValidatePathWithMode(CFURLRef folderURL, int mode);

// qkValidatePathWithMode with the settings folder mode of the place (qkSettingsFolderMode):
// the registry's folder check. REQUIRES: folderURL not NULL.
Boolean validatePath(CFURLRef folderURL);

// Sets the settings file mode of the place (qkSettingsFileMode) on the regular file at the
// URL's path, through a descriptor of it (see Links and swaps). 0 on success; -1 and nothing
// changed when the URL has no path, the object is missing, a link, a folder or anything but a
// regular file, owned by another user, or has more than one link, or when the mode cannot be
// set (callers may ignore it).
int repairPermissions(CFURLRef url);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QKCORE_SRC_CF_HELPERS_QK_FOLDER_CHAIN_H_

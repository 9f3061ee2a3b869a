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
// Modes. In the user's domain, folders made for a settings file get 0700 and the file 0600. In
// a shared place (the local and system domains, /srv, /tmp, ...) folders made for it get 0755
// and the file 0644, or 0600 when it is encrypted: owned by their creator and writable by
// nobody else, as /etc and /var/lib are; a deployment that wants a group to share a folder
// makes it group-writable itself. A folder or file that already exists is never widened: these
// services change the mode only of folders they have just created, and a settings file's mode
// is only ever narrowed (to the bits the place allows that it already has).
//
// Links and swaps. The folders of a path are opened one at a time from "/" without following
// links (openat with O_NOFOLLOW). A link on the way is followed only when nobody but the caller
// and root can have put it there or swapped it: the link and the folder that holds it belong
// to the caller or root, and that folder is writable by nobody else (or is sticky). Any other
// link stops the walk (ELOOP), so a folder another user replaced with a link never leads a
// save or a new folder elsewhere. A mode is never changed by name after a check: the object is
// opened without following links (O_PATH | O_NOFOLLOW), checked on that descriptor (its type,
// its owner is this user, a file has one link), and the mode goes onto that descriptor.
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
  kQKSharedFolderMode = 0755,   // folders made for a settings file in a shared place
  kQKSharedFileMode = 0644,     // a plain settings file in a shared place
  kQKPrivateFolderMode = 0700,  // folders made for a settings file in the user's domain
  kQKPrivateFileMode = 0600,    // a settings file in the user's domain; an encrypted one anywhere
  kQKDefaultFolderMode = -1,    // qkValidatePathWithMode: 0777 less the umask, set by mkdir
  kQKNoFolderCreation = -2      // qkfolders::openFolderChain: open only, create nothing
};

// True when the absolute POSIX path lies in the user's domain (see Places above). A NULL or
// relative path gives false.
Boolean qkPathIsInUserDomain(const char *path);

// The mode of a new settings file at the URL's path: kQKPrivateFileMode in the user's domain
// or when encrypted, kQKSharedFileMode elsewhere (also when the URL has no path).
mode_t qkSettingsFileMode(CFURLRef fileURL, Boolean encrypted);

// The mode of a folder made for a settings file at the URL's path: kQKPrivateFolderMode in
// the user's domain, kQKSharedFolderMode elsewhere.
mode_t qkSettingsFolderMode(CFURLRef folderURL);

// True when the folder named by folderURL exists or was created. The path is walked as Links
// and swaps says; missing folders are created from the deepest existing ancestor downwards,
// one level a step, each new one with exactly mode (whatever the umask, set through a
// descriptor of the new folder), or 0777 less the umask for kQKDefaultFolderMode. A folder that
// exists, the asked-for one or an ancestor, keeps its mode. A failed creation, or a walk
// stopped by a link nobody but the caller and root could have made or by something that is no
// folder, prints "ERROR: In <unit>, line <n>. Error create sub folder: Error code=<OSErr>" and
// gives false; folders made before it remain. REQUIRES: folderURL not NULL.
Boolean qkValidatePathWithMode(CFURLRef folderURL, int mode);

// qkValidatePathWithMode with the settings folder mode of the place (qkSettingsFolderMode):
// the registry's folder check. REQUIRES: folderURL not NULL.
Boolean validatePath(CFURLRef folderURL);

// Narrows the mode of the regular file at the URL's path to the bits the place allows a plain
// settings file (qkSettingsFileMode) that it already has, through a descriptor of it (see Links
// and swaps); never widens it. 0 on success; -1 and nothing changed when the URL has no path,
// the object is missing, a link, a folder or anything but a regular file, owned by another
// user, or has more than one link, or when the mode cannot be set (callers may ignore it).
int repairPermissions(CFURLRef url);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
#include <string>

namespace qkfolders {

// Opens the folder at path (absolute, or relative to the working folder) as Links and swaps
// says, creating missing folders with createMode (as qkValidatePathWithMode's mode) unless it
// is kQKNoFolderCreation; *created (when not NULL) tells whether any was made. An O_PATH
// descriptor of the folder (the caller closes it), or -1 with errno: ELOOP for a link that is
// not followed, ENOTDIR for something on the path that is no folder, ENOENT for a missing one.
int openFolderChain(const std::string &path, int createMode, bool *created);

// "/proc/self/fd/<fd>": a path that names the object the descriptor holds, whatever its name
// means by now (for calls that take a path below a checked folder).
std::string descriptorPath(int fd);

}  // namespace qkfolders
#endif

#endif  // QKCORE_SRC_CF_HELPERS_QK_FOLDER_CHAIN_H_

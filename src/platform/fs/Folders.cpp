// Folders.cpp: the standard-folder table behind FSFindFolder (XDG base folders for the user
// domain, FHS folders under a qkcore name for the local and system domains, a private
// temporary-items folder) with per-process overrides. In a set-uid or set-gid process
// (AT_SECURE) the caller's environment is not trusted: no XDG variable and no HOME is read
// (secure_getenv gives nothing), and the user's folders come from the password database entry
// of the effective user, whose rights the process has. The override map is guarded by a mutex;
// everything else works on locals, so any thread may call in.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <qkcore/platform/Folders.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/base/qk_mutex.h"
#include "platform/fs/qk_files_internal.h"

namespace {

QKMutex gFoldersMutex;
// The folders set by QKPlatformSetFolder.
std::map<std::pair<SInt16, OSType>, std::string> &overrides() QK_REQUIRES(gFoldersMutex) {
  static std::map<std::pair<SInt16, OSType>, std::string> map;
  return map;
}

bool isAbsolute(const char *p) { return p != nullptr && p[0] == '/'; }

bool knownDomain(SInt16 domain) {
  return domain == kUserDomain || domain == kLocalDomain || domain == kSystemDomain;
}

bool isTemporaryType(OSType type) {
  return type == kTemporaryFolderType || type == kTemporaryItemsInUserDomainFolderType;
}

bool knownType(OSType type) {
  return isTemporaryType(type) || type == kPreferencesFolderType ||
         type == kApplicationSupportFolderType || type == kCachedDataFolderType ||
         type == kDomainLibraryFolderType || type == kKeychainFolderType ||
         type == kExtensionFolderType;
}

SInt16 normalDomain(SInt16 domain) {
  return domain == kOnAppropriateDisk ? static_cast<SInt16>(kUserDomain) : domain;
}

// The user's home folder: $HOME when absolute, else the password database's entry (of the
// effective user in a set-uid process, where HOME is not read).
bool homeFolder(std::string *home) {
  const char *h = secure_getenv("HOME");
  if (isAbsolute(h)) {
    *home = h;
    return true;
  }
  const bool secure = getauxval(AT_SECURE) != 0;
  struct passwd pw, *result = nullptr;
  char buf[4096];
  if (getpwuid_r(secure ? geteuid() : getuid(), &pw, buf, sizeof buf, &result) == 0 &&
      result != nullptr && isAbsolute(pw.pw_dir)) {
    *home = pw.pw_dir;
    return true;
  }
  return false;
}

// An XDG base folder: the variable when it is absolute, else home + fallback.
bool xdgFolder(const char *variable, const char *fallback, std::string *out) {
  const char *v = secure_getenv(variable);  // nothing in a set-uid process
  if (isAbsolute(v)) {
    *out = v;
    return true;
  }
  std::string home;
  if (!homeFolder(&home)) return false;
  *out = home + "/" + fallback;
  return true;
}

// $XDG_RUNTIME_DIR counts only when it is absolute, a real folder of ours, mode 0700.
std::string defaultTemporaryFolder() {
  const char *runtime = secure_getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (isAbsolute(runtime) && lstat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == geteuid() && (st.st_mode & 0777) == 0700) {
    return std::string(runtime) + "/qkcore";
  }
  return "/tmp/qkcore-" + std::to_string(geteuid());
}

// The default folder of a known (domain, type) pair.
OSErr defaultFolder(SInt16 domain, OSType type, std::string *path) {
  if (isTemporaryType(type)) {
    *path = defaultTemporaryFolder();
    return noErr;
  }
  if (domain == kUserDomain) {
    bool ok;
    switch (type) {
      case kPreferencesFolderType:
        ok = xdgFolder("XDG_CONFIG_HOME", ".config", path);
        break;
      case kCachedDataFolderType:
        ok = xdgFolder("XDG_CACHE_HOME", ".cache", path);
        break;
      case kKeychainFolderType:
        ok = xdgFolder("XDG_DATA_HOME", ".local/share", path);
        *path += "/qkcore/keychains";
        break;
      case kExtensionFolderType:
        ok = xdgFolder("XDG_DATA_HOME", ".local/share", path);
        *path += "/qkcore/extensions";
        break;
      default:
        ok = xdgFolder("XDG_DATA_HOME", ".local/share", path);
        break;
    }
    return ok ? noErr : fnfErr;
  }
  const bool local = domain == kLocalDomain;
  switch (type) {
    case kPreferencesFolderType:
      *path = local ? "/etc/qkcore" : "/usr/share/qkcore";
      break;
    case kCachedDataFolderType:
      *path = "/var/cache/qkcore";
      break;
    case kKeychainFolderType:
      *path = local ? "/var/lib/qkcore/keychains" : "/usr/share/qkcore/keychains";
      break;
    case kExtensionFolderType:
      *path = local ? "/var/lib/qkcore/extensions" : "/usr/lib/qkcore/extensions";
      break;
    default:
      *path = local ? "/var/lib/qkcore" : "/usr/share/qkcore";
      break;
  }
  return noErr;
}

// Creates path and its missing parents with mode 0700.
OSErr makeFolders(const std::string &path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return QKPlatformOSErrFromErrno(errno);
  }
  return noErr;
}

// A temporary-items folder must be a real folder of ours that nobody else may enter.
bool privateFolder(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

// A standard folder, and every folder on the way to it, must be owned by this user or root,
// and others may not write the folder itself; a folder on the way may let others write only
// with the sticky bit (as /tmp does), so that they cannot move ours away. Otherwise another
// user could make the folder their own (or swap it) and put files there that this user's
// programs then trust: a keychain whose password everyone derives, settings, extensions.
bool trustedStandardFolder(const std::string &path) {
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) return false;
  const uid_t me = geteuid();
  std::string prefix(real);
  for (bool folder = true;; folder = false) {
    struct stat st;
    if (lstat(prefix.empty() ? "/" : prefix.c_str(), &st) != 0) return false;
    if (st.st_uid != me && st.st_uid != 0) return false;
    if ((st.st_mode & S_IWOTH) != 0 && (folder || (st.st_mode & S_ISVTX) == 0)) return false;
    if (prefix.empty()) return true;
    prefix.erase(prefix.rfind('/'));
  }
}

// A private folder made beside a temporary-items folder whose name something else holds, and
// the process that made it.
struct StandIn {
  std::string folder;
  pid_t maker;
};

// The private folders this process made beside temporary-items folders whose name something
// else holds (another user's folder, a link, a file): one per name, kept for the process's
// life, so that a name planted in /tmp before the user's first stream cannot block the user.
// A child made by fork inherits them and uses them too.
std::map<std::string, StandIn> &standIns() QK_REQUIRES(gFoldersMutex) {
  static std::map<std::string, StandIn> map;
  return map;
}

// Removes the stand-ins at exit as far as they are empty: the empty folders in them (the
// streams' socket folder; its files go at each close), then the stand-in. rmdir never removes
// what still holds something. Only the process that made a stand-in removes it: a forked child
// that exits leaves its parent's in place.
void removeStandIns() {
  QKMutexLock lock(gFoldersMutex);
  for (const auto &entry : standIns()) {
    if (entry.second.maker != getpid()) continue;
    const std::string &folder = entry.second.folder;
    if (DIR *d = opendir(folder.c_str())) {
      while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
          rmdir((folder + "/" + e->d_name).c_str());
      }
      closedir(d);
    }
    rmdir(folder.c_str());
  }
}

// The stand-in of the temporary-items folder path: the one this process has when it is still
// private, else (with create) a fresh one made with mkdtemp beside it, "<path>.XXXXXX", mode
// 0700. afpAccessDenied without create and no stand-in yet.
OSErr standInFor(std::string *path, bool create) {
  QKMutexLock lock(gFoldersMutex);
  auto it = standIns().find(*path);
  if (it != standIns().end() && privateFolder(it->second.folder)) {
    *path = it->second.folder;
    return noErr;
  }
  if (!create) return afpAccessDenied;
  std::string made = *path + ".XXXXXX";
  if (mkdtemp(&made[0]) == nullptr) return QKPlatformOSErrFromErrno(errno);
  static const bool registered = atexit(removeStandIns) == 0;
  (void)registered;
  standIns()[*path] = StandIn{made, getpid()};
  *path = made;
  return noErr;
}

// The stand-in this process has for the temporary-items folder path while it stays private:
// it is kept even when the name becomes free again, so the process keeps one folder.
bool haveStandIn(std::string *path) {
  QKMutexLock lock(gFoldersMutex);
  auto it = standIns().find(*path);
  if (it == standIns().end() || !privateFolder(it->second.folder)) return false;
  *path = it->second.folder;
  return true;
}

}  // namespace

extern "C" {

OSErr FSFindFolder(SInt16 vRefNum, OSType folderType, Boolean createFolder, FSRef *foundRef) {
  if (foundRef == nullptr) return paramErr;
  SInt16 domain = normalDomain(vRefNum);
  if (!knownDomain(domain)) return nsvErr;
  if (!knownType(folderType)) return fnfErr;

  std::string path;
  {
    QKMutexLock lock(gFoldersMutex);
    auto it = overrides().find({domain, folderType});
    if (it != overrides().end()) path = it->second;
  }
  if (path.empty()) {
    OSErr err = defaultFolder(domain, folderType, &path);
    if (err != noErr) return err;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();

  struct stat st;
  const bool standIn = isTemporaryType(folderType) && haveStandIn(&path);
  if (!standIn && lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return QKPlatformOSErrFromErrno(errno);
    if (!createFolder) return fnfErr;
    OSErr err = makeFolders(path);
    if (err != noErr) return err;
  }
  if (!standIn && isTemporaryType(folderType) && !privateFolder(path)) {
    OSErr err = standInFor(&path, createFolder);
    if (err != noErr) return err;
  }
  if (stat(path.c_str(), &st) != 0) return QKPlatformOSErrFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return dirNFErr;
  if (!trustedStandardFolder(path)) return afpAccessDenied;
  FSRef ref;
  OSErr err = qkplatform::makeRefFromPath(path.c_str(), &ref);
  if (err != noErr) return err;
  *foundRef = ref;
  return noErr;
}

OSErr QKPlatformSetFolder(SInt16 domain, OSType type, const char *posixPath) {
  domain = normalDomain(domain);
  if (!knownDomain(domain)) return nsvErr;
  if (!knownType(type)) return fnfErr;
  if (posixPath != nullptr && !isAbsolute(posixPath)) return paramErr;
  QKMutexLock lock(gFoldersMutex);
  if (posixPath == nullptr)
    overrides().erase({domain, type});
  else
    overrides()[{domain, type}] = posixPath;
  return noErr;
}

void QKPlatformResetFolders(void) {
  QKMutexLock lock(gFoldersMutex);
  overrides().clear();
}

}  // extern "C"

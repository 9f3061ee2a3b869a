// qk_folder_chain.cpp: the folder chain check, the modes by place and the mode change through
// a descriptor. No state: every call works on locals and the file system.
#include "cf_helpers/qk_folder_chain.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <qkcore/platform/Files.h>
#include <qkcore/platform/Folders.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cf_helpers/qk_report.h"

namespace {

// The POSIX path of a URL, or "" when it has none.
std::string pathOf(CFURLRef url) {
  UInt8 path[kQKPlatformFSRefMaxPath];
  if (url == NULL || !CFURLGetFileSystemRepresentation(url, TRUE, path, sizeof path)) return "";
  return reinterpret_cast<const char *>(path);
}

// An absolute path with "//", "." and ".." resolved by name; "" for a relative path.
std::string normalised(const std::string &path) {
  if (path.empty() || path[0] != '/') return "";
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string &p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// The normalised path with its longest existing leading part resolved through links
// (realpath), the rest appended; the normalised path when nothing resolves.
std::string resolved(const std::string &path) {
  std::string head = path, tail;
  while (true) {
    char buffer[PATH_MAX];
    if (realpath(head.c_str(), buffer) != NULL) return normalised(buffer + tail);
    size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return path;
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

bool atOrBelow(const std::string &path, const std::string &root) {
  if (root.empty() || root == "/" || path.size() < root.size()) return false;
  return path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

void addRoot(std::vector<std::string> *roots, const char *path) {
  if (path == NULL || path[0] != '/') return;
  std::string n = normalised(path);
  if (n == "/") return;  // a home of "/" (daemons) would make every place private
  roots->push_back(n);
  roots->push_back(resolved(n));
}

// The folders whose contents belong to the user's domain.
std::vector<std::string> userRoots() {
  std::vector<std::string> roots;
  addRoot(&roots, getenv("HOME"));
  struct passwd pw, *found = NULL;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != NULL)
    addRoot(&roots, pw.pw_dir);
  for (const char *variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
    addRoot(&roots, getenv(variable));
  static const OSType kTypes[] = {kPreferencesFolderType, kApplicationSupportFolderType,
                                  kCachedDataFolderType,  kDomainLibraryFolderType,
                                  kKeychainFolderType,    kTemporaryItemsInUserDomainFolderType};
  for (OSType type : kTypes) {
    FSRef ref;
    UInt8 path[kQKPlatformFSRefMaxPath];
    if (FSFindFolder(kUserDomain, type, kDontCreateFolder, &ref) == noErr &&
        FSRefMakePath(&ref, path, sizeof path) == noErr)
      addRoot(&roots, reinterpret_cast<const char *>(path));
  }
  return roots;
}

// Sets mode on the object at path through a descriptor of it: opened without following a
// link, checked on the descriptor (a folder, or a regular file with one link; owned by this
// user), changed through /proc/self/fd (the object the descriptor holds, whatever the name
// means by then). Without /proc a second descriptor is opened and used only when it is the
// same object. 0, or -1 with errno.
int setModeThroughDescriptor(const std::string &path, mode_t mode, bool folder) {
  int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return -1;
  struct stat st;
  int rc = -1;
  if (fstat(fd, &st) != 0) {
    // errno from fstat
  } else if (st.st_uid != geteuid() ||
             (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
    errno = EPERM;
  } else {
    char proc[40];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    rc = chmod(proc, mode);
    if (rc != 0 && errno == ENOENT) {
      int again =
          folder ? openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                 : open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      struct stat st2;
      if (again >= 0 && fstat(again, &st2) == 0 && st2.st_dev == st.st_dev &&
          st2.st_ino == st.st_ino) {
        rc = fchmod(again, mode);
      } else {
        rc = -1;
        errno = EPERM;
      }
      if (again >= 0) close(again);
    }
  }
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

// Creates the missing folder at URL folder inside its existing parent (one level) with mode
// (kQKDefaultFolderMode: 0777 less the umask); prints the sub-folder error line and returns
// false when that fails. A folder whose mode cannot be set is removed again.
Boolean createOneFolder(CFURLRef folder, int mode) {
  std::string path = pathOf(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  OSErr err = paramErr;
  if (!path.empty()) {
    const mode_t initial = mode == kQKDefaultFolderMode ? 0777 : (mode_t)mode & 0777;
    if (mkdir(path.c_str(), initial) != 0) {
      err = QKPlatformOSErrFromErrno(errno);
    } else if (mode != kQKDefaultFolderMode &&
               setModeThroughDescriptor(path, (mode_t)mode, true) != 0) {
      err = QKPlatformOSErrFromErrno(errno);
      rmdir(path.c_str());
    } else {
      err = noErr;
    }
  }
  if (err != noErr) {
    QK_SUBFOLDER_ERROR(err);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

extern "C" {

Boolean qkPathIsInUserDomain(const char *path) {
  if (path == NULL || path[0] != '/') return FALSE;
  const std::string byName = normalised(path), byLinks = resolved(byName);
  for (const std::string &root : userRoots()) {
    if (atOrBelow(byName, root) || atOrBelow(byLinks, root)) return TRUE;
  }
  return FALSE;
}

mode_t qkSettingsFileMode(CFURLRef fileURL) {
  return qkPathIsInUserDomain(pathOf(fileURL).c_str()) ? kQKPrivateFileMode : kQKSharedItemMode;
}

mode_t qkSettingsFolderMode(CFURLRef folderURL) {
  return qkPathIsInUserDomain(pathOf(folderURL).c_str()) ? kQKPrivateFolderMode : kQKSharedItemMode;
}

// The climb to the deepest existing ancestor is a loop (not a recursion), so a path of
// thousands of missing levels cannot exhaust the stack.
Boolean qkValidatePathWithMode(CFURLRef folder, int mode) {
  std::unique_ptr<FSRef> ref(new FSRef);  // a file reference is large: keep it off the stack
  if (CFURLGetFSRef(folder, ref.get())) return TRUE;  // it exists: its mode stays
  // missing[0] is the folder, missing.back() the highest missing ancestor (each retained).
  std::vector<CFURLRef> missing(1, static_cast<CFURLRef>(CFRetain(folder)));
  Boolean ok = FALSE;
  for (;;) {
    CFURLRef parent = CFURLCreateCopyDeletingLastPathComponent(kCFAllocatorDefault, missing.back());
    if (parent == NULL) break;  // no existing ancestor: fail
    if (CFURLGetFSRef(parent, ref.get())) {
      CFRelease(parent);
      ok = TRUE;
      break;
    }
    missing.push_back(parent);
  }
  // From the top down, one level a step; the folders made before a failure remain.
  for (size_t i = missing.size(); ok && i-- > 0;) ok = createOneFolder(missing[i], mode);
  for (CFURLRef url : missing) CFRelease(url);
  return ok;
}

Boolean validatePath(CFURLRef folderURL) {
  return qkValidatePathWithMode(folderURL, (int)qkSettingsFolderMode(folderURL));
}

int repairPermissions(CFURLRef url) {
  std::string path = pathOf(url);
  if (path.empty()) return -1;
  return setModeThroughDescriptor(path, qkSettingsFileMode(url), false) == 0 ? 0 : -1;
}

}  // extern "C"

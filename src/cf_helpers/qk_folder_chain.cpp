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

#include <deque>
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
  // secure_getenv: a set-uid process trusts none of its caller's variables (the folders of the
  // user's domain then come from the password database, as FSFindFolder's do).
  addRoot(&roots, secure_getenv("HOME"));
  struct passwd pw, *found = NULL;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != NULL)
    addRoot(&roots, pw.pw_dir);
  for (const char *variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
    addRoot(&roots, secure_getenv(variable));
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

// Sets mode on the object fd holds (an O_PATH descriptor): through /proc/self/fd, the object
// itself whatever its name means by then. Without /proc a descriptor is opened by name and used
// only when it is the same object. 0, or -1 with errno.
int setModeOfDescriptor(int fd, const struct stat &st, const std::string &path, mode_t mode) {
  char proc[40];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  int rc = chmod(proc, mode);
  if (rc == 0 || errno != ENOENT) return rc;
  const bool folder = S_ISDIR(st.st_mode);
  int again = folder
                  ? openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                  : open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st2;
  if (again >= 0 && fstat(again, &st2) == 0 && st2.st_dev == st.st_dev && st2.st_ino == st.st_ino) {
    rc = fchmod(again, mode);
  } else {
    rc = -1;
    errno = EPERM;
  }
  if (again >= 0) close(again);
  return rc;
}

// Sets mode on the object at path through a descriptor of it: opened without following a
// link, checked on the descriptor (a folder, or a regular file with one link; owned by this
// user), changed through that descriptor. 0, or -1 with errno.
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
    rc = setModeOfDescriptor(fd, st, path, mode);
  }
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

bool trustedOwner(uid_t uid) { return uid == geteuid() || uid == 0; }

// True when a link named in the folder could only have been put there, or swapped, by this
// user or root: the link and the folder are theirs, and the folder is not writable by anyone
// else (or is sticky, so that nobody else can replace a name of theirs in it).
bool trustedLink(int folderFd, const struct stat &link) {
  struct stat folder;
  if (fstat(folderFd, &folder) != 0) return false;
  return trustedOwner(link.st_uid) && trustedOwner(folder.st_uid) &&
         ((folder.st_mode & 022) == 0 || (folder.st_mode & S_ISVTX) != 0);
}

// The components of a path ("" parts and "." dropped).
void pushComponents(const std::string &path, std::deque<std::string> *front) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  for (size_t k = parts.size(); k-- > 0;) front->push_front(parts[k]);
}

// The links a walk follows at most (as the kernel's own limit).
const int kMaxLinkHops = 40;

// Makes the folder name inside the folder at, with exactly mode (kQKDefaultFolderMode: 0777 less
// the umask), and opens it without following links. The new folder's O_PATH descriptor, or
// -1 with errno; a folder whose mode cannot be set is removed again. EEXIST (another process
// made it first) opens the one that is there.
int makeFolderAt(int at, const std::string &name, const std::string &shownPath, int mode) {
  const mode_t initial = mode == kQKDefaultFolderMode ? 0777 : (mode_t)mode & 0777;
  if (mkdirat(at, name.c_str(), initial) != 0)
    return errno == EEXIST ? openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
  int fd = openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (mode != kQKDefaultFolderMode &&
      (fstat(fd, &st) != 0 || setModeOfDescriptor(fd, st, shownPath, (mode_t)mode) != 0)) {
    int saved = errno;
    close(fd);
    unlinkat(at, name.c_str(), AT_REMOVEDIR);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

namespace qkfolders {

int openFolderChain(const std::string &path, int createMode, bool *created) {
  if (created) *created = false;
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  int cur = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return -1;
  std::deque<std::string> rest;
  pushComponents(path, &rest);
  std::string walked = path[0] == '/' ? "" : ".";  // for the rare fallback without /proc
  int hops = 0;
  while (!rest.empty()) {
    const std::string name = rest.front();
    rest.pop_front();
    int next = openat(cur, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && createMode != kQKNoFolderCreation) {
      next = makeFolderAt(cur, name, walked + "/" + name, createMode);
      if (next >= 0 && created) *created = true;
    }
    struct stat st;
    if (next < 0 || fstat(next, &st) != 0) {
      int saved = errno;
      if (next >= 0) close(next);
      close(cur);
      errno = saved;
      return -1;
    }
    if (S_ISDIR(st.st_mode)) {
      close(cur);
      cur = next;
      walked += "/" + name;
      continue;
    }
    int err = ENOTDIR;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = -1;
      err = ELOOP;
      if (trustedLink(cur, st) && ++hops <= kMaxLinkHops)
        n = readlinkat(next, "", target, sizeof target - 1);
      if (n > 0) {
        target[n] = '\0';
        pushComponents(target, &rest);
        if (target[0] == '/') {
          close(cur);
          cur = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
          walked = "";
        }
        err = cur < 0 ? errno : 0;
      }
    }
    close(next);
    if (err != 0) {
      if (cur >= 0) close(cur);
      errno = err;
      return -1;
    }
  }
  return cur;
}

std::string descriptorPath(int fd) {
  char proc[40];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return proc;
}

}  // namespace qkfolders

extern "C" {

Boolean qkPathIsInUserDomain(const char *path) {
  if (path == NULL || path[0] != '/') return FALSE;
  const std::string byName = normalised(path), byLinks = resolved(byName);
  for (const std::string &root : userRoots()) {
    if (atOrBelow(byName, root) || atOrBelow(byLinks, root)) return TRUE;
  }
  return FALSE;
}

mode_t qkSettingsFileMode(CFURLRef fileURL, Boolean encrypted) {
  if (qkPathIsInUserDomain(pathOf(fileURL).c_str())) return kQKPrivateFileMode;
  return encrypted ? kQKPrivateFileMode : kQKSharedFileMode;
}

mode_t qkSettingsFolderMode(CFURLRef folderURL) {
  return qkPathIsInUserDomain(pathOf(folderURL).c_str()) ? kQKPrivateFolderMode
                                                         : kQKSharedFolderMode;
}

Boolean qkValidatePathWithMode(CFURLRef folder, int mode) {
  std::string path = pathOf(folder);
  // The walk opens one level at a time (a loop, no recursion), so a chain of thousands of
  // missing levels needs no stack.
  int fd = path.empty() ? -1 : qkfolders::openFolderChain(path, mode, nullptr);
  if (fd < 0) {
    QK_SUBFOLDER_ERROR(path.empty() ? (OSErr)paramErr : QKPlatformOSErrFromErrno(errno));
    return FALSE;
  }
  close(fd);
  return TRUE;
}

Boolean validatePath(CFURLRef folderURL) {
  return qkValidatePathWithMode(folderURL, (int)qkSettingsFolderMode(folderURL));
}

int repairPermissions(CFURLRef url) {
  std::string path = pathOf(url);
  if (path.empty()) return -1;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  // Only ever narrowed: the bits the place allows that the file already has.
  const mode_t mode = (st.st_mode & 07777) & qkSettingsFileMode(url, FALSE);
  return setModeThroughDescriptor(path, mode, false) == 0 ? 0 : -1;
}

}  // extern "C"

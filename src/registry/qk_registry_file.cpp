// qk_registry_file.cpp: the registry's atomic file replacement and the move aside of a
// damaged file.
#include "registry/qk_registry_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace {

int sysOpen(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t sysWrite(int fd, const void *buffer, size_t count) { return ::write(fd, buffer, count); }
int sysFsync(int fd) { return ::fsync(fd); }
int sysFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int sysClose(int fd) { return ::close(fd); }
int sysRename(const char *from, const char *to) { return ::rename(from, to); }
int sysUnlink(const char *path) { return ::unlink(path); }

// The folder part of path ("." for a bare name) and the name part.
void splitPath(const std::string &path, std::string *folder, std::string *name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *folder = ".";
    *name = path;
  } else {
    *folder = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

// Sixteen hex digits from the kernel's random source (the clock and the pid when it fails).
std::string randomSuffix() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != (ssize_t)sizeof bytes) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long long v = (unsigned long long)ts.tv_nsec ^ ((unsigned long long)getpid() << 32) ^
                           (unsigned long long)ts.tv_sec;
    memcpy(bytes, &v, sizeof bytes);
  }
  char text[17];
  for (int i = 0; i < 8; i++) snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

// The start of the temporary names of the registry file called name: ".<name>.tmp-".
std::string temporaryPrefix(const std::string &name) { return "." + name + ".tmp-"; }

int writeAll(const QKRegistryFileSyscalls &sys, int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    ssize_t w = sys.write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;  // a write that takes nothing would loop forever
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

}  // namespace

const QKRegistryFileSyscalls kQKRegistryFileSyscallsDefault = {
    sysOpen, sysWrite, sysFsync, sysFchmod, sysClose, sysRename, sysUnlink};
QKRegistryFileSyscalls qkRegistryFileSyscalls = kQKRegistryFileSyscallsDefault;

int qkRegistryWriteFileAtomically(const char *path, const void *bytes, size_t length, mode_t mode,
                                  QKRegistryWriteStage *stage, struct stat *written) {
  const QKRegistryFileSyscalls sys = qkRegistryFileSyscalls;
  if (stage) *stage = kQKRegistryWriteCreate;
  std::string folder, name;
  splitPath(path, &folder, &name);
  if (name.empty()) return EISDIR;
  qkRegistryRemoveStaleTemporaries(path);

  // A hidden name beside the target: the same file system, so the rename is atomic. The pid
  // in it lets a later save tell a file whose writer was killed from one being written.
  std::string temp;
  int fd = -1;
  const std::string pid = std::to_string((long)getpid());
  for (int attempt = 0; attempt < 16 && fd < 0; attempt++) {
    temp = folder + "/" + temporaryPrefix(name) + pid + "-" + randomSuffix();
    fd = sys.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;

  if (stage) *stage = kQKRegistryWriteData;
  int err = writeAll(sys, fd, (const unsigned char *)bytes, length);
  if (!err && sys.fsync(fd) != 0) err = errno;
  // The mode is set on the descriptor, so it lands on our file whatever happens to the name.
  if (!err && sys.fchmod(fd, mode) != 0) err = errno;
  if (!err && written != nullptr && fstat(fd, written) != 0) err = errno;
  if (sys.close(fd) != 0 && !err) err = errno;
  if (!err && sys.rename(temp.c_str(), path) != 0) err = errno;
  if (err) {
    sys.unlink(temp.c_str());
    return err;
  }
  // The new file has the target's name: the save has happened. Flush the folder so the new
  // name survives a crash too; a failure here is the caller's to report, not to undo.
  if (stage) *stage = kQKRegistryWriteRenamed;
  int dirFd = sys.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dirFd < 0) return errno;
  if (sys.fsync(dirFd) != 0) err = errno;
  sys.close(dirFd);
  return err;
}

int qkRegistryRemoveStaleTemporaries(const char *path) {
  std::string folder, name;
  splitPath(path, &folder, &name);
  if (name.empty()) return 0;
  const std::string prefix = temporaryPrefix(name);
  DIR *dir = opendir(folder.c_str());
  if (!dir) return 0;
  std::vector<std::string> stale;
  while (struct dirent *e = readdir(dir)) {
    const char *entry = e->d_name;
    if (strncmp(entry, prefix.c_str(), prefix.size()) != 0) continue;
    const char *digits = entry + prefix.size();
    char *end = nullptr;
    errno = 0;
    long pid = strtol(digits, &end, 10);
    // Only names this writer makes: digits, a dash, the random part.
    if (errno != 0 || end == digits || *end != '-' || end[1] == '\0' || pid <= 0) continue;
    if ((pid_t)pid == getpid()) continue;  // another handle of this process may be writing
    if (kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to ask
    stale.push_back(folder + "/" + entry);
  }
  closedir(dir);
  int removed = 0;
  for (const std::string &p : stale)
    if (qkRegistryFileSyscalls.unlink(p.c_str()) == 0) removed++;
  return removed;
}

int qkRegistryOpenFile(const char *path, bool followLinks, int *fd, struct stat *identity) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer for ever. It changes nothing
  // for the regular file that is then read.
  *fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW));
  if (*fd < 0) return errno;
  int err = 0;
  if (fstat(*fd, identity) != 0) {
    err = errno;
  } else if (S_ISDIR(identity->st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(identity->st_mode)) {
    err = EINVAL;
  }
  if (err != 0) {
    ::close(*fd);
    *fd = -1;
  }
  return err;
}

int qkRegistryReadFile(const char *path, size_t limit, bool followLinks, std::string *bytes,
                       struct stat *identity) {
  int fd = -1;
  int err = qkRegistryOpenFile(path, followLinks, &fd, identity);
  if (err != 0) return err;
  {
    bytes->clear();
    if (S_ISREG(identity->st_mode) && identity->st_size > 0)
      bytes->reserve((size_t)identity->st_size < limit ? (size_t)identity->st_size + 1 : limit + 1);
    char buffer[64 * 1024];
    while (bytes->size() <= limit) {
      size_t want = sizeof buffer;
      if (limit + 1 - bytes->size() < want) want = limit + 1 - bytes->size();
      ssize_t n = ::read(fd, buffer, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) break;
      bytes->append(buffer, (size_t)n);
    }
  }
  ::close(fd);
  return err;
}

namespace {

bool sameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What a name stands for when it was read: the object itself, or for a symbolic link the file
// it leads to.
int identityAt(const char *path, struct stat *st) {
  if (lstat(path, st) != 0) return -1;
  return S_ISLNK(st->st_mode) ? stat(path, st) : 0;
}

}  // namespace

QKRegistryAsideResult qkRegistryMoveAsideIfSame(const char *path, const struct stat &identity,
                                                std::string *newPath, int *err) {
  struct stat now;
  if (identityAt(path, &now) != 0 || !sameFile(now, identity)) return kQKRegistryAsideGone;
  std::string aside;
  int rc = qkRegistryMoveAside(path, &aside);
  if (rc == ENOENT) return kQKRegistryAsideGone;  // another process moved it first
  if (rc != 0) {
    if (err) *err = rc;
    return kQKRegistryAsideFailed;
  }
  if (identityAt(aside.c_str(), &now) == 0 && sameFile(now, identity)) {
    if (newPath) *newPath = aside;
    return kQKRegistryAsideMoved;
  }
  // A save replaced the file between the check and the rename: what went aside is that newer
  // file. Put it back unless yet another save has taken the name since, in which case it is
  // the older of two good files and goes, as if that save had overwritten it.
  if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) != 0)
    unlink(aside.c_str());
  return kQKRegistryAsideGone;
}

int qkRegistryMoveAside(const char *path, std::string *newPath) {
  std::string base = std::string(path) + ".corrupt";
  std::string candidate = base;
  for (int attempt = 1; attempt <= 100; attempt++) {
    // RENAME_NOREPLACE: an earlier damaged file under the same name is never overwritten.
    int rc = renameat2(AT_FDCWD, path, AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the flag: a hard link refuses a taken name just the same.
      rc = link(path, candidate.c_str());
      if (rc == 0 && unlink(path) != 0) {
        int err = errno;
        unlink(candidate.c_str());
        return err;
      }
    }
    if (rc == 0) {
      if (newPath) *newPath = candidate;
      return 0;
    }
    if (errno != EEXIST) return errno;
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    candidate = base + "-" + stamp;
    if (attempt > 1) candidate += "-" + std::to_string(attempt);
  }
  return EEXIST;
}

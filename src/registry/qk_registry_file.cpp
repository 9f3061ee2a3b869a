// qk_registry_file.cpp: the registry's atomic file replacement and the move aside of a
// damaged file.
#include "registry/qk_registry_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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
                                  QKRegistryWriteStage *stage) {
  const QKRegistryFileSyscalls sys = qkRegistryFileSyscalls;
  if (stage) *stage = kQKRegistryWriteCreate;
  std::string folder, name;
  splitPath(path, &folder, &name);
  if (name.empty()) return EISDIR;

  // A hidden name beside the target: the same file system, so the rename is atomic.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; attempt++) {
    temp = folder + "/." + name + ".tmp-" + randomSuffix();
    fd = sys.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;

  if (stage) *stage = kQKRegistryWriteData;
  int err = writeAll(sys, fd, (const unsigned char *)bytes, length);
  if (!err && sys.fsync(fd) != 0) err = errno;
  // The mode is set on the descriptor, so it lands on our file whatever happens to the name.
  if (!err && sys.fchmod(fd, mode) != 0) err = errno;
  if (sys.close(fd) != 0 && !err) err = errno;
  if (!err && sys.rename(temp.c_str(), path) != 0) err = errno;
  if (err) {
    sys.unlink(temp.c_str());
    return err;
  }
  // Flush the folder so the new name survives a crash too.
  int dirFd = sys.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dirFd < 0) return errno;
  if (sys.fsync(dirFd) != 0) err = errno;
  sys.close(dirFd);
  return err;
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

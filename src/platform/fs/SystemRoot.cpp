// SystemRoot.cpp: the settable system root of the platform layer, and the reader of the
// system's files below it (qk_system_file.h).
//
// Every root ever set is kept in a list that only grows, so the pointer that
// QKPlatformGetSystemRoot hands out never dangles: the current root is an atomic pointer into
// that list. Setting takes a mutex (it is rare); reading takes none.
#include "qkcore/platform/SystemRoot.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <forward_list>
#include <mutex>
#include <string>

#include "platform/base/qk_mutex.h"
#include "platform/fs/qk_system_file.h"

namespace {

// Serialises setters only. The getter never takes it, so a setter must have finished a string in
// the list before gRoot points at it.
QKMutex gRootsMutex;
std::forward_list<std::string> gRoots
    QK_GUARDED_BY(gRootsMutex);  // every root so far; never shrinks
std::atomic<const char *> gRoot{"/"};

}  // namespace

void QKPlatformSetSystemRoot(const char *root) {
  // A null root is treated as an empty one, and both select "/" below.
  std::string value = root ? root : "";
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  // Trailing slashes are gone by now, so "///" arrives here as "/". The literal lives as long as
  // the program, so this path needs neither list nor lock.
  if (value.empty() || value == "/") {
    gRoot.store("/", std::memory_order_release);
    return;
  }
  QKMutexLock lock(gRootsMutex);
  // Setting a root again reuses its entry, so the list grows only with distinct roots, not with
  // each call.
  for (const std::string &known : gRoots) {
    if (known == value) {
      gRoot.store(known.c_str(), std::memory_order_release);
      return;
    }
  }
  // A forward_list never moves its elements, so c_str() pointers handed out earlier stay valid
  // after this insertion, even for short strings stored inside the string object.
  gRoots.push_front(value);
  gRoot.store(gRoots.front().c_str(), std::memory_order_release);
}

const char *QKPlatformGetSystemRoot(void) { return gRoot.load(std::memory_order_acquire); }

// Works like snprintf: returns the full length without the terminator and writes what fits, so a
// result of size or more means truncation. A null buf or zero size only measures. With root "/r",
// path "/proc" and size 5 it writes "/r/p" and returns 7.
long QKPlatformCopySystemPath(const char *path, char *buf, size_t size) {
  if (!path || path[0] != '/') {
    if (buf && size > 0) buf[0] = '\0';
    return -1;
  }
  const char *root = QKPlatformGetSystemRoot();
  // The root "/" counts as empty, otherwise "/proc" would become "//proc".
  size_t rootLen = strcmp(root, "/") == 0 ? 0 : strlen(root);
  size_t pathLen = strlen(path);
  size_t total = rootLen + pathLen;
  if (buf && size > 0) {
    size_t n = rootLen < size - 1 ? rootLen : size - 1;
    memcpy(buf, root, n);
    size_t m = pathLen < size - 1 - n ? pathLen : size - 1 - n;
    memcpy(buf + n, path, m);
    buf[n + m] = '\0';
  }
  return (long)total;
}

std::string QKPlatformSystemPath(const char *path) {
  if (!path || path[0] != '/') return std::string();
  const char *root = QKPlatformGetSystemRoot();
  if (strcmp(root, "/") == 0) return std::string(path);
  return std::string(root) + path;
}

// ---- Reading the system's files ----

namespace qkplatform {

int openRegularFile(const std::string &path, bool writing) {
  int flags = (writing ? O_WRONLY | O_TRUNC : O_RDONLY) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = open(path.c_str(), flags);
  if (fd < 0) return -1;
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else {
    // O_NONBLOCK was needed only for the open. It is cleared so that callers get ordinary blocking
    // reads and writes.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) {
    close(fd);
    // close may change errno, so the first failure is put back for the caller.
    errno = err;
    return -1;
  }
  return fd;
}

int readRegularFile(const std::string &path, size_t maxBytes, std::string &out) {
  out.clear();
  int fd = openRegularFile(path);
  if (fd < 0) return errno;
  char buf[16384];
  int err = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    // out.size() never exceeds maxBytes, so the subtraction cannot wrap. Exactly maxBytes bytes
    // are accepted, one more gives EFBIG.
    if ((size_t)n > maxBytes - out.size()) {
      err = EFBIG;
      break;
    }
    out.append(buf, (size_t)n);
  }
  close(fd);
  return err;
}

int readSystemFile(const std::string &systemPath, std::string &out, size_t maxBytes) {
  return readRegularFile(QKPlatformSystemPath(systemPath.c_str()), maxBytes, out);
}

int writeRegularFile(const std::string &path, const std::string &text) {
  int fd = openRegularFile(path, true);
  if (fd < 0) return errno;
  size_t done = 0;
  // write may take only part of the text, so the loop resumes at done.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return e;
    }
    done += (size_t)n;
  }
  return close(fd) != 0 ? errno : 0;
}

}  // namespace qkplatform

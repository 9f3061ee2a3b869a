// SystemRoot.cpp: the settable system root of the platform layer.
//
// Every root ever set is kept in a list that only grows, so the pointer that
// QKPlatformGetSystemRoot hands out never dangles: the current root is an atomic pointer into
// that list. Setting takes a mutex (it is rare); reading takes none.
#include "qkcore/platform/SystemRoot.h"

#include <string.h>

#include <atomic>
#include <forward_list>
#include <mutex>
#include <string>

#include "platform/base/qk_mutex.h"

namespace {

QKMutex gRootsMutex;
std::forward_list<std::string> gRoots
    QK_GUARDED_BY(gRootsMutex);  // every root so far; never shrinks
std::atomic<const char *> gRoot{"/"};

}  // namespace

void QKPlatformSetSystemRoot(const char *root) {
  std::string value = root ? root : "";
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  if (value.empty() || value == "/") {
    gRoot.store("/", std::memory_order_release);
    return;
  }
  QKMutexLock lock(gRootsMutex);
  for (const std::string &known : gRoots) {
    if (known == value) {
      gRoot.store(known.c_str(), std::memory_order_release);
      return;
    }
  }
  gRoots.push_front(value);
  gRoot.store(gRoots.front().c_str(), std::memory_order_release);
}

const char *QKPlatformGetSystemRoot(void) { return gRoot.load(std::memory_order_acquire); }

long QKPlatformCopySystemPath(const char *path, char *buf, size_t size) {
  if (!path || path[0] != '/') {
    if (buf && size > 0) buf[0] = '\0';
    return -1;
  }
  const char *root = QKPlatformGetSystemRoot();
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

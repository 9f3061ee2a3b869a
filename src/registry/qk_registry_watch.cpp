// qk_registry_watch.cpp: change watches of a registry's file across handles and processes.
//
// Every handle with watches has one group: an inotify descriptor on the file's folder (atomic
// saves rename a new file over the name, so the name is watched, not the file), its source on
// the run loop of the thread that added the first watch, the identity (device, inode) of the
// file the handle last read or wrote, and the watches. When the descriptor is readable, every
// queued event is read at once and, when one names the registry's file, the file is read again
// once: a burst of saves costs one reload. The file the handle itself last read or wrote (its
// own save, a touch of it) is told by its device, inode, change time and size, and changes
// nothing.
//
// The groups are found through a process-wide map under a mutex (handles of different threads
// may watch at the same time); a group itself is used only on its handle's thread.
#include <errno.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/CFRunLoop.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/registry/QKRegistry.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cf_helpers/qk_report.h"
#include "platform/base/qk_mutex.h"
#include "registry/qk_registry_core.h"
#include "registry/qk_registry_handle.h"

struct QKRegistryWatch {
  QKRegistry *reg;
  CFStringRef keyPath;  // retained; without leading or trailing "/", "" for the whole tree
  QKRegistryWatchCallback callback;
  void *context;
};

namespace {

struct Group {
  QKRegistry *reg = nullptr;
  int fd = -1;  // inotify
  std::string folder, name;
  CFFileDescriptorRef source = nullptr;
  CFRunLoopSourceRef loopSource = nullptr;
  CFRunLoopRef runLoop = nullptr;  // retained
  // The file the handle last read or wrote: device, inode, change time and size (an inode
  // number alone comes back: a burst of saves frees and reuses them).
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec ctime = {};
  off_t size = 0;
  bool known = false;
  bool busy = false;  // inside its callback: a group removed meanwhile is ended after it
  bool dead = false;  // removed while busy
  std::vector<QKRegistryWatch *> watches;
};

QKMutex gGroupsMutex;
std::map<const QKRegistry *, std::unique_ptr<Group>> &groups() QK_REQUIRES(gGroupsMutex) {
  static std::map<const QKRegistry *, std::unique_ptr<Group>> map;
  return map;
}

Group *groupOf(const QKRegistry *reg) {
  QKMutexLock lock(gGroupsMutex);
  auto it = groups().find(reg);
  return it == groups().end() ? nullptr : it->second.get();
}

std::string utf8(CFStringRef s) {
  char *bytes = s ? getUTF8Str(s) : nullptr;
  std::string out = bytes ? bytes : "";
  qkFree(bytes);
  return out;
}

std::string pathOfURL(CFURLRef url) {
  UInt8 buf[4096];
  if (!CFURLGetFileSystemRepresentation(url, TRUE, buf, sizeof buf)) return "";
  return reinterpret_cast<char *>(buf);
}

// The key path without empty components: "a//b/" is "a/b", "/" and "" the root.
std::string normalKeyPath(const std::string &keyPath) {
  std::string out, part;
  for (size_t i = 0; i <= keyPath.size(); ++i) {
    if (i == keyPath.size() || keyPath[i] == '/') {
      if (!part.empty()) out += (out.empty() ? "" : "/") + part;
      part.clear();
    } else {
      part += keyPath[i];
    }
  }
  return out;
}

// The value at keyPath ("" the root itself), retained, or NULL.
CFTypeRef valueAt(CFMutableDictionaryRef root, const std::string &keyPath) {
  if (keyPath.empty()) return CFRetain(root);
  CFStringRef key = CFStringCreateWithCString(nullptr, keyPath.c_str(), kCFStringEncodingUTF8);
  CFTypeRef value = key ? getTreeNode(root, key) : nullptr;
  if (key) CFRelease(key);
  return value;
}

bool sameValue(CFTypeRef a, CFTypeRef b) {
  if (a == nullptr || b == nullptr) return a == b;
  return CFEqual(a, b);
}

bool isDictionary(CFTypeRef v) { return v != nullptr && CFGetTypeID(v) == CFDictionaryGetTypeID(); }

// The deepest path at or below base that holds every difference between a and b (which differ):
// while both are dictionaries and exactly one key differs, descend into it. Iterative.
std::string changedPath(CFTypeRef a, CFTypeRef b, std::string base) {
  while (isDictionary(a) && isDictionary(b)) {
    CFDictionaryRef da = static_cast<CFDictionaryRef>(a), db = static_cast<CFDictionaryRef>(b);
    std::vector<const void *> keys;
    for (CFDictionaryRef d : {da, db}) {
      CFIndex n = CFDictionaryGetCount(d);
      std::vector<const void *> k(static_cast<size_t>(n));
      CFDictionaryGetKeysAndValues(d, k.data(), nullptr);
      keys.insert(keys.end(), k.begin(), k.end());
    }
    const void *only = nullptr;
    int differing = 0;
    for (const void *k : keys) {
      if (k == only) continue;
      if (!sameValue(CFDictionaryGetValue(da, k), CFDictionaryGetValue(db, k))) {
        if (only != nullptr && CFEqual(only, k)) continue;  // the same key, seen in both
        only = k;
        if (++differing > 1) break;
      }
    }
    if (differing != 1 || CFGetTypeID(only) != CFStringGetTypeID()) break;
    base += (base.empty() ? "" : "/") + utf8(static_cast<CFStringRef>(only));
    a = CFDictionaryGetValue(da, only);
    b = CFDictionaryGetValue(db, only);
  }
  return base;
}

// The changed path below the watch's key path between the two trees, or false when its
// subtree is the same in both.
bool changeUnder(const QKRegistryWatch *w, CFMutableDictionaryRef before,
                 CFMutableDictionaryRef after, std::string *path) {
  const std::string base = utf8(w->keyPath);
  CFTypeRef a = valueAt(before, base), b = valueAt(after, base);
  const bool changed = !sameValue(a, b);
  if (changed) *path = changedPath(a, b, base);
  if (a) CFRelease(a);
  if (b) CFRelease(b);
  return changed;
}

void notify(QKRegistryWatch *w, const std::string &path, QKRegistryWatchEvent event) {
  CFStringRef text = CFStringCreateWithCString(nullptr, path.c_str(), kCFStringEncodingUTF8);
  w->callback(w->reg, text ? text : CFSTR(""), event, w->context);
  if (text) CFRelease(text);
}

// Notes the file at the registry's name (or that there is none) as the one the handle knows.
void noteFile(Group *g, const struct stat *st) {
  g->known = st != nullptr;
  if (st == nullptr) return;
  g->dev = st->st_dev;
  g->ino = st->st_ino;
  g->ctime = st->st_ctim;
  g->size = st->st_size;
}

bool isKnownFile(const Group *g, const struct stat &st) {
  return g->known && st.st_dev == g->dev && st.st_ino == g->ino &&
         st.st_ctim.tv_sec == g->ctime.tv_sec && st.st_ctim.tv_nsec == g->ctime.tv_nsec &&
         st.st_size == g->size;
}

// Reads every queued event; true when one names the registry's file (or the queue overflowed).
bool drainEvents(Group *g) {
  bool ours = false;
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = read(g->fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto *e = reinterpret_cast<const struct inotify_event *>(buf + at);
      if ((e->mask & IN_Q_OVERFLOW) || (e->len > 0 && g->name == e->name)) ours = true;
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  }
  return ours;
}

// Reads the file again after a save and tells the watches (see QKRegistry.h).
void reload(Group *g) {
  QKRegistry *reg = g->reg;
  struct stat st;
  const bool present = lstat((g->folder + "/" + g->name).c_str(), &st) == 0;
  if (present && isKnownFile(g, st)) return;
  noteFile(g, present ? &st : nullptr);
  CFMutableDictionaryRef fresh = qkRegistryReloadRoot(reg);
  // The callbacks may remove watches (their own among them): they run over a copy.
  std::vector<QKRegistryWatch *> watches = g->watches;
  if (fresh == nullptr) {
    for (QKRegistryWatch *w : watches) notify(w, utf8(w->keyPath), kQKRegistryWatchDamaged);
    return;
  }
  std::vector<std::pair<QKRegistryWatch *, std::string>> changed;
  for (QKRegistryWatch *w : watches) {
    std::string path;
    if (changeUnder(w, reg->root, fresh, &path)) changed.emplace_back(w, path);
  }
  const bool conflict = reg->modified != 0;
  if (!conflict) {
    CFRelease(reg->root);
    reg->root = fresh;
  } else {
    CFRelease(fresh);
  }
  for (auto &c : changed) {
    if (groupOf(reg) != g) break;  // a callback removed the last watch: the group is gone
    if (std::find(g->watches.begin(), g->watches.end(), c.first) == g->watches.end()) continue;
    notify(c.first, c.second, conflict ? kQKRegistryWatchConflict : kQKRegistryWatchChanged);
  }
}

void destroy(std::unique_ptr<Group> g);

void readable(CFFileDescriptorRef f, CFOptionFlags, void *info) {
  Group *g = static_cast<Group *>(info);
  CFFileDescriptorEnableCallBacks(f, kCFFileDescriptorReadCallBack);
  if (!drainEvents(g)) return;
  g->busy = true;
  reload(g);
  g->busy = false;
  if (g->dead) destroy(std::unique_ptr<Group>(g));  // its last watch went in a callback
}

void destroy(std::unique_ptr<Group> g) {
  if (g->loopSource) {
    CFRunLoopRemoveSource(g->runLoop, g->loopSource, kCFRunLoopCommonModes);
    CFRelease(g->loopSource);
  }
  if (g->source) {
    CFFileDescriptorInvalidate(g->source);
    CFRelease(g->source);
  }
  if (g->fd >= 0) close(g->fd);
  if (g->runLoop) CFRelease(g->runLoop);
}

// A new group for reg on the calling thread's run loop, or NULL with errno.
std::unique_ptr<Group> makeGroup(QKRegistry *reg) {
  auto g = std::make_unique<Group>();
  g->reg = reg;
  const std::string path = pathOfURL(reg->fileURL);
  const size_t slash = path.rfind('/');
  if (path.empty() || slash == std::string::npos || slash + 1 == path.size()) {
    errno = EINVAL;
    return nullptr;
  }
  g->folder = slash == 0 ? "/" : path.substr(0, slash);
  g->name = path.substr(slash + 1);
  g->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (g->fd < 0) return nullptr;
  if (inotify_add_watch(
          g->fd, g->folder.c_str(),
          IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR) < 0) {
    const int err = errno;
    destroy(std::move(g));
    errno = err;
    return nullptr;
  }
  struct stat st;
  noteFile(g.get(), lstat(path.c_str(), &st) == 0 ? &st : nullptr);
  CFFileDescriptorContext ctx = {0, g.get(), nullptr, nullptr, nullptr};
  g->source = CFFileDescriptorCreate(nullptr, g->fd, false, readable, &ctx);
  g->loopSource = g->source ? CFFileDescriptorCreateRunLoopSource(nullptr, g->source, 0) : nullptr;
  if (g->loopSource == nullptr) {
    destroy(std::move(g));
    errno = ENOMEM;
    return nullptr;
  }
  g->runLoop = static_cast<CFRunLoopRef>(const_cast<void *>(CFRetain(CFRunLoopGetCurrent())));
  CFRunLoopAddSource(g->runLoop, g->loopSource, kCFRunLoopCommonModes);
  CFFileDescriptorEnableCallBacks(g->source, kCFFileDescriptorReadCallBack);
  return g;
}

}  // namespace

void qkRegistryWatchNoteSave(QKRegistry *reg) {
  Group *g = groupOf(reg);
  if (g == nullptr) return;
  struct stat st;
  noteFile(g, lstat((g->folder + "/" + g->name).c_str(), &st) == 0 ? &st : nullptr);
}

extern "C" {

QKRegistryWatch *qkRegistryWatch(QKRegistry *reg, CFStringRef keyPath,
                                 QKRegistryWatchCallback callback, void *context) {
  if (reg == NULL) {
    lastErrorCode = kQKRegistryErrorInvalidRegistry;
    QK_CORE_ERROR("Invalid registry");
    return NULL;
  }
  if (keyPath == NULL || callback == NULL) {
    reg->errorCode = lastErrorCode = kQKRegistryErrorInvalidKeyPath;
    QK_CORE_ERROR("Invalid registry key path");
    return NULL;
  }
  Group *g = groupOf(reg);
  if (g == nullptr) {
    std::unique_ptr<Group> made = makeGroup(reg);
    if (!made) {
      const int err = errno;
      reg->errorCode = lastErrorCode = kQKRegistryErrorPathNotValid;
      QK_CORE_ERROR_DETAIL("Registry path not valid: the folder cannot be watched (%s)",
                           strerror(err));
      return NULL;
    }
    g = made.get();
    QKMutexLock lock(gGroupsMutex);
    groups()[reg] = std::move(made);
  }
  auto *w = static_cast<QKRegistryWatch *>(qkMalloc(sizeof(QKRegistryWatch)));
  w->reg = qkRegistryRetain(reg);
  const std::string normal = normalKeyPath(utf8(keyPath));
  w->keyPath = CFStringCreateWithCString(nullptr, normal.c_str(), kCFStringEncodingUTF8);
  w->callback = callback;
  w->context = context;
  g->watches.push_back(w);
  reg->errorCode = lastErrorCode = 0;
  return w;
}

void qkRegistryUnwatch(QKRegistryWatch *watch) {
  if (watch == NULL) return;
  QKRegistry *reg = watch->reg;
  std::unique_ptr<Group> gone;
  {
    QKMutexLock lock(gGroupsMutex);
    auto it = groups().find(reg);
    if (it != groups().end()) {
      std::vector<QKRegistryWatch *> &ws = it->second->watches;
      ws.erase(std::remove(ws.begin(), ws.end(), watch), ws.end());
      if (ws.empty()) {
        gone = std::move(it->second);
        groups().erase(it);
      }
    }
  }
  if (gone && gone->busy) {
    gone->dead = true;  // its callback is running: it ends the group when it returns
    (void)gone.release();
  } else if (gone) {
    destroy(std::move(gone));
  }
  CFRelease(watch->keyPath);
  qkFree(watch);
  qkRegistryCloseDiscardingChanges(reg);
}

}  // extern "C"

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
#include <qkcore/platform/CFArray.h>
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
  int fd = -1;             // inotify
  int folderWatch = -1;    // the folder's watch, -1 while the folder is missing
  int ancestorWatch = -1;  // meanwhile: the nearest folder above it that exists, -1 otherwise
  dev_t folderDev = 0;     // the folder the watch is on (a folder above it may be renamed)
  ino_t folderIno = 0;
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
  // What the file held when the handle last read or wrote it, kept once the handle has unsaved
  // changes (NULL while the handle's own tree is that): a reload tells what the other save
  // changed from it, not the handle's own changes.
  CFMutableDictionaryRef base = nullptr;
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

using qkregistry::pathOfURL;
using qkregistry::utf8Of;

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
    base += (base.empty() ? "" : "/") + utf8Of(static_cast<CFStringRef>(only));
    a = CFDictionaryGetValue(da, only);
    b = CFDictionaryGetValue(db, only);
  }
  return base;
}

// A copy of a tree whose dictionaries and arrays are new (a handle changes its own in place);
// the other values are shared. The depth is bounded by what a registry file holds.
CFTypeRef copyTree(CFTypeRef v) {
  if (isDictionary(v)) {
    CFDictionaryRef d = static_cast<CFDictionaryRef>(v);
    const CFIndex n = CFDictionaryGetCount(d);
    std::vector<const void *> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
    CFMutableDictionaryRef out = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (CFIndex i = 0; i < n; ++i) {
      CFTypeRef child = copyTree(values[static_cast<size_t>(i)]);
      CFDictionarySetValue(out, keys[static_cast<size_t>(i)], child);
      CFRelease(child);
    }
    return out;
  }
  if (v != nullptr && CFGetTypeID(v) == CFArrayGetTypeID()) {
    CFArrayRef a = static_cast<CFArrayRef>(v);
    CFMutableArrayRef out = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) {
      CFTypeRef child = copyTree(CFArrayGetValueAtIndex(a, i));
      CFArrayAppendValue(out, child);
      CFRelease(child);
    }
    return out;
  }
  return CFRetain(v);
}

void setBase(Group *g, CFMutableDictionaryRef base) {
  if (g->base) CFRelease(g->base);
  g->base = base;
}

// The changed path below the watch's key path between the two trees, or false when its
// subtree is the same in both.
bool changeUnder(const QKRegistryWatch *w, CFMutableDictionaryRef before,
                 CFMutableDictionaryRef after, std::string *path) {
  const std::string base = utf8Of(w->keyPath);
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

const uint32_t kFolderEvents = IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                               IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// What makes a missing folder (or one of its missing parents) appear below its ancestor.
const uint32_t kAncestorEvents =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Watches the registry's folder by its name again: once it was removed or renamed, its old
// watch no longer sees the saves made at the registry's path. While the folder is missing, the
// nearest folder above it that exists is watched for it (or a missing parent) to appear.
// True when the folder itself is watched.
bool watchFolder(Group *g) {
  for (int *wd : {&g->folderWatch, &g->ancestorWatch}) {
    if (*wd >= 0) inotify_rm_watch(g->fd, *wd);  // EINVAL for a watch the kernel ended
    *wd = -1;
  }
  g->folderWatch = inotify_add_watch(g->fd, g->folder.c_str(), kFolderEvents);
  struct stat st;
  if (g->folderWatch >= 0) {
    g->folderDev = stat(g->folder.c_str(), &st) == 0 ? st.st_dev : 0;
    g->folderIno = g->folderDev != 0 ? st.st_ino : 0;
    return true;
  }
  const int err = errno;  // the folder's reason, for the caller
  std::string above = g->folder;
  while (g->ancestorWatch < 0 && above.size() > 1) {
    const size_t slash = above.rfind('/');
    above = slash == 0 || slash == std::string::npos ? "/" : above.substr(0, slash);
    g->ancestorWatch = inotify_add_watch(g->fd, above.c_str(), kAncestorEvents);
  }
  errno = err;
  return false;
}

// Reads every queued event; true when one names the registry's file, the queue overflowed, or
// the folder was removed, renamed or appeared again (its watch is then made anew).
bool drainEvents(Group *g) {
  bool ours = false, rewatch = false;
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = read(g->fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto *e = reinterpret_cast<const struct inotify_event *>(buf + at);
      if (e->mask & IN_Q_OVERFLOW) rewatch = true;  // a removal may be among the lost events
      if (e->wd == g->folderWatch) {
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) rewatch = true;
        if (e->len > 0 && g->name == e->name) ours = true;
      } else if (e->wd == g->ancestorWatch && e->wd >= 0) {
        rewatch = true;
      }
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  }
  // A folder above that was renamed moves the watched folder away without an event of its
  // own: the next event in it shows that the path now leads elsewhere (or nowhere).
  struct stat st;
  if (ours && !rewatch &&
      (stat(g->folder.c_str(), &st) != 0 || st.st_dev != g->folderDev || st.st_ino != g->folderIno))
    rewatch = true;
  if (rewatch) {
    watchFolder(g);
    ours = true;  // the file at the path may be another one now, or none
  }
  return ours;
}

// True while w is one of the group's watches: a callback may have removed it (freed), or the
// group's last watch (the group is then ended after the callbacks, and its handle may be gone).
bool stillWatching(const Group *g, const QKRegistryWatch *w) {
  if (g->dead) return false;
  return std::find(g->watches.begin(), g->watches.end(), w) != g->watches.end();
}

// Reads the file again after a save and tells the watches (see QKRegistry.h).
void reload(Group *g) {
  QKRegistry *reg = g->reg;
  struct stat st;
  const bool present = lstat((g->folder + "/" + g->name).c_str(), &st) == 0;
  if (present && isKnownFile(g, st)) return;
  noteFile(g, present ? &st : nullptr);
  CFMutableDictionaryRef fresh = qkRegistryReloadRoot(reg);
  // The callbacks may remove watches (their own among them): they run over a copy, and each
  // is called only while it is still there.
  std::vector<QKRegistryWatch *> watches = g->watches;
  if (fresh == nullptr) {
    for (QKRegistryWatch *w : watches) {
      if (!stillWatching(g, w)) continue;
      notify(w, utf8Of(w->keyPath), kQKRegistryWatchDamaged);
    }
    return;
  }
  // A watch is called when the save changed its subtree from what the file held before; with
  // unsaved changes, the path is the one between the handle's tree and the file's.
  const bool conflict = reg->modified != 0;
  CFMutableDictionaryRef before = conflict && g->base ? g->base : reg->root;
  std::vector<std::pair<QKRegistryWatch *, std::string>> changed;
  for (QKRegistryWatch *w : watches) {
    std::string path;
    if (!changeUnder(w, before, fresh, &path)) continue;
    if (conflict && before != reg->root) {
      CFTypeRef a = valueAt(reg->root, utf8Of(w->keyPath)), b = valueAt(fresh, utf8Of(w->keyPath));
      path = sameValue(a, b) ? utf8Of(w->keyPath) : changedPath(a, b, utf8Of(w->keyPath));
      if (a) CFRelease(a);
      if (b) CFRelease(b);
    }
    changed.emplace_back(w, path);
  }
  if (!conflict) {
    CFRelease(reg->root);
    reg->root = fresh;
    setBase(g, nullptr);
  } else {
    setBase(g, fresh);  // what the file holds now, for the next save of another writer
  }
  for (auto &c : changed) {
    if (!stillWatching(g, c.first)) continue;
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
  setBase(g.get(), nullptr);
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
  if (!watchFolder(g.get())) {
    const int err = errno;
    destroy(std::move(g));
    errno = err;
    return nullptr;
  }
  struct stat st;
  noteFile(g.get(), lstat(path.c_str(), &st) == 0 ? &st : nullptr);
  // A handle with unsaved changes: what the file holds is read once (NULL when it cannot be
  // read; the handle's tree stands in for it then).
  if (reg->modified) g->base = qkRegistryReloadRoot(reg);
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

void qkRegistryWatchNoteSave(QKRegistry *reg, const struct stat *written) {
  Group *g = groupOf(reg);
  if (g == nullptr) return;
  // The name is looked at after the rename, for the change time the rename gave the file. When
  // it holds another file (another writer's save took it in between), the handle knows no
  // file there: that save's events reload it.
  struct stat st;
  const bool ours = lstat((g->folder + "/" + g->name).c_str(), &st) == 0 &&
                    st.st_dev == written->st_dev && st.st_ino == written->st_ino;
  noteFile(g, ours ? &st : nullptr);
  setBase(g, nullptr);  // the handle's tree is what the file holds
}

void qkRegistryWatchNoteChange(QKRegistry *reg) {
  if (reg->modified) return;  // the file's tree was kept at the first unsaved change
  Group *g = groupOf(reg);
  if (g == nullptr) return;
  setBase(g, static_cast<CFMutableDictionaryRef>(const_cast<void *>(copyTree(reg->root))));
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
  const std::string normal = normalKeyPath(utf8Of(keyPath));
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

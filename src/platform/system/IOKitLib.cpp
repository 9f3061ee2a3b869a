// IOKitLib.cpp: the handles, matching, iterators and property reads of the hardware registry.
//
// A handle is a 32-bit number in one process-wide table, guarded by one mutex; each names an
// entry of a snapshot or an iterator over entries of one, with a reference count. Numbers are
// handed out in increasing order and not reused until the counter wraps, so a stale handle is
// refused rather than taken for a new object.
#include "qkcore/platform/IOKitLib.h"

#include <string.h>

#include <mutex>
#include <unordered_map>

#include "platform/base/qk_mutex.h"
#include "platform/system/iokit_model.h"
#include "qkcore/platform/CFData.h"
#include "qkcore/platform/CFNumber.h"

namespace qk_iokit {

// Each value in props holds one reference owned by the entry, taken in set() and given back here.
// Entries die with their snapshot, so a caller that must keep a value longer needs a reference of
// its own, as the property reads below take.
Entry::~Entry() {
  for (auto &p : props) CFRelease(p.second);
}

// Takes its own reference to value and leaves the caller's alone, so code that has just created
// the value must still release it. The value and its source are recorded together, so a key in
// props also has an entry in sources.
void Entry::set(const std::string &key, CFTypeRef value, const std::string &where) {
  auto it = props.find(key);
  if (it != props.end()) CFRelease(it->second);
  props[key] = CFRetain(value);
  sources[key] = Source{kQKPlatformSourceRead, where};
}

// Removes any value under key but keeps a source for it, so a later query can tell why the value
// is missing instead of finding an unknown key.
void Entry::absent(const std::string &key, QKPlatformSourceKind kind, const std::string &where) {
  auto it = props.find(key);
  if (it != props.end()) {
    CFRelease(it->second);
    props.erase(it);
  }
  sources[key] = Source{kind, where};
}

// The snapshot owns the entry; the links between parents and children are plain pointers, valid
// only as long as the snapshot lives. An entry has at most one parent per plane.
Entry *Snapshot::add(const std::string &className, const std::string &name, Entry *parent,
                     const std::string &plane) {
  entries.emplace_back(new Entry);
  Entry *e = entries.back().get();
  e->className = className;
  e->name = name;
  if (parent) {
    e->parents[plane] = parent;
    // Children keep the order in which they were added, which decides the result of path lookups
    // and downward searches.
    parent->children[plane].push_back(e);
  } else if (!root) {
    // The first entry added without a parent becomes the root, so it has to be added before
    // entries that are to hang below it.
    root = e;
  }
  return e;
}

}  // namespace qk_iokit

namespace {

using qk_iokit::Entry;
using qk_iokit::Snapshot;

const mach_port_t kMasterPort = 0x4d50;  // the one master port of the model

// What a handle number stands for. The iterator flag decides which members count: entry when it is
// false, items and position when it is true.
struct Object {
  // Keeps the entries behind the plain pointers alive, even when the handle is the last user of
  // the snapshot.
  std::shared_ptr<Snapshot> snapshot;
  Entry *entry = nullptr;      // an entry, or
  std::vector<Entry *> items;  // the entries of an iterator
  bool iterator = false;
  // Index of the next item to hand out; equal to items.size() once the iterator is exhausted.
  size_t position = 0;
  // The creator's reference, so a new handle needs exactly one IOObjectRelease.
  long refs = 1;
};

// Guards the table with its counts and iterator positions. Snapshot contents are read without it,
// because nothing here changes a snapshot once it is built.
QKMutex gMutex;
std::unordered_map<io_object_t, Object> gObjects QK_GUARDED_BY(gMutex);
io_object_t gNextHandle QK_GUARDED_BY(gMutex) = 0x1000;

// Stores the object under the next free number. After the counter wraps, zero and numbers still in
// use are skipped, so a live handle is never overwritten.
io_object_t addObject(Object &&o) {
  QKMutexLock lock(gMutex);
  while (gNextHandle == IO_OBJECT_NULL || gObjects.count(gNextHandle)) ++gNextHandle;
  io_object_t h = gNextHandle++;
  gObjects.emplace(h, std::move(o));
  return h;
}

// Makes a new handle on every call, also for an entry that already has one, so two handles to the
// same entry differ as numbers and are released separately.
io_object_t newEntryHandle(const std::shared_ptr<Snapshot> &snap, Entry *e) {
  Object o;
  o.snapshot = snap;
  o.entry = e;
  return addObject(std::move(o));
}

// The entry of a live entry handle with its snapshot kept alive, or false.
bool lookupEntry(io_object_t h, std::shared_ptr<Snapshot> &snap, Entry *&e) {
  QKMutexLock lock(gMutex);
  auto it = gObjects.find(h);
  // Iterator handles are refused here, so the entry calls built on this treat them like stale
  // ones.
  if (it == gObjects.end() || it->second.iterator) return false;
  // Copied under the lock: once it is dropped another thread may release the handle, and this copy
  // is then what keeps e valid.
  snap = it->second.snapshot;
  e = it->second.entry;
  return true;
}

// Gives the key as UTF-8 for lookups in props and sources. A null key, another CF type or a failed
// conversion gives an empty string.
std::string keyText(CFStringRef key) {
  if (!key || CFGetTypeID(key) != CFStringGetTypeID()) return std::string();
  CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(key), kCFStringEncodingUTF8);
  std::string buf((size_t)max + 1, '\0');
  if (!CFStringGetCString(key, &buf[0], max + 1, kCFStringEncodingUTF8)) return std::string();
  // The buffer was sized for the longest possible encoding; cutting it at the NUL is needed for
  // the result to compare equal to a stored key.
  buf.resize(strlen(buf.c_str()));
  return buf;
}

CFStringRef newString(const std::string &s) {
  return CFStringCreateWithCString(kCFAllocatorDefault, s.c_str(), kCFStringEncodingUTF8);
}

bool copyName(const std::string &s, char *out, size_t size) {
  // The terminating NUL needs room too: a 128-byte buffer takes at most 127 characters. Longer
  // text is refused whole, not cut, and out stays untouched.
  if (s.size() >= size) return false;
  memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

// Whether e matches the dictionary's class and property match.
bool matches(const Entry *e, const std::string &cls, CFDictionaryRef propertyMatch) {
  // Class names are compared exactly; a superclass name finds nothing.
  if (e->className != cls) return false;
  if (!propertyMatch) return true;
  CFIndex n = CFDictionaryGetCount(propertyMatch);
  std::vector<const void *> keys((size_t)n), values((size_t)n);
  CFDictionaryGetKeysAndValues(propertyMatch, keys.data(), values.data());
  // Every listed property must be present and equal, so an empty property match accepts each entry
  // of the class.
  for (CFIndex i = 0; i < n; ++i) {
    auto it = e->props.find(keyText((CFStringRef)keys[(size_t)i]));
    if (it == e->props.end() || !CFEqual(it->second, (CFTypeRef)values[(size_t)i])) return false;
  }
  return true;
}

// Every entry matching `matching`, from a fresh snapshot. False for a dictionary without a
// class (or with a property match that is not a dictionary).
bool findMatching(CFDictionaryRef matching, std::shared_ptr<Snapshot> &snap,
                  std::vector<Entry *> &found) {
  CFTypeRef cls = CFDictionaryGetValue(matching, CFSTR(kIOProviderClassKey));
  // The dictionary is checked before the snapshot is built, so a bad one costs no reading of
  // system files.
  if (!cls || CFGetTypeID(cls) != CFStringGetTypeID()) return false;
  CFTypeRef pm = CFDictionaryGetValue(matching, CFSTR(kIOPropertyMatchKey));
  if (pm && CFGetTypeID(pm) != CFDictionaryGetTypeID()) return false;
  std::string className = keyText((CFStringRef)cls);
  snap = qk_iokit::buildSnapshot();
  // Matches keep the snapshot's order. The pointers in found are valid only while the caller holds
  // snap.
  for (const auto &e : snap->entries) {
    if (matches(e.get(), className, (CFDictionaryRef)pm)) found.push_back(e.get());
  }
  return true;
}

// Looks at the entry itself first, then upward or depth first downward, and returns the first
// value found with a reference for the caller. Example: from an IOEthernetInterface, searching
// recursively through parents in the service plane finds kIOMACAddress on its controller.
CFTypeRef search(const Entry *e, const std::string &plane, const std::string &key,
                 IOOptionBits options) {
  auto it = e->props.find(key);
  if (it != e->props.end()) return CFRetain(it->second);
  // Without the recursive flag the search ends at the entry itself, even if the parents flag is
  // set.
  if (!(options & kIORegistryIterateRecursively)) return nullptr;
  if (options & kIORegistryIterateParents) {
    auto p = e->parents.find(plane);
    return p == e->parents.end() ? nullptr : search(p->second, plane, key, options);
  }
  auto c = e->children.find(plane);
  if (c == e->children.end()) return nullptr;
  for (const Entry *child : c->second) {
    if (CFTypeRef v = search(child, plane, key, options)) return v;
  }
  return nullptr;
}

}  // namespace

kern_return_t IOMasterPort(mach_port_t, mach_port_t *masterPort) {
  if (!masterPort) return kIOReturnBadArgument;
  *masterPort = kMasterPort;
  return kIOReturnSuccess;
}

// Adds a reference to the same number; the object leaves the table only after as many releases as
// retains, plus the creator's.
kern_return_t IOObjectRetain(io_object_t object) {
  QKMutexLock lock(gMutex);
  auto it = gObjects.find(object);
  if (it == gObjects.end()) return kIOReturnBadArgument;
  ++it->second.refs;
  return kIOReturnSuccess;
}

kern_return_t IOObjectRelease(io_object_t object) {
  // Declared before the lock, so it is destroyed after the lock is released.
  std::shared_ptr<Snapshot> last;  // a snapshot ending here is freed outside the lock
  QKMutexLock lock(gMutex);
  auto it = gObjects.find(object);
  if (it == gObjects.end()) return kIOReturnBadArgument;
  if (--it->second.refs == 0) {
    last = std::move(it->second.snapshot);
    gObjects.erase(it);
  }
  return kIOReturnSuccess;
}

kern_return_t IOObjectGetClass(io_object_t object, io_name_t className) {
  if (!className) return kIOReturnBadArgument;
  QKMutexLock lock(gMutex);
  auto it = gObjects.find(object);
  if (it == gObjects.end()) return kIOReturnBadArgument;
  const std::string &cls =
      it->second.iterator ? std::string("IOIterator") : it->second.entry->className;
  // The size comes from the type, since an array parameter arrives as a pointer and its own sizeof
  // would be the pointer's.
  return copyName(cls, className, sizeof(io_name_t)) ? kIOReturnSuccess : kIOReturnBadArgument;
}

CFMutableDictionaryRef IOServiceMatching(const char *name) {
  if (!name) return nullptr;
  CFStringRef cls = CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8);
  if (!cls) return nullptr;
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(d, CFSTR(kIOProviderClassKey), cls);
  // The dictionary's callbacks retained the string, so only the local reference is given up.
  CFRelease(cls);
  return d;
}

// Consumes one reference to matching whether or not anything is found. The result is the first
// match in snapshot order.
io_service_t IOServiceGetMatchingService(mach_port_t, CFDictionaryRef matching) {
  if (!matching) return IO_OBJECT_NULL;
  std::shared_ptr<Snapshot> snap;
  std::vector<Entry *> found;
  bool ok = findMatching(matching, snap, found);
  CFRelease(matching);
  if (!ok || found.empty()) return IO_OBJECT_NULL;
  return newEntryHandle(snap, found.front());
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching,
                                           io_iterator_t *existing) {
  if (existing) *existing = IO_OBJECT_NULL;
  if (!matching) return kIOReturnBadArgument;
  std::shared_ptr<Snapshot> snap;
  std::vector<Entry *> found;
  // A null existing skips the search but not the release below, so the caller's reference is
  // consumed on this failure too.
  bool ok = existing && findMatching(matching, snap, found);
  CFRelease(matching);
  // No match is still success: the caller gets an iterator whose first IOIteratorNext returns
  // IO_OBJECT_NULL.
  if (!ok) return kIOReturnBadArgument;
  Object o;
  o.snapshot = snap;
  o.iterator = true;
  o.items = std::move(found);
  *existing = addObject(std::move(o));
  return kIOReturnSuccess;
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
  std::shared_ptr<Snapshot> snap;
  Entry *e = nullptr;
  {
    // The lock covers only this block, because newEntryHandle takes the same mutex in addObject.
    QKMutexLock lock(gMutex);
    auto it = gObjects.find(iterator);
    if (it == gObjects.end() || !it->second.iterator) return IO_OBJECT_NULL;
    Object &o = it->second;
    if (o.position >= o.items.size()) return IO_OBJECT_NULL;
    e = o.items[o.position++];
    snap = o.snapshot;
  }
  return newEntryHandle(snap, e);
}

// Starts over on the same snapshot; hardware that appeared since needs a new matching call.
void IOIteratorReset(io_iterator_t iterator) {
  QKMutexLock lock(gMutex);
  auto it = gObjects.find(iterator);
  if (it != gObjects.end() && it->second.iterator) it->second.position = 0;
}

// True as long as the handle is a live iterator: its snapshot is fixed, so hardware changes do not
// invalidate it.
boolean_t IOIteratorIsValid(io_iterator_t iterator) {
  QKMutexLock lock(gMutex);
  auto it = gObjects.find(iterator);
  return it != gObjects.end() && it->second.iterator;
}

io_registry_entry_t IORegistryEntryFromPath(mach_port_t, const io_string_t path) {
  if (!path) return IO_OBJECT_NULL;
  // The length is bounded, so a path that fills its array without a NUL is not read past the end.
  std::string p(path, strnlen(path, sizeof(io_string_t)));
  size_t colon = p.find(':');
  // The form is plane, colon, slash: "IOService:/eth0" has its colon at 9 and its first name at
  // 11. "IOService:/" leaves no names and gives the root.
  if (colon == std::string::npos || colon + 1 >= p.size() || p[colon + 1] != '/') {
    return IO_OBJECT_NULL;
  }
  std::string plane = p.substr(0, colon);
  if (plane != kIOServicePlane && plane != kIODeviceTreePlane) return IO_OBJECT_NULL;
  std::shared_ptr<Snapshot> snap = qk_iokit::buildSnapshot();
  Entry *e = snap->root;
  size_t pos = colon + 2;
  while (e && pos < p.size()) {
    size_t slash = p.find('/', pos);
    std::string name = p.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? p.size() : slash + 1;
    // Doubled and trailing slashes produce empty names, which are passed over.
    if (name.empty()) continue;
    Entry *next = nullptr;
    auto c = e->children.find(plane);
    if (c != e->children.end()) {
      for (Entry *child : c->second) {
        if (child->name == name) {
          next = child;
          break;
        }
      }
    }
    // A name without a matching child makes e null, which ends the walk and yields IO_OBJECT_NULL.
    e = next;
  }
  return e ? newEntryHandle(snap, e) : IO_OBJECT_NULL;
}

kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const io_name_t plane,
                                            io_registry_entry_t *parent) {
  if (parent) *parent = IO_OBJECT_NULL;
  std::shared_ptr<Snapshot> snap;
  Entry *e = nullptr;
  if (!parent || !plane || !lookupEntry(entry, snap, e)) return kIOReturnBadArgument;
  auto it = e->parents.find(plane);
  // The root, and an entry not linked in this plane, have no parent: the memory entry has one only
  // in the device tree plane.
  if (it == e->parents.end()) return kIOReturnNoDevice;
  *parent = newEntryHandle(snap, it->second);
  return kIOReturnSuccess;
}

kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name) {
  std::shared_ptr<Snapshot> snap;
  Entry *e = nullptr;
  if (!name || !lookupEntry(entry, snap, e)) return kIOReturnBadArgument;
  return copyName(e->name, name, sizeof(io_name_t)) ? kIOReturnSuccess : kIOReturnBadArgument;
}

// Reads the entry's own properties only and returns a reference the caller must release. Null does
// not tell why; QKPlatformIORegistryEntryCopyPropertySource does.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                          CFAllocatorRef, IOOptionBits) {
  std::shared_ptr<Snapshot> snap;
  Entry *e = nullptr;
  if (!key || !lookupEntry(entry, snap, e)) return nullptr;
  auto it = e->props.find(keyText(key));
  return it == e->props.end() ? nullptr : CFRetain(it->second);
}

CFTypeRef IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const io_name_t plane,
                                          CFStringRef key, CFAllocatorRef, IOOptionBits options) {
  std::shared_ptr<Snapshot> snap;
  Entry *e = nullptr;
  if (!key || !plane || !lookupEntry(entry, snap, e)) return nullptr;
  return search(e, plane, keyText(key), options);
}

// Tells where a property was read, or why it is missing; with a null key, where the entry itself
// came from. A handle that is not a live entry gives not present and leaves *where null; otherwise
// the caller owns the string.
QKPlatformSourceKind QKPlatformIORegistryEntryCopyPropertySource(io_registry_entry_t entry,
                                                                 CFStringRef key,
                                                                 CFStringRef *where) {
  if (where) *where = nullptr;
  std::shared_ptr<Snapshot> snap;
  Entry *e = nullptr;
  if (!lookupEntry(entry, snap, e)) return kQKPlatformSourceNotPresent;
  qk_iokit::Source s;
  if (!key) {
    s = e->origin;
  } else {
    auto it = e->sources.find(keyText(key));
    if (it != e->sources.end()) {
      s = it->second;
    } else {
      // The key was neither set nor recorded as absent when the snapshot was built.
      s.kind = kQKPlatformSourceNotPresent;
      s.where = "no such property on " + e->className;
    }
  }
  if (where) *where = newString(s.where);
  return s.kind;
}

// Answers for a class as a whole, without a handle or a snapshot, which helps when matching found
// no entry to ask.
QKPlatformSourceKind QKPlatformIORegistryCopyClassSource(const char *className,
                                                         CFStringRef *where) {
  if (where) *where = nullptr;
  qk_iokit::Source s = qk_iokit::classSource(className ? className : "");
  if (where) *where = newString(s.where);
  return s.kind;
}

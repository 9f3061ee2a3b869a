// CFDictionary.cpp: key-value hash tables that keep insertion order.
//
// Layout: `entries` holds the pairs in insertion order (a removed pair leaves a dead entry
// until the next compaction); `slots` is an open-addressing index (linear probing, power-of-two
// size, at most half full) whose cells hold an entry number, kEmpty or kDeleted. Each entry
// caches its key's mixed hash, so growing never calls the hash callback again. Lookups cost
// one hash and, expected, one or two equality calls. Immutable dictionaries are never changed
// after creation and may be shared between threads.

#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/CFString.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/objects/cf_object.h"

namespace {

const void* type_retain(CFAllocatorRef, const void* v) { return CFRetain(v); }
void type_release(CFAllocatorRef, const void* v) { CFRelease(v); }
Boolean type_equal(const void* a, const void* b) { return CFEqual(a, b); }
const void* copy_string_retain(CFAllocatorRef, const void* v) {
  return CFStringCreateCopy(nullptr, static_cast<CFStringRef>(v));
}

}  // namespace

extern "C" {
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {
    0, type_retain, type_release, CFCopyDescription, type_equal, CFHash};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {
    0, copy_string_retain, type_release, CFCopyDescription, type_equal, CFHash};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, type_retain, type_release,
                                                                    CFCopyDescription, type_equal};
}

struct __CFDictionary final : public qkcf::Object {
  static CFTypeID staticTypeID() { return qkcf::kDictionaryTypeID; }

  struct Entry {
    const void* key;
    const void* value;
    uint64_t hash;
    bool live;
  };
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr uint32_t kDeleted = 0xFFFFFFFEu;

  __CFDictionary(bool is_mutable, const CFDictionaryKeyCallBacks* kcb,
                 const CFDictionaryValueCallBacks* vcb)
      : Object(qkcf::kDictionaryTypeID), is_mutable(is_mutable) {
    if (kcb != nullptr) keycb = *kcb;
    if (vcb != nullptr) valcb = *vcb;
  }
  ~__CFDictionary() override { clear(); }

  // ---- callbacks ----
  uint64_t hash_key(const void* k) const {
    uint64_t h = keycb.hash ? keycb.hash(k) : reinterpret_cast<uintptr_t>(k);
    // Mix: callers' hashes (small integers, addresses) are often poorly spread.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return h;
  }
  bool keys_equal(const void* a, const void* b) const {
    if (a == b) return true;
    return keycb.equal ? keycb.equal(a, b) != 0 : false;
  }
  bool values_equal(const void* a, const void* b) const {
    if (a == b) return true;
    return valcb.equal ? valcb.equal(a, b) != 0 : false;
  }
  const void* take_key(const void* k) const { return keycb.retain ? keycb.retain(nullptr, k) : k; }
  const void* take_value(const void* v) const {
    return valcb.retain ? valcb.retain(nullptr, v) : v;
  }
  void drop_key(const void* k) const {
    if (keycb.release) keycb.release(nullptr, k);
  }
  void drop_value(const void* v) const {
    if (valcb.release) valcb.release(nullptr, v);
  }

  // ---- table ----
  // Index of the live entry for key, or -1.
  long find(const void* key, uint64_t h) const {
    if (slots.empty()) return -1;
    size_t mask = slots.size() - 1;
    for (size_t s = h & mask;; s = (s + 1) & mask) {
      uint32_t e = slots[s];
      if (e == kEmpty) return -1;
      if (e != kDeleted) {
        const Entry& en = entries[e];
        if (en.hash == h && keys_equal(en.key, key)) return static_cast<long>(e);
      }
    }
  }
  long find(const void* key) const { return slots.empty() ? -1 : find(key, hash_key(key)); }

  void place(uint32_t e) {
    size_t mask = slots.size() - 1;
    size_t s = entries[e].hash & mask;
    while (slots[s] != kEmpty && slots[s] != kDeleted) s = (s + 1) & mask;
    if (slots[s] == kEmpty) ++used_slots;
    slots[s] = e;
  }

  // Drops dead entries and rebuilds the index with room for at least `want` live entries.
  void rebuild(size_t want) {
    if (live_count != entries.size()) {
      size_t w = 0;
      for (size_t r = 0; r < entries.size(); ++r)
        if (entries[r].live) entries[w++] = entries[r];
      entries.resize(w);
    }
    size_t size = 8;
    while (size < want * 2 + 2) size *= 2;
    slots.assign(size, kEmpty);
    used_slots = 0;
    for (uint32_t e = 0; e < entries.size(); ++e) place(e);
  }

  // Adds a new pair (the key is known to be absent); retains through the callbacks.
  void add_new(const void* key, const void* value, uint64_t h) {
    if ((used_slots + 1) * 2 > slots.size()) rebuild(2 * (live_count + 1));
    entries.push_back({take_key(key), take_value(value), h, true});
    ++live_count;
    place(static_cast<uint32_t>(entries.size() - 1));
  }

  void set(const void* key, const void* value) {
    uint64_t h = hash_key(key);
    long e = find(key, h);
    if (e < 0) {
      add_new(key, value, h);
      return;
    }
    replace_at(static_cast<size_t>(e), value);
  }

  void replace_at(size_t e, const void* value) {
    const void* v = take_value(value);  // before the release: value may be the old one
    const void* old = entries[e].value;
    entries[e].value = v;
    drop_value(old);
  }

  void remove(const void* key) {
    if (slots.empty()) return;
    uint64_t h = hash_key(key);
    size_t mask = slots.size() - 1;
    for (size_t s = h & mask;; s = (s + 1) & mask) {
      uint32_t e = slots[s];
      if (e == kEmpty) return;
      if (e == kDeleted) continue;
      Entry& en = entries[e];
      if (en.hash == h && keys_equal(en.key, key)) {
        slots[s] = kDeleted;
        en.live = false;
        --live_count;
        const void* k = en.key;
        const void* v = en.value;
        en.key = en.value = nullptr;
        // Compact when dead entries dominate, so iteration and memory stay proportional.
        if (entries.size() > 32 && live_count < entries.size() / 2) rebuild(live_count);
        drop_key(k);
        drop_value(v);
        return;
      }
    }
  }

  void clear() {
    std::vector<Entry> old;
    old.swap(entries);
    slots.clear();
    used_slots = 0;
    live_count = 0;
    for (const Entry& en : old) {
      if (!en.live) continue;
      drop_key(en.key);
      drop_value(en.value);
    }
  }

  template <class F>
  void each(F f) const {
    for (const Entry& en : entries)
      if (en.live) f(en.key, en.value);
  }

  // ---- object ----
  bool equal(const Object& other) const override {
    const __CFDictionary& o = static_cast<const __CFDictionary&>(other);
    if (live_count != o.live_count) return false;
    for (const Entry& en : entries) {
      if (!en.live) continue;
      long k = o.find(en.key);
      if (k < 0 || !values_equal(en.value, o.entries[static_cast<size_t>(k)].value)) return false;
    }
    return true;
  }
  CFHashCode hash() const override { return static_cast<CFHashCode>(live_count); }
  CFStringRef copyDescription() const override {
    return qkcf::createString(qkcf::describeTree(this));
  }
  bool descriptionParts(qkcf::DescriptionParts* parts) const override {
    char buf[64];
    std::snprintf(buf, sizeof buf, " [%zu pairs]>{", live_count);
    parts->open = descriptionHead() + buf;
    parts->close = "}";
    parts->items.reserve(live_count);
    each([&](const void* k, const void* v) {
      parts->items.push_back(
          {describe(keycb.copyDescription, k) + " = ", v, valcb.copyDescription});
    });
    return true;
  }
  static std::string describe(CFDictionaryCopyDescriptionCallBack cb, const void* p) {
    if (cb != nullptr && p != nullptr) {
      CFStringRef s = cb(p);
      if (s != nullptr) {
        std::string out = qkcf::utf8(s);
        CFRelease(s);
        return out;
      }
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "<%p>", p);
    return buf;
  }

  const bool is_mutable;
  CFDictionaryKeyCallBacks keycb = {0, nullptr, nullptr, nullptr, nullptr, nullptr};
  CFDictionaryValueCallBacks valcb = {0, nullptr, nullptr, nullptr, nullptr};
  std::vector<Entry> entries;
  std::vector<uint32_t> slots;
  size_t used_slots = 0;  // slots not kEmpty
  size_t live_count = 0;
};

namespace {

using Dict = __CFDictionary;

Dict* dict_arg(CFTypeRef d, const char* fn) { return qkcf::cast<Dict>(d, fn); }

Dict* mutable_arg(CFTypeRef d, const char* fn) {
  Dict* m = qkcf::cast<Dict>(d, fn);
  if (!m->is_mutable) qkcf::fatal(fn, "attempt to mutate an immutable dictionary %p", d);
  return m;
}

Dict* copy_of(const Dict* src, bool is_mutable) {
  Dict* d = new Dict(is_mutable, &src->keycb, &src->valcb);
  d->rebuild(src->live_count);
  d->entries.reserve(src->live_count);
  src->each([&](const void* k, const void* v) {
    // Keys are distinct already: no lookup needed. The key callback's retain runs again
    // (for kCFCopyStringDictionaryKeyCallBacks an immutable key is just retained).
    d->add_new(k, v, d->hash_key(k));
  });
  return d;
}

}  // namespace

extern "C" {

CFTypeID CFDictionaryGetTypeID(void) { return qkcf::kDictionaryTypeID; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  if (numValues < 0 || (numValues > 0 && (keys == nullptr || values == nullptr)))
    qkcf::fatal("CFDictionaryCreate", "bad arrays (%ld pairs)", numValues);
  Dict* d = new Dict(false, keyCallBacks, valueCallBacks);
  d->rebuild(static_cast<size_t>(numValues));
  d->entries.reserve(static_cast<size_t>(numValues));
  for (CFIndex k = 0; k < numValues; ++k) d->set(keys[k], values[k]);
  return qkcf::toRef<CFDictionaryRef>(d);
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef theDict) {
  const Dict* s = dict_arg(theDict, "CFDictionaryCreateCopy");
  if (!s->is_mutable) {
    s->retain();
    return theDict;
  }
  return qkcf::toRef<CFDictionaryRef>(copy_of(s, false));
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
  Dict* d = new Dict(true, keyCallBacks, valueCallBacks);
  if (capacity > 0 && capacity < (1L << 20)) {
    d->rebuild(static_cast<size_t>(capacity));
    d->entries.reserve(static_cast<size_t>(capacity));
  }
  return qkcf::toRef<CFMutableDictionaryRef>(d);
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex,
                                                     CFDictionaryRef theDict) {
  return qkcf::toRef<CFMutableDictionaryRef>(
      copy_of(dict_arg(theDict, "CFDictionaryCreateMutableCopy"), true));
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
  return static_cast<CFIndex>(dict_arg(theDict, "CFDictionaryGetCount")->live_count);
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key,
                                      const void** value) {
  const Dict* d = dict_arg(theDict, "CFDictionaryGetValueIfPresent");
  long e = d->find(key);
  if (e < 0) return FALSE;
  if (value) *value = d->entries[static_cast<size_t>(e)].value;
  return TRUE;
}

const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
  const void* v = nullptr;
  if (!CFDictionaryGetValueIfPresent(theDict, key, &v)) return nullptr;
  return v;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key) {
  return CFDictionaryGetValueIfPresent(theDict, key, nullptr);
}

Boolean CFDictionaryContainsValue(CFDictionaryRef theDict, const void* value) {
  const Dict* d = dict_arg(theDict, "CFDictionaryContainsValue");
  bool found = false;
  d->each([&](const void*, const void* v) {
    if (!found && d->values_equal(v, value)) found = true;
  });
  return found ? TRUE : FALSE;
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void** keys, const void** values) {
  const Dict* d = dict_arg(theDict, "CFDictionaryGetKeysAndValues");
  size_t n = 0;
  d->each([&](const void* k, const void* v) {
    if (keys) keys[n] = k;
    if (values) values[n] = v;
    ++n;
  });
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
  mutable_arg(theDict, "CFDictionarySetValue")->set(key, value);
}

void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
  Dict* d = mutable_arg(theDict, "CFDictionaryAddValue");
  uint64_t h = d->hash_key(key);
  if (d->find(key, h) < 0) d->add_new(key, value, h);
}

void CFDictionaryReplaceValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
  Dict* d = mutable_arg(theDict, "CFDictionaryReplaceValue");
  long e = d->find(key);
  if (e >= 0) d->replace_at(static_cast<size_t>(e), value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key) {
  mutable_arg(theDict, "CFDictionaryRemoveValue")->remove(key);
}

}  // extern "C"

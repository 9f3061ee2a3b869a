// CFDictionary.cpp: key-value hash tables that keep insertion order.
//
// Layout: the object holds a pointer to its callbacks (a shared constant for the standard ones)
// and to one table block, which is absent while the dictionary is empty: a 48-byte empty
// dictionary, as a tree of millions of them needs. The block holds the entries, the pairs in
// insertion order (a removed pair leaves a dead entry until the next compaction), and after
// them the slots, an open-addressing index (linear probing, power-of-two size, at most half
// full) whose cells hold an entry number, kEmpty or kDeleted. Each entry caches its key's mixed
// hash (32 bits), so growing never calls the hash callback again. Lookups cost one hash and,
// expected, one or two equality calls. Immutable dictionaries are never changed after creation
// and may be shared between threads.

#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/CFString.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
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

namespace {

// A dictionary's pair of callbacks.
struct Callbacks {
  CFDictionaryKeyCallBacks key;
  CFDictionaryValueCallBacks value;
};

bool sameKeyCallbacks(const CFDictionaryKeyCallBacks& a, const CFDictionaryKeyCallBacks& b) {
  return a.retain == b.retain && a.release == b.release && a.copyDescription == b.copyDescription &&
         a.equal == b.equal && a.hash == b.hash;
}
bool sameValueCallbacks(const CFDictionaryValueCallBacks& a, const CFDictionaryValueCallBacks& b) {
  return a.retain == b.retain && a.release == b.release && a.copyDescription == b.copyDescription &&
         a.equal == b.equal;
}

// The shared callbacks of the standard pairs (never freed), or NULL for another pair.
const Callbacks* sharedCallbacks(const Callbacks& c) {
  static const Callbacks kType = {kCFTypeDictionaryKeyCallBacks, kCFTypeDictionaryValueCallBacks};
  static const Callbacks kCopyString = {kCFCopyStringDictionaryKeyCallBacks,
                                        kCFTypeDictionaryValueCallBacks};
  static const Callbacks kNone = {{0, nullptr, nullptr, nullptr, nullptr, nullptr},
                                  {0, nullptr, nullptr, nullptr, nullptr}};
  for (const Callbacks* k : {&kType, &kCopyString, &kNone})
    if (sameKeyCallbacks(c.key, k->key) && sameValueCallbacks(c.value, k->value)) return k;
  return nullptr;
}

}  // namespace

struct __CFDictionary final : public qkcf::Object {
  static CFTypeID staticTypeID() { return qkcf::kDictionaryTypeID; }

  struct Entry {
    const void* key;
    const void* value;
    uint32_t hash;
    bool live;
  };
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr uint32_t kDeleted = 0xFFFFFFFEu;

  // The entries and the slots in one block.
  struct Table {
    uint32_t entryCount;  // entries in use, live or dead
    uint32_t entryCap;
    uint32_t slotCount;  // a power of two
    uint32_t usedSlots;  // slots not kEmpty
    Entry* entries() { return reinterpret_cast<Entry*>(this + 1); }
    const Entry* entries() const { return reinterpret_cast<const Entry*>(this + 1); }
    uint32_t* slots() { return reinterpret_cast<uint32_t*>(entries() + entryCap); }
    const uint32_t* slots() const {
      return reinterpret_cast<const uint32_t*>(entries() + entryCap);
    }
    static Table* make(uint32_t entryCap, uint32_t slotCount) {
      void* p = std::malloc(sizeof(Table) + sizeof(Entry) * entryCap + 4u * slotCount);
      if (p == nullptr) throw std::bad_alloc();
      Table* t = static_cast<Table*>(p);
      t->entryCount = 0;
      t->entryCap = entryCap;
      t->slotCount = slotCount;
      t->usedSlots = 0;
      std::memset(t->slots(), 0xFF, 4u * slotCount);  // kEmpty
      return t;
    }
  };
  static_assert(sizeof(Table) % alignof(Entry) == 0, "entries follow the table head");

  __CFDictionary(bool is_mutable, const CFDictionaryKeyCallBacks* kcb,
                 const CFDictionaryValueCallBacks* vcb)
      : Object(qkcf::kDictionaryTypeID), is_mutable(is_mutable) {
    Callbacks c = {{0, nullptr, nullptr, nullptr, nullptr, nullptr},
                   {0, nullptr, nullptr, nullptr, nullptr}};
    if (kcb != nullptr) c.key = *kcb;
    if (vcb != nullptr) c.value = *vcb;
    cb = sharedCallbacks(c);
    if (cb == nullptr) {
      cb = new Callbacks(c);
      own_callbacks = true;
    }
  }
  ~__CFDictionary() override {
    clear();
    if (own_callbacks) delete cb;
  }

  // ---- callbacks ----
  uint32_t hash_key(const void* k) const {
    uint64_t h = cb->key.hash ? cb->key.hash(k) : reinterpret_cast<uintptr_t>(k);
    // Mix: callers' hashes (small integers, addresses) are often poorly spread.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
  }
  bool keys_equal(const void* a, const void* b) const {
    if (a == b) return true;
    return cb->key.equal ? cb->key.equal(a, b) != 0 : false;
  }
  bool values_equal(const void* a, const void* b) const {
    if (a == b) return true;
    return cb->value.equal ? cb->value.equal(a, b) != 0 : false;
  }
  const void* take_key(const void* k) const {
    return cb->key.retain ? cb->key.retain(nullptr, k) : k;
  }
  const void* take_value(const void* v) const {
    return cb->value.retain ? cb->value.retain(nullptr, v) : v;
  }
  void drop_key(const void* k) const {
    if (cb->key.release) cb->key.release(nullptr, k);
  }
  void drop_value(const void* v) const {
    if (cb->value.release) cb->value.release(nullptr, v);
  }

  // ---- table ----
  size_t entry_count() const { return table ? table->entryCount : 0; }
  const Entry& entry(size_t e) const { return table->entries()[e]; }

  // Index of the live entry for key, or -1.
  long find(const void* key, uint32_t h) const {
    if (table == nullptr) return -1;
    const uint32_t* slots = table->slots();
    size_t mask = table->slotCount - 1;
    for (size_t s = h & mask;; s = (s + 1) & mask) {
      uint32_t e = slots[s];
      if (e == kEmpty) return -1;
      if (e != kDeleted) {
        const Entry& en = table->entries()[e];
        if (en.hash == h && keys_equal(en.key, key)) return static_cast<long>(e);
      }
    }
  }
  long find(const void* key) const { return table == nullptr ? -1 : find(key, hash_key(key)); }

  static void place(Table* t, uint32_t e) {
    uint32_t* slots = t->slots();
    size_t mask = t->slotCount - 1;
    size_t s = t->entries()[e].hash & mask;
    while (slots[s] != kEmpty && slots[s] != kDeleted) s = (s + 1) & mask;
    if (slots[s] == kEmpty) ++t->usedSlots;
    slots[s] = e;
  }

  // A new block with room for `want` entries (at least the live ones), holding the live
  // entries in order and an index at most half full; the old block goes.
  void rebuild(size_t want) {
    if (want < live_count) want = live_count;
    if (want == 0) {
      std::free(table);
      table = nullptr;
      return;
    }
    if (want > 0x3FFFFFFFu) throw std::bad_alloc();
    uint32_t slots = 4;
    while (slots < want * 2) slots *= 2;
    Table* t = Table::make(static_cast<uint32_t>(want), slots);
    if (table != nullptr) {
      for (uint32_t r = 0; r < table->entryCount; ++r)
        if (table->entries()[r].live) t->entries()[t->entryCount++] = table->entries()[r];
      std::free(table);
    }
    table = t;
    for (uint32_t e = 0; e < t->entryCount; ++e) place(t, e);
  }

  // Adds a new pair (the key is known to be absent); retains through the callbacks. The block
  // grows by half when full, so that a dictionary built one pair at a time wastes little.
  void add_new(const void* key, const void* value, uint32_t h) {
    if (table == nullptr || table->entryCount == table->entryCap ||
        (table->usedSlots + 1) * 2 > table->slotCount) {
      size_t grown = live_count + 1;
      if (table != nullptr && table->entryCount == table->entryCap)
        grown = live_count + live_count / 2 + 1;
      else if (table != nullptr)
        grown = table->entryCap;  // the index is full of deleted cells: same room, fresh index
      rebuild(grown);
    }
    Table* t = table;
    t->entries()[t->entryCount] = {take_key(key), take_value(value), h, true};
    ++live_count;
    place(t, t->entryCount++);
  }

  void set(const void* key, const void* value) {
    uint32_t h = hash_key(key);
    long e = find(key, h);
    if (e < 0) {
      add_new(key, value, h);
      return;
    }
    replace_at(static_cast<size_t>(e), value);
  }

  void replace_at(size_t e, const void* value) {
    const void* v = take_value(value);  // before the release: value may be the old one
    Entry& en = table->entries()[e];
    const void* old = en.value;
    en.value = v;
    drop_value(old);
  }

  void remove(const void* key) {
    if (table == nullptr) return;
    uint32_t h = hash_key(key);
    uint32_t* slots = table->slots();
    size_t mask = table->slotCount - 1;
    for (size_t s = h & mask;; s = (s + 1) & mask) {
      uint32_t e = slots[s];
      if (e == kEmpty) return;
      if (e == kDeleted) continue;
      Entry& en = table->entries()[e];
      if (en.hash == h && keys_equal(en.key, key)) {
        slots[s] = kDeleted;
        en.live = false;
        --live_count;
        const void* k = en.key;
        const void* v = en.value;
        en.key = en.value = nullptr;
        // Compact when dead entries dominate, so iteration and memory stay proportional.
        if (table->entryCount > 32 && live_count < table->entryCount / 2) rebuild(live_count);
        drop_key(k);
        drop_value(v);
        return;
      }
    }
  }

  void clear() {
    Table* old = table;
    table = nullptr;
    live_count = 0;
    if (old == nullptr) return;
    for (uint32_t r = 0; r < old->entryCount; ++r) {
      const Entry& en = old->entries()[r];
      if (!en.live) continue;
      drop_key(en.key);
      drop_value(en.value);
    }
    std::free(old);
  }

  template <class F>
  void each(F f) const {
    if (table == nullptr) return;
    for (uint32_t r = 0; r < table->entryCount; ++r) {
      const Entry& en = table->entries()[r];
      if (en.live) f(en.key, en.value);
    }
  }

  // ---- object ----
  bool equal(const Object& other) const override {
    const __CFDictionary& o = static_cast<const __CFDictionary&>(other);
    if (live_count != o.live_count) return false;
    bool same = true;
    each([&](const void* k, const void* v) {
      if (!same) return;
      long e = o.find(k);
      same = e >= 0 && values_equal(v, o.entry(static_cast<size_t>(e)).value);
    });
    return same;
  }
  CFHashCode hash() const override { return static_cast<CFHashCode>(live_count); }
  CFStringRef copyDescription() const override {
    return qkcf::createString(qkcf::describeTree(this));
  }
  bool descriptionParts(qkcf::DescriptionParts* parts) const override {
    char buf[64];
    std::snprintf(buf, sizeof buf, " [%zu pairs]>{", (size_t)live_count);
    parts->open = descriptionHead() + buf;
    parts->close = "}";
    parts->items.reserve(live_count);
    each([&](const void* k, const void* v) {
      parts->items.push_back(
          {describe(cb->key.copyDescription, k) + " = ", v, cb->value.copyDescription});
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

  const Callbacks* cb;     // shared constant, or owned when own_callbacks
  Table* table = nullptr;  // NULL while empty
  uint32_t live_count = 0;
  const bool is_mutable;
  bool own_callbacks = false;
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
  Dict* d = new Dict(is_mutable, &src->cb->key, &src->cb->value);
  d->rebuild(src->live_count);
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
  if (capacity > 0 && capacity < (1L << 20)) d->rebuild(static_cast<size_t>(capacity));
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
  if (value) *value = d->entry(static_cast<size_t>(e)).value;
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
  uint32_t h = d->hash_key(key);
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

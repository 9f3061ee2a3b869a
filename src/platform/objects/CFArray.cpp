// CFArray.cpp: ordered collections of pointer-sized values with per-array callbacks.
//
// Values live in a std::vector; the retain callback runs when a value enters the array and the
// release callback when it leaves (replace, remove, destroy). An immutable array is never
// changed after creation and may be shared between threads.

#include <qkcore/platform/CFArray.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/objects/cf_object.h"

namespace {

const void* type_retain(CFAllocatorRef, const void* v) { return CFRetain(v); }
void type_release(CFAllocatorRef, const void* v) { CFRelease(v); }
Boolean type_equal(const void* a, const void* b) { return CFEqual(a, b); }

}  // namespace

extern "C" const CFArrayCallBacks kCFTypeArrayCallBacks = {0, type_retain, type_release,
                                                           CFCopyDescription, type_equal};

struct __CFArray final : public qkcf::Object {
  static CFTypeID staticTypeID() { return qkcf::kArrayTypeID; }
  __CFArray(bool is_mutable, const CFArrayCallBacks* cb)
      : Object(qkcf::kArrayTypeID), is_mutable(is_mutable) {
    static const CFArrayCallBacks kNone = {0, nullptr, nullptr, nullptr, nullptr};
    const CFArrayCallBacks& c = cb != nullptr ? *cb : kNone;
    // The standard callbacks (and none) are shared constants; others are copied.
    for (const CFArrayCallBacks* k : {&kCFTypeArrayCallBacks, &kNone}) {
      if (c.retain == k->retain && c.release == k->release &&
          c.copyDescription == k->copyDescription && c.equal == k->equal)
        callbacks = k;
    }
    if (callbacks == nullptr) {
      callbacks = new CFArrayCallBacks(c);
      own_callbacks = true;
    }
  }
  ~__CFArray() override {
    for (const void* v : values) drop(v);
    if (own_callbacks) delete callbacks;
  }

  const void* take(const void* v) const {
    return callbacks->retain ? callbacks->retain(nullptr, v) : v;
  }
  void drop(const void* v) const {
    if (callbacks->release) callbacks->release(nullptr, v);
  }
  bool same(const void* a, const void* b) const {
    if (a == b) return true;
    return callbacks->equal ? callbacks->equal(a, b) != 0 : false;
  }

  bool equal(const Object& other) const override {
    const __CFArray& o = static_cast<const __CFArray&>(other);
    if (values.size() != o.values.size()) return false;
    for (size_t k = 0; k < values.size(); ++k)
      if (!same(values[k], o.values[k])) return false;
    return true;
  }
  CFHashCode hash() const override { return static_cast<CFHashCode>(values.size()); }
  CFStringRef copyDescription() const override {
    return qkcf::createString(qkcf::describeTree(this));
  }
  bool descriptionParts(qkcf::DescriptionParts* parts) const override {
    char buf[64];
    std::snprintf(buf, sizeof buf, " [%zu values]>{", values.size());
    parts->open = descriptionHead() + buf;
    parts->close = "}";
    parts->items.reserve(values.size());
    for (size_t k = 0; k < values.size(); ++k) {
      std::snprintf(buf, sizeof buf, "%zu : ", k);
      parts->items.push_back({buf, values[k], callbacks->copyDescription});
    }
    return true;
  }

  const bool is_mutable;
  bool own_callbacks = false;
  const CFArrayCallBacks* callbacks = nullptr;  // a shared constant, or owned
  std::vector<const void*> values;
};

namespace {

using Array = __CFArray;

Array* array_arg(CFTypeRef a, const char* fn) { return qkcf::cast<Array>(a, fn); }

Array* mutable_arg(CFTypeRef a, const char* fn) {
  Array* m = qkcf::cast<Array>(a, fn);
  if (!m->is_mutable) qkcf::fatal(fn, "attempt to mutate an immutable array %p", a);
  return m;
}

void check_index(const Array* a, CFIndex idx, CFIndex limit, const char* fn) {
  if (idx < 0 || idx >= limit)
    qkcf::fatal(fn, "index %ld out of bounds (count %zu)", idx, a->values.size());
}

void check_range(const Array* a, CFRange r, const char* fn) {
  CFIndex n = static_cast<CFIndex>(a->values.size());
  if (r.location < 0 || r.length < 0 || r.location > n || r.length > n - r.location)
    qkcf::fatal(fn, "range {%ld, %ld} out of bounds (count %ld)", r.location, r.length, n);
}

Array* copy_of(const Array* src, bool is_mutable) {
  Array* a = new Array(is_mutable, src->callbacks);
  a->values.reserve(src->values.size());
  for (const void* v : src->values) a->values.push_back(a->take(v));
  return a;
}

}  // namespace

namespace qkcf {

CFArrayRef createArrayTaking(std::vector<const void*>&& values, bool isMutable) {
  Array* a = new Array(isMutable, &kCFTypeArrayCallBacks);
  a->values = std::move(values);  // the caller's references become the array's
  return toRef<CFArrayRef>(a);
}

}  // namespace qkcf

extern "C" {

CFTypeID CFArrayGetTypeID(void) { return qkcf::kArrayTypeID; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks) {
  if (numValues < 0 || (values == nullptr && numValues > 0))
    qkcf::fatal("CFArrayCreate", "bad values (%p, %ld)", static_cast<const void*>(values),
                numValues);
  Array* a = new Array(false, callBacks);
  a->values.reserve(static_cast<size_t>(numValues));
  for (CFIndex k = 0; k < numValues; ++k) a->values.push_back(a->take(values[k]));
  return qkcf::toRef<CFArrayRef>(a);
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef theArray) {
  const Array* s = array_arg(theArray, "CFArrayCreateCopy");
  if (!s->is_mutable) {
    s->retain();
    return theArray;
  }
  return qkcf::toRef<CFArrayRef>(copy_of(s, false));
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks) {
  Array* a = new Array(true, callBacks);
  if (capacity > 0 && capacity < (1L << 20)) a->values.reserve(static_cast<size_t>(capacity));
  return qkcf::toRef<CFMutableArrayRef>(a);
}

CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef, CFIndex, CFArrayRef theArray) {
  return qkcf::toRef<CFMutableArrayRef>(
      copy_of(array_arg(theArray, "CFArrayCreateMutableCopy"), true));
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
  return static_cast<CFIndex>(array_arg(theArray, "CFArrayGetCount")->values.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  const Array* a = array_arg(theArray, "CFArrayGetValueAtIndex");
  check_index(a, idx, static_cast<CFIndex>(a->values.size()), "CFArrayGetValueAtIndex");
  return a->values[static_cast<size_t>(idx)];
}

void CFArrayGetValues(CFArrayRef theArray, CFRange range, const void** values) {
  const Array* a = array_arg(theArray, "CFArrayGetValues");
  check_range(a, range, "CFArrayGetValues");
  std::copy_n(a->values.begin() + range.location, range.length, values);
}

CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef theArray, CFRange range, const void* value) {
  const Array* a = array_arg(theArray, "CFArrayGetFirstIndexOfValue");
  check_range(a, range, "CFArrayGetFirstIndexOfValue");
  for (CFIndex k = range.location; k < range.location + range.length; ++k)
    if (a->same(a->values[static_cast<size_t>(k)], value)) return k;
  return kCFNotFound;
}

CFIndex CFArrayGetLastIndexOfValue(CFArrayRef theArray, CFRange range, const void* value) {
  const Array* a = array_arg(theArray, "CFArrayGetLastIndexOfValue");
  check_range(a, range, "CFArrayGetLastIndexOfValue");
  for (CFIndex k = range.location + range.length - 1; k >= range.location; --k)
    if (a->same(a->values[static_cast<size_t>(k)], value)) return k;
  return kCFNotFound;
}

Boolean CFArrayContainsValue(CFArrayRef theArray, CFRange range, const void* value) {
  return CFArrayGetFirstIndexOfValue(theArray, range, value) != kCFNotFound ? TRUE : FALSE;
}

void CFArrayApplyFunction(CFArrayRef theArray, CFRange range, CFArrayApplierFunction applier,
                          void* context) {
  const Array* a = array_arg(theArray, "CFArrayApplyFunction");
  check_range(a, range, "CFArrayApplyFunction");
  for (CFIndex k = range.location; k < range.location + range.length; ++k)
    applier(a->values[static_cast<size_t>(k)], context);
}

void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value) {
  Array* a = mutable_arg(theArray, "CFArrayAppendValue");
  a->values.push_back(a->take(value));
}

void CFArrayAppendArray(CFMutableArrayRef theArray, CFArrayRef otherArray, CFRange otherRange) {
  Array* a = mutable_arg(theArray, "CFArrayAppendArray");
  const Array* o = array_arg(otherArray, "CFArrayAppendArray");
  check_range(o, otherRange, "CFArrayAppendArray");
  // Copy first: otherArray may be theArray.
  std::vector<const void*> add(o->values.begin() + otherRange.location,
                               o->values.begin() + otherRange.location + otherRange.length);
  for (const void* v : add) a->values.push_back(a->take(v));
}

void CFArrayInsertValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void* value) {
  Array* a = mutable_arg(theArray, "CFArrayInsertValueAtIndex");
  check_index(a, idx, static_cast<CFIndex>(a->values.size()) + 1, "CFArrayInsertValueAtIndex");
  a->values.insert(a->values.begin() + idx, a->take(value));
}

void CFArraySetValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void* value) {
  Array* a = mutable_arg(theArray, "CFArraySetValueAtIndex");
  check_index(a, idx, static_cast<CFIndex>(a->values.size()) + 1, "CFArraySetValueAtIndex");
  const void* v = a->take(value);  // before the release: value may be the one replaced
  if (idx == static_cast<CFIndex>(a->values.size())) {
    a->values.push_back(v);
    return;
  }
  const void* old = a->values[static_cast<size_t>(idx)];
  a->values[static_cast<size_t>(idx)] = v;
  a->drop(old);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx) {
  Array* a = mutable_arg(theArray, "CFArrayRemoveValueAtIndex");
  check_index(a, idx, static_cast<CFIndex>(a->values.size()), "CFArrayRemoveValueAtIndex");
  const void* old = a->values[static_cast<size_t>(idx)];
  a->values.erase(a->values.begin() + idx);
  a->drop(old);
}

void CFArrayRemoveAllValues(CFMutableArrayRef theArray) {
  Array* a = mutable_arg(theArray, "CFArrayRemoveAllValues");
  std::vector<const void*> old;
  old.swap(a->values);
  for (const void* v : old) a->drop(v);
}

void CFArraySortValues(CFMutableArrayRef theArray, CFRange range, CFComparatorFunction comparator,
                       void* context) {
  Array* a = mutable_arg(theArray, "CFArraySortValues");
  check_range(a, range, "CFArraySortValues");
  std::stable_sort(a->values.begin() + range.location,
                   a->values.begin() + range.location + range.length,
                   [&](const void* x, const void* y) {
                     return comparator(x, y, context) == kCFCompareLessThan;
                   });
}

}  // extern "C"

// CFBase.cpp: the object core: type registry, reference counting, the generic operations
// (CFRetain, CFRelease, CFEqual, CFHash, CFCopyDescription, CFShow), allocators and CFNull.
//
// The type registry is a fixed table of names filled once per type; reads and writes are
// atomic, so registration and lookups may run on any thread.

#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFString.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "platform/objects/cf_object.h"

// ---- Allocators: distinct tags; only their identity matters. ----
struct __CFAllocator {
  int tag;
};

namespace {
constexpr __CFAllocator kSystemDefaultAllocator{1};
constexpr __CFAllocator kMallocAllocator{2};
constexpr __CFAllocator kNullAllocator{3};
}  // namespace

extern "C" {
const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFAllocatorRef kCFAllocatorSystemDefault = &kSystemDefaultAllocator;
const CFAllocatorRef kCFAllocatorMalloc = &kMallocAllocator;
const CFAllocatorRef kCFAllocatorNull = &kNullAllocator;
}

namespace qkcf {

namespace {

constexpr CFTypeID kMaxTypes = 1024;

// Names of the types by id; the built-in ones are there from the start.
std::atomic<const char*> g_type_names[kMaxTypes] = {
    nullptr,  "CFNull",  "CFBoolean",    "CFNumber", "CFString",
    "CFData", "CFArray", "CFDictionary", "CFDate",
};
std::atomic<CFTypeID> g_next_type_id{kFirstRegisteredTypeID};

}  // namespace

CFTypeID registerType(const char* name) {
  CFTypeID id = g_next_type_id.fetch_add(1, std::memory_order_relaxed);
  if (id >= kMaxTypes) fatal("registerType", "too many object types (registering %s)", name);
  g_type_names[id].store(name, std::memory_order_release);
  return id;
}

const char* typeName(CFTypeID id) {
  if (id >= kMaxTypes) return nullptr;
  return g_type_names[id].load(std::memory_order_acquire);
}

void fatal(const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "%s: ", function);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::fflush(stderr);
  std::abort();
}

void Object::retain() const {
  if (isImmortal()) return;
  count_.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Arrays and dictionaries whose last reference went while another one was being destroyed on
// this thread: they wait here instead of being destroyed inside it, so releasing a tree costs
// a loop, not one C stack frame per level (a chain 200,000 levels deep is released safely).
// Collections met within kDirectDepth levels of the first are destroyed at once (a bounded
// recursion), deeper ones wait in the list: a wide, shallow tree (an array of a million
// dictionaries) goes without a list of a million entries.
thread_local std::vector<Object*>* t_pending = nullptr;
thread_local int t_depth = 0;
constexpr int kDirectDepth = 32;

bool isCollection(CFTypeID id) { return id == kArrayTypeID || id == kDictionaryTypeID; }

}  // namespace

void Object::release() const {
  if (isImmortal()) return;
  if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Object* self = const_cast<Object*>(this);
  if (!isCollection(type_id_)) {
    self->destroy();
    return;
  }
  if (t_pending != nullptr) {
    if (t_depth >= kDirectDepth) {
      t_pending->push_back(self);
      return;
    }
    ++t_depth;
    self->destroy();
    --t_depth;
    return;
  }
  std::vector<Object*> pending;
  t_pending = &pending;
  t_depth = 1;
  self->destroy();
  while (!pending.empty()) {
    Object* next = pending.back();
    pending.pop_back();
    t_depth = 1;
    next->destroy();
  }
  t_depth = 0;
  t_pending = nullptr;
}

CFIndex Object::retainCount() const {
  if (isImmortal()) return LONG_MAX;
  return static_cast<CFIndex>(count_.load(std::memory_order_relaxed));
}

CFHashCode Object::hash() const {
  uintptr_t p = reinterpret_cast<uintptr_t>(this);
  return static_cast<CFHashCode>(p ^ (p >> 4));
}

std::string Object::descriptionHead() const {
  const char* name = typeName(type_id_);
  char buf[96];
  std::snprintf(buf, sizeof buf, "<%s %p", name ? name : "CFType", static_cast<const void*>(this));
  return buf;
}

CFStringRef Object::copyDescription() const { return createString(descriptionHead() + ">"); }

std::string describeTree(const Object* root) {
  struct Open {
    const Object* object;
    DescriptionParts parts;
    size_t next = 0;
  };
  std::vector<Open> stack;
  std::unordered_set<const Object*> onPath;  // the containers open on the stack
  std::string out;
  auto open = [&](const Object* o) {
    onPath.insert(o);
    stack.push_back(Open{o, {}, 0});
    o->descriptionParts(&stack.back().parts);
    out += stack.back().parts.open;
  };
  open(root);
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.next == top.parts.items.size()) {
      out += top.parts.close;
      onPath.erase(top.object);
      stack.pop_back();
      continue;
    }
    const DescriptionParts::Item item = top.parts.items[top.next];
    if (top.next++ > 0) out += ", ";
    out += item.prefix;
    const Object* child = static_cast<const Object*>(item.value);
    if (item.describe == CFCopyDescription && child != nullptr && isCollection(child->typeID())) {
      if (onPath.count(child) != 0) {
        out += child->descriptionHead() + " (contains itself)>";
      } else {
        open(child);
      }
      continue;
    }
    if (item.describe != nullptr && item.value != nullptr) {
      CFStringRef d = item.describe(item.value);
      if (d != nullptr) {
        out += utf8(d);
        CFRelease(d);
        continue;
      }
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "<%p>", item.value);
    out += buf;
  }
  return out;
}

std::string describe(CFTypeRef cf) {
  if (cf == nullptr) return "(null)";
  CFStringRef d = fromRef(cf)->copyDescription();
  if (d == nullptr) return "(null)";
  std::string out = utf8(d);
  CFRelease(d);
  return out;
}

CFHashCode hashBytes(const void* data, size_t length) {
  // 64-bit multiply-xorshift over 8-byte words, then a final avalanche.
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ (length * 0xC2B2AE3D27D4EB4FULL);
  while (length >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h ^= w * 0x87C37B91114253D5ULL;
    h = (h << 31) | (h >> 33);
    h *= 0x4CF5AD432745937FULL;
    p += 8;
    length -= 8;
  }
  uint64_t tail = 0;
  for (size_t i = 0; i < length; ++i) tail |= static_cast<uint64_t>(p[i]) << (8 * i);
  h ^= tail * 0x87C37B91114253D5ULL;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return static_cast<CFHashCode>(h);
}

}  // namespace qkcf

// ---- CFNull ----
struct __CFNull final : public qkcf::Object {
  static CFTypeID staticTypeID() { return qkcf::kNullTypeID; }
  constexpr __CFNull() : Object(qkcf::kNullTypeID, qkcf::ImmortalTag{}) {}
  CFHashCode hash() const override { return 0x6e756c6cUL; }
  CFStringRef copyDescription() const override {
    return qkcf::createString(descriptionHead() + " [null]>");
  }
  void destroy() override {}
};

namespace {
__CFNull g_null;
}  // namespace

extern "C" {

const CFNullRef kCFNull = &g_null;

CFTypeID CFNullGetTypeID(void) { return qkcf::kNullTypeID; }

CFTypeRef CFRetain(CFTypeRef cf) {
  if (cf == nullptr) qkcf::fatal("CFRetain", "called with NULL");
  qkcf::fromRef(cf)->retain();
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (cf == nullptr) qkcf::fatal("CFRelease", "called with NULL");
  qkcf::fromRef(cf)->release();
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  if (cf == nullptr) qkcf::fatal("CFGetRetainCount", "called with NULL");
  return qkcf::fromRef(cf)->retainCount();
}

CFTypeID CFGetTypeID(CFTypeRef cf) {
  if (cf == nullptr) qkcf::fatal("CFGetTypeID", "called with NULL");
  return qkcf::fromRef(cf)->typeID();
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
  if (cf1 == nullptr || cf2 == nullptr) qkcf::fatal("CFEqual", "called with NULL");
  if (cf1 == cf2) return TRUE;
  const qkcf::Object* a = qkcf::fromRef(cf1);
  const qkcf::Object* b = qkcf::fromRef(cf2);
  if (a->typeID() != b->typeID()) return FALSE;
  return a->equal(*b) ? TRUE : FALSE;
}

CFHashCode CFHash(CFTypeRef cf) {
  if (cf == nullptr) qkcf::fatal("CFHash", "called with NULL");
  return qkcf::fromRef(cf)->hash();
}

CFStringRef CFCopyDescription(CFTypeRef cf) {
  if (cf == nullptr) return nullptr;
  return qkcf::fromRef(cf)->copyDescription();
}

CFStringRef CFCopyTypeIDDescription(CFTypeID type_id) {
  const char* name = qkcf::typeName(type_id);
  if (name == nullptr) return nullptr;
  return qkcf::createString(name);
}

void CFShow(CFTypeRef obj) {
  std::string text = qkcf::describe(obj);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // extern "C"

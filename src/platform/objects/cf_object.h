// cf_object.h: the C++ core behind every platform object (private to src/platform/).
//
// Every CFTypeRef points at a qkcf::Object: a common header holding the type id and an atomic
// reference count, with virtual destroy / equal / hash / copyDescription. The C functions
// (CFRetain, CFEqual, CFCopyDescription, ...) dispatch through it. Reference counting is
// thread-safe; everything else about an object is as safe as its type says (immutable objects
// may be shared, mutable ones are used by one thread at a time).
//
// How to add a type (CFURL, CFRunLoop, CFReadStream, ...), in its own .cpp:
//
//   // in the public header:  typedef const struct __CFURL* CFURLRef;
//   namespace {
//   class Url final : public qkcf::Object {
//    public:
//     static CFTypeID staticTypeID() {
//       static const CFTypeID id = qkcf::registerType("CFURL");  // once, thread-safe
//       return id;
//     }
//     Url() : Object(staticTypeID()) {}
//     bool equal(const Object& other) const override;    // other has the same type id
//     CFHashCode hash() const override;                  // consistent with equal
//     CFStringRef copyDescription() const override;      // optional
//     ~Url() override;                                   // release what it holds
//   };
//   }  // namespace
//   CFTypeID CFURLGetTypeID(void) { return Url::staticTypeID(); }
//   CFURLRef CFURLCreate...(...) { return qkcf::toRef<CFURLRef>(new Url(...)); }  // count 1
//   ... Url* u = qkcf::cast<Url>(url, __func__);   // aborts on NULL or another type
//
// A new object starts with a count of one (the create rule). When the count falls to zero
// destroy() runs; its default deletes the object. Never delete an object directly.
// makeImmortal() turns an object into a constant that CFRetain/CFRelease leave alone.
// Immortal objects held in namespace-scope variables of other files are initialised during
// static initialisation; read them only after main() starts, or through a function.

#ifndef QKCORE_SRC_PLATFORM_CF_OBJECT_H_
#define QKCORE_SRC_PLATFORM_CF_OBJECT_H_

#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFString.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qkcf {

// Registers a type and returns its new, process-unique id. name is the class name used in
// descriptions and CFCopyTypeIDDescription ("CFURL"); it must stay valid for the process (a
// literal). Thread-safe.
CFTypeID registerType(const char* name);

// The registered name of a type id, or nullptr when the id is unknown.
const char* typeName(CFTypeID id);

// Ids of the types defined in this folder's object files (CFBase, CFString, CFNumber, CFData,
// CFArray, CFDictionary, CFDate). Ids of registered types start after them.
enum BuiltinTypeID : CFTypeID {
  kNullTypeID = 1,
  kBooleanTypeID,
  kNumberTypeID,
  kStringTypeID,
  kDataTypeID,
  kArrayTypeID,
  kDictionaryTypeID,
  kDateTypeID,
  kFirstRegisteredTypeID = 16
};

// Tag for the constructor of constant (immortal) objects.
struct ImmortalTag {};

// The description of a container in pieces, so that nested containers are described without
// recursion (describeTree): the opening text, one item per value (a prefix such as "0 : " or
// "key = ", the value, and the callback that describes it), and the closing text.
struct DescriptionParts {
  struct Item {
    std::string prefix;
    const void* value;
    CFStringRef (*describe)(const void*);
  };
  std::string open, close;
  std::vector<Item> items;
};

class Object {
 public:
  explicit Object(CFTypeID type_id) : type_id_(static_cast<uint32_t>(type_id)), count_(1) {}
  // A constant object from birth; constexpr, so a namespace-scope constant of such a type is
  // ready before any dynamic initialisation runs.
  constexpr Object(CFTypeID type_id, ImmortalTag)
      : type_id_(static_cast<uint32_t>(type_id)), count_(kImmortal) {}
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  CFTypeID typeID() const { return type_id_; }

  // Called once when the last reference goes. The default deletes the object.
  virtual void destroy() { delete this; }
  // Value equality with another object of the same type id (CFEqual checks the ids first and
  // identical pointers are equal without a call). Default: identity.
  virtual bool equal(const Object& other) const { return this == &other; }
  // A hash consistent with equal(). Default: the address.
  virtual CFHashCode hash() const;
  // New description string (the caller releases it). Default: "<CFTypeName 0x...>".
  virtual CFStringRef copyDescription() const;
  // For containers: fills parts and returns true (describeTree walks them). Default: false.
  virtual bool descriptionParts(DescriptionParts* parts) const {
    (void)parts;
    return false;
  }

  // Reference counting (CFRetain / CFRelease / CFGetRetainCount use these).
  void retain() const;
  void release() const;
  CFIndex retainCount() const;

  // Makes the object a constant: never destroyed, count frozen. Call before sharing it.
  void makeImmortal() { count_.store(kImmortal, std::memory_order_relaxed); }
  bool isImmortal() const { return count_.load(std::memory_order_relaxed) == kImmortal; }

  // The "<CFTypeName 0x55d0c0a1b2c0" head that descriptions start with (no closing '>').
  std::string descriptionHead() const;

 protected:
  virtual ~Object() = default;

 private:
  static constexpr uint32_t kImmortal = 0xFFFFFFFFu;
  // 32 bits each, so that the header is 16 bytes with the virtual table pointer: the smallest
  // objects (numbers, empty containers) are a few words, and millions of them fill a tree.
  const uint32_t type_id_;
  mutable std::atomic<uint32_t> count_;
};

// Prints "<function>: <message>" and a newline to standard error and aborts: the response to
// programmer errors (NULL objects, wrong types, bad indexes, mutating immutable objects).
[[noreturn]] void fatal(const char* function, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The object behind a reference (no check).
inline Object* fromRef(CFTypeRef cf) { return const_cast<Object*>(static_cast<const Object*>(cf)); }

// A reference for an object, typed as the public opaque type (CFStringRef, CFURLRef, ...).
template <class Ref>
inline Ref toRef(const Object* object) {
  return reinterpret_cast<Ref>(const_cast<void*>(static_cast<const void*>(object)));
}

// The object of type T behind cf. Aborts naming function when cf is NULL or of another type.
// T declares `static CFTypeID staticTypeID()`.
template <class T>
inline T* cast(CFTypeRef cf, const char* function) {
  if (cf == nullptr) fatal(function, "NULL object argument");
  Object* o = fromRef(cf);
  if (o->typeID() != T::staticTypeID()) {
    const char* got = typeName(o->typeID());
    const char* want = typeName(T::staticTypeID());
    fatal(function, "object %p is a %s, expected a %s", cf, got ? got : "(unknown type)",
          want ? want : "(unknown type)");
  }
  return static_cast<T*>(o);
}

// True when cf is non-NULL and of type T.
template <class T>
inline bool isA(CFTypeRef cf) {
  return cf != nullptr && fromRef(cf)->typeID() == T::staticTypeID();
}

// ---- String helpers for the other platform files ----

// New immutable string from UTF-8 bytes (no terminator needed); NULL when they are not valid
// UTF-8.
CFStringRef createString(std::string_view utf8);
// New immutable string taking the UTF-16 units.
CFStringRef createString(std::u16string&& units);
// New mutable string taking the UTF-16 units.
CFMutableStringRef createMutableString(std::u16string&& units);
// The UTF-8 form of a string; a lone surrogate becomes U+FFFD. REQUIRES: a string.
std::string utf8(CFStringRef string);
// The units of a string (borrowed; valid while the string lives and is not mutated).
const std::u16string& units(CFStringRef string);
// An immortal string (for exported constants such as run-loop mode names); the same text
// gives the same object (shared with CFSTR).
CFStringRef constantString(const char* utf8);
// The description of any object as UTF-8 ("(null)" for NULL).
std::string describe(CFTypeRef cf);
// The description of a container with every nested container whose values are described by
// CFCopyDescription walked with an explicit stack (any depth, no recursion); a container met
// again inside itself is named, not entered again.
std::string describeTree(const Object* root);

// New immutable data taking the bytes (no copy).
CFDataRef createData(std::string&& bytes);

// New array with the standard callbacks (kCFTypeArrayCallBacks) that takes the values and the
// one reference the caller holds on each (no copy, no retain): a reader that collected a
// million values hands them over without a second array of them.
CFArrayRef createArrayTaking(std::vector<const void*>&& values, bool isMutable);

// ---- Hashing ----
// A fast 64-bit hash of bytes (for hash() implementations).
CFHashCode hashBytes(const void* data, size_t length);
// Mixes two hashes (for composite keys).
inline CFHashCode hashCombine(CFHashCode a, CFHashCode b) {
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

}  // namespace qkcf

#endif  // QKCORE_SRC_PLATFORM_CF_OBJECT_H_

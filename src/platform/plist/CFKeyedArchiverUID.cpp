// CFKeyedArchiverUID.cpp: the UID values of binary property lists (the object references of
// keyed archives): an immutable unsigned 64-bit value, equal to another UID of the same value.
// XML property lists cannot carry them, so the writer refuses a tree that holds one.
#include <inttypes.h>
#include <qkcore/platform/CFPropertyList.h>
#include <stdio.h>

#include "platform/objects/cf_object.h"
#include "platform/plist/CFPropertyListInternal.h"

namespace {

class KeyedArchiverUID final : public qkcf::Object {
 public:
  static CFTypeID staticTypeID() {
    static const CFTypeID id = qkcf::registerType("CFKeyedArchiverUID");
    return id;
  }
  explicit KeyedArchiverUID(uint64_t value) : Object(staticTypeID()), value_(value) {}
  bool equal(const Object &other) const override {
    return value_ == static_cast<const KeyedArchiverUID &>(other).value_;
  }
  CFHashCode hash() const override { return static_cast<CFHashCode>(value_); }
  CFStringRef copyDescription() const override {
    char buf[48];
    snprintf(buf, sizeof buf, ">{value = %" PRIu64 "}", value_);
    return qkcf::createString(descriptionHead() + buf);
  }
  uint64_t value() const { return value_; }

 private:
  const uint64_t value_;
};

}  // namespace

namespace qk_plist {

CFTypeRef createKeyedArchiverUID(uint64_t value) {
  return qkcf::toRef<CFTypeRef>(new KeyedArchiverUID(value));
}

}  // namespace qk_plist

extern "C" {

CFTypeID QKPlatformKeyedArchiverUIDGetTypeID(void) { return KeyedArchiverUID::staticTypeID(); }

uint64_t QKPlatformKeyedArchiverUIDGetValue(CFTypeRef uid) {
  return qkcf::cast<KeyedArchiverUID>(uid, "QKPlatformKeyedArchiverUIDGetValue")->value();
}

}  // extern "C"

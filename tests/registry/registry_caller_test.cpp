// What an application writing against the registry's header meets: typed getters that tell a
// value of the wrong size or type from a missing one, and one key callback serving two
// registries keyed differently through their key contexts.
#include <gtest/gtest.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/registry/QKRegistry.h>
#include <stdint.h>

#include <string>

#include "common/scoped_temp_dir.h"

namespace {

CFURLRef urlOf(const std::string &path) {
  CFStringRef s = CFStringCreateWithCString(nullptr, path.c_str(), kCFStringEncodingUTF8);
  CFURLRef u = CFURLCreateWithFileSystemPath(nullptr, s, kCFURLPOSIXPathStyle, FALSE);
  CFRelease(s);
  return u;
}

QKRegistry *openAt(const std::string &path) {
  CFURLRef u = urlOf(path);
  QKRegistry *reg = qkRegistryCreateWithURL(u, nullptr);
  CFRelease(u);
  return reg;
}

// A stored 5000000000 once read back through the 32-bit getter as 0 with code 0, exactly as a
// missing key does. A value that is there but does not fit gives code 9 ("Invalid value
// type"); only a missing one leaves the code alone.
TEST(RegistryCaller, GetterTellsAValueThatDoesNotFitFromAMissingOne) {
  qktest::ScopedTempDir dir("registry_caller");
  QKRegistry *reg = openAt(dir.file("r.plist"));
  ASSERT_NE(reg, nullptr);
  int64_t big = 5000000000LL;
  double half = 0.5;
  int32_t i300 = 300, i7 = 7;
  CFNumberRef nBig = CFNumberCreate(nullptr, kCFNumberSInt64Type, &big);
  CFNumberRef nHalf = CFNumberCreate(nullptr, kCFNumberFloat64Type, &half);
  CFNumberRef n300 = CFNumberCreate(nullptr, kCFNumberSInt32Type, &i300);
  CFNumberRef n7 = CFNumberCreate(nullptr, kCFNumberSInt32Type, &i7);
  qkRegistrySetValue(reg, CFSTR("big"), nBig);
  qkRegistrySetValue(reg, CFSTR("half"), nHalf);
  qkRegistrySetValue(reg, CFSTR("i300"), n300);
  qkRegistrySetValue(reg, CFSTR("i7"), n7);
  qkRegistrySetCStrValue(reg, CFSTR("text"), "7");
  for (CFNumberRef n : {nBig, nHalf, n300, n7}) CFRelease(n);

  struct Case {
    const char *what;
    double (*read)(QKRegistry *);  // the getter's result as a double
    double value;
    int code;  // qkRegistryError afterwards (it is 0 before each read)
  } cases[] = {
      {"int of 5000000000",
       [](QKRegistry *r) { return (double)qkRegistryCopyIntValue(r, CFSTR("big")); }, 0, 9},
      {"int of 0.5", [](QKRegistry *r) { return (double)qkRegistryCopyIntValue(r, CFSTR("half")); },
       0, 9},
      {"int of a string",
       [](QKRegistry *r) { return (double)qkRegistryCopyIntValue(r, CFSTR("text")); }, 0, 9},
      {"bool of 300",
       [](QKRegistry *r) { return (double)qkRegistryCopyBoolValue(r, CFSTR("i300")); }, 0, 9},
      {"double of a string",
       [](QKRegistry *r) { return qkRegistryCopyDoubleValue(r, CFSTR("text")); }, 0, 9},
      {"int of missing",
       [](QKRegistry *r) { return (double)qkRegistryCopyIntValue(r, CFSTR("none")); }, 0, 0},
      {"double of missing",
       [](QKRegistry *r) { return qkRegistryCopyDoubleValue(r, CFSTR("none")); }, 0, 0},
      {"int of 7", [](QKRegistry *r) { return (double)qkRegistryCopyIntValue(r, CFSTR("i7")); }, 7,
       0},
      {"double of 5000000000",
       [](QKRegistry *r) { return qkRegistryCopyDoubleValue(r, CFSTR("big")); }, 5e9, 0},
  };
  for (const Case &c : cases) {
    qkRegistrySetIntValue(reg, CFSTR("reset"), 0);  // both codes 0
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.read(reg), c.value) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(qkRegistryError(reg), c.code) << c.what;
    EXPECT_EQ(lastErrorCode, c.code) << c.what;
    EXPECT_EQ(err.find("Core error: Invalid value type. In ") == 0, c.code == 9) << c.what << err;
  }
  qkRegistryCloseDiscardingChanges(reg);
}

// Each registry's callback gets the context its creator gave, on the load and on every save, so
// two registries keyed differently need no globals; NULL remains the default.
struct Keyed {
  std::string key;
  int calls = 0;
};

void *keyOfContext(uint32_t *length, void *context) {
  if (context == nullptr) return nullptr;  // no context: no key
  Keyed *k = static_cast<Keyed *>(context);
  ++k->calls;
  *length = (uint32_t)k->key.size();
  return &k->key[0];
}

TEST(RegistryCaller, KeyCallbackGetsItsRegistrysContext) {
  qktest::ScopedTempDir dir("registry_caller");
  Keyed a{"the key of registry a"}, b{"another key, for b"};
  CFURLRef ua = urlOf(dir.file("a.plist")), ub = urlOf(dir.file("b.plist"));
  for (int round = 0; round < 2; ++round) {  // the first saves, the second loads and checks
    QKRegistry *ra = qkRegistryCreateWithURLAndKeyContext(ua, keyOfContext, &a);
    QKRegistry *rb = qkRegistryCreateWithURLAndKeyContext(ub, keyOfContext, &b);
    ASSERT_NE(ra, nullptr);
    ASSERT_NE(rb, nullptr);
    if (round == 0) {
      qkRegistrySetIntValue(ra, CFSTR("which"), 1);
      qkRegistrySetIntValue(rb, CFSTR("which"), 2);
    } else {
      EXPECT_EQ(qkRegistryCopyIntValue(ra, CFSTR("which")), 1);
      EXPECT_EQ(qkRegistryCopyIntValue(rb, CFSTR("which")), 2);
    }
    EXPECT_EQ(qkRegistryClose(ra), 0);
    EXPECT_EQ(qkRegistryClose(rb), 0);
  }
  EXPECT_EQ(a.calls, 2);  // one save, one load
  EXPECT_EQ(b.calls, 2);
  // Without its context the callback has no key, and the file stays as it is.
  testing::internal::CaptureStderr();
  QKRegistry *wrong = qkRegistryCreateWithURLKeepingDamaged(ua, keyOfContext);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(wrong, nullptr);
  // The context can change on an open handle: the next save uses the new one.
  testing::internal::CaptureStderr();
  QKRegistry *ra = qkRegistryCreateWithURLAndKeyContext(ua, keyOfContext, &a);
  ASSERT_NE(ra, nullptr);
  qkRegistrySetKeyCallbackContext(ra, &b);
  qkRegistrySetIntValue(ra, CFSTR("which"), 3);
  EXPECT_EQ(qkRegistryClose(ra), 0);
  QKRegistry *underB = qkRegistryCreateWithURLAndKeyContext(ua, keyOfContext, &b);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(underB, nullptr);
  EXPECT_EQ(qkRegistryCopyIntValue(underB, CFSTR("which")), 3);
  qkRegistryClose(underB);
  qkRegistrySetKeyCallbackContext(nullptr, &a);  // a NULL handle: nothing
  CFRelease(ua);
  CFRelease(ub);
}

}  // namespace

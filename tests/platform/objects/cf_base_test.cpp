// Tests of the object core: reference counts, immortal constants, type ids and registration,
// generic equality and descriptions, CFShow, CFNull and CFDate, and the abort on programmer
// errors.

#include <gtest/gtest.h>
#include <qkcore/platform/CoreFoundation.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "platform/objects/cf_object.h"

namespace {

std::string Utf8(CFStringRef s) { return qkcf::utf8(s); }

// CFCopyDescription hands back a reference the caller owns, so the text is copied into a
// std::string before that reference is released.
std::string Describe(CFTypeRef cf) {
  CFStringRef d = CFCopyDescription(cf);
  std::string out = Utf8(d);
  CFRelease(d);
  return out;
}

TEST(CFBase, RetainReleaseCounts) {
  CFStringRef s = CFStringCreateWithCString(nullptr, "counted", kCFStringEncodingUTF8);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(CFGetRetainCount(s), 1);
  EXPECT_EQ(CFRetain(s), s);
  EXPECT_EQ(CFGetRetainCount(s), 2);
  CFRelease(s);
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRelease(s);  // last reference: ASan reports a leak or double free if counting is wrong
}

// Each pass retains, releases and retains again, a net gain of one, so four threads of 10,000
// passes must leave 1 + 40,000 references. A count updated without atomic operations could lose
// some of these and miss the total. The reference held by the test keeps the count above zero
// throughout.
TEST(CFBase, AtomicCountsAcrossThreads) {
  CFNumberRef n = nullptr;
  int v = 7;
  n = CFNumberCreate(nullptr, kCFNumberIntType, &v);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([n] {
      for (int k = 0; k < 10000; ++k) {
        CFRetain(n);
        CFRelease(n);
        CFRetain(n);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(CFGetRetainCount(n), 1 + 4 * 10000);
  // Gives back the 40,000 surplus references, so the final release below is the one that destroys
  // the number.
  for (int k = 0; k < 4 * 10000; ++k) CFRelease(n);
  EXPECT_EQ(CFGetRetainCount(n), 1);
  CFRelease(n);
}

TEST(CFBase, ConstantsAreImmortal) {
  const CFTypeRef constants[] = {CFSTR("immortal"), kCFBooleanTrue, kCFBooleanFalse, kCFNull};
  for (CFTypeRef c : constants) {
    // The starting count is read rather than assumed, because the test only requires that releases
    // and retains leave it unchanged.
    CFIndex before = CFGetRetainCount(c);
    for (int k = 0; k < 5; ++k) CFRelease(c);  // more releases than retains: still alive
    CFRetain(c);
    EXPECT_EQ(CFGetRetainCount(c), before);
    CFStringRef d = CFCopyDescription(c);  // still usable
    EXPECT_NE(d, nullptr);
    CFRelease(d);
  }
}

TEST(CFBase, TypeIdsAreDistinctAndNamed) {
  struct Case {
    CFTypeID id;
    const char* name;
  } cases[] = {
      {CFStringGetTypeID(), "CFString"},   {CFNumberGetTypeID(), "CFNumber"},
      {CFBooleanGetTypeID(), "CFBoolean"}, {CFDataGetTypeID(), "CFData"},
      {CFArrayGetTypeID(), "CFArray"},     {CFDictionaryGetTypeID(), "CFDictionary"},
      {CFDateGetTypeID(), "CFDate"},       {CFNullGetTypeID(), "CFNull"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    CFStringRef name = CFCopyTypeIDDescription(cases[i].id);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(Utf8(name), cases[i].name);
    CFRelease(name);
    // Starting at i + 1 compares each pair of ids once and never an id with itself.
    for (size_t j = i + 1; j < std::size(cases); ++j) EXPECT_NE(cases[i].id, cases[j].id);
  }
  EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
  EXPECT_EQ(CFGetTypeID(kCFNull), CFNullGetTypeID());
  // An id that no type holds gives a null name instead of aborting.
  EXPECT_EQ(CFCopyTypeIDDescription(9999), nullptr);
}

// A type defined the way other platform files define theirs.
class Point final : public qkcf::Object {
 public:
  static CFTypeID staticTypeID() {
    // The function-local static registers the type once, on the first call, so every Point carries
    // the same id.
    static const CFTypeID id = qkcf::registerType("QKTestPoint");
    return id;
  }
  // The counter is borrowed and written by the destructor, so it must outlive the object.
  Point(int x, int y, int* destroyed) : Object(staticTypeID()), x(x), y(y), destroyed(destroyed) {}
  ~Point() override { ++*destroyed; }
  bool equal(const Object& o) const override {
    // The cast is unchecked, so this is valid only when o is also a Point.
    const Point& p = static_cast<const Point&>(o);
    return x == p.x && y == p.y;
  }
  // Built from the same two fields that equal compares, so equal points hash alike.
  CFHashCode hash() const override { return qkcf::hashCombine(x, y); }
  int x, y;
  int* destroyed;
};

TEST(CFBase, RegisteredTypeDispatches) {
  int destroyed = 0;
  // Each new object starts with one reference, owned by the test; the single CFRelease of each
  // below runs its destructor.
  CFTypeRef a = qkcf::toRef<CFTypeRef>(new Point(1, 2, &destroyed));
  CFTypeRef b = qkcf::toRef<CFTypeRef>(new Point(1, 2, &destroyed));
  CFTypeRef c = qkcf::toRef<CFTypeRef>(new Point(2, 1, &destroyed));
  EXPECT_GE(CFGetTypeID(a), static_cast<CFTypeID>(qkcf::kFirstRegisteredTypeID));
  EXPECT_TRUE(CFEqual(a, b));
  EXPECT_EQ(CFHash(a), CFHash(b));
  EXPECT_FALSE(CFEqual(a, c));
  EXPECT_FALSE(CFEqual(a, CFSTR("x")));  // different types are never equal
  EXPECT_EQ(qkcf::cast<Point>(a, "test")->y, 2);
  EXPECT_TRUE(qkcf::isA<Point>(a));
  EXPECT_FALSE(qkcf::isA<Point>(CFSTR("x")));
  // Only the prefix is compared, since the address that follows differs between runs.
  EXPECT_EQ(Describe(a).rfind("<QKTestPoint 0x", 0), 0u) << Describe(a);
  CFStringRef name = CFCopyTypeIDDescription(CFGetTypeID(a));
  EXPECT_EQ(Utf8(name), "QKTestPoint");
  CFRelease(name);
  CFRelease(a);
  CFRelease(b);
  EXPECT_EQ(destroyed, 2);
  CFRelease(c);
  EXPECT_EQ(destroyed, 3);
}

TEST(CFBase, ShowPrintsDescriptionAndNewline) {
  CFArrayRef empty = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
  struct Case {
    CFTypeRef obj;
    std::string expect_prefix;
  } cases[] = {
      {CFSTR("hello"), "hello\n"},
      {nullptr, "(null)\n"},
      {kCFBooleanTrue, "true\n"},
      {empty, "<CFArray 0x"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    CFShow(c.obj);
    std::string got = testing::internal::GetCapturedStderr();
    // A search limited to position 0 makes this a prefix test. The array's text contains an
    // address, so its entry gives only the fixed beginning and the newline is checked separately.
    EXPECT_EQ(got.rfind(c.expect_prefix, 0), 0u) << got;
    EXPECT_EQ(got.back(), '\n');
  }
  CFRelease(empty);
}

TEST(CFBase, DatesCompareAndDescribe) {
  CFDateRef epoch = CFDateCreate(nullptr, 0.0);
  CFDateRef later = CFDateCreate(nullptr, 86400.5);
  // Negative zero equals zero but has a different sign bit, so a hash taken from the raw bits
  // would break the rule that equal objects hash alike.
  CFDateRef epoch2 = CFDateCreate(nullptr, -0.0);
  EXPECT_EQ(CFDateCompare(epoch, later, nullptr), kCFCompareLessThan);
  EXPECT_EQ(CFDateCompare(later, epoch, nullptr), kCFCompareGreaterThan);
  EXPECT_TRUE(CFEqual(epoch, epoch2));
  EXPECT_EQ(CFHash(epoch), CFHash(epoch2));
  EXPECT_DOUBLE_EQ(CFDateGetTimeIntervalSinceDate(later, epoch), 86400.5);
  EXPECT_NE(Describe(epoch).find("2001-01-01 00:00:00 +0000"), std::string::npos);
  // 86400.5 seconds is one day and a half second past the 2001 reference date; the description
  // shows no fraction.
  EXPECT_NE(Describe(later).find("2001-01-02 00:00:00 +0000"), std::string::npos);
  // The current time is after 2020 and before 2100 in absolute time.
  CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
  // Adding the constant turns seconds since 2001 into Unix seconds, the scale of both bounds.
  EXPECT_GT(now + kCFAbsoluteTimeIntervalSince1970, 1577836800.0);
  EXPECT_LT(now + kCFAbsoluteTimeIntervalSince1970, 4102444800.0);
  CFRelease(epoch);
  CFRelease(later);
  CFRelease(epoch2);
}

using CFBaseDeathTest = testing::Test;

TEST_F(CFBaseDeathTest, ProgrammerErrorsAbortWithAMessage) {
  // EXPECT_DEATH runs the statement in a child process and matches its stderr against the pattern,
  // so the test itself survives each abort.
  EXPECT_DEATH(CFRelease(nullptr), "CFRelease: called with NULL");
  EXPECT_DEATH(CFRetain(nullptr), "CFRetain: called with NULL");
  int v = 1;
  CFNumberRef n = CFNumberCreate(nullptr, kCFNumberIntType, &v);
  // A number passed where a string is expected.
  EXPECT_DEATH(CFStringGetLength(reinterpret_cast<CFStringRef>(n)),
               "CFStringGetLength: object 0x[0-9a-f]+ is a CFNumber, expected a CFString");
  // The aborts happen in child processes, so this process still owns its reference.
  CFRelease(n);
}

}  // namespace

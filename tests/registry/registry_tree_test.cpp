// The registry tree (key paths, read, write, remove), the storable-value rules and the argument
// checks with their codes and report lines. (The folder services are tested with cf_helpers.)
#include <gtest/gtest.h>
#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFData.h>
#include <qkcore/platform/CFDate.h>
#include <qkcore/platform/CFNumber.h>

#include <string>

#include "registry/qk_registry_core.h"
#include "registry/qk_registry_handle.h"

namespace {

// This helper and num follow the Create rule: the caller owns the returned object and has to
// release it. The tests keep their own reference while the tree holds another, which lets them
// compare what is read back with the original pointer.
CFStringRef cf(const std::string &s) {
  return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}
CFNumberRef num(int v) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v); }

// Each test gets a fresh, empty root. The CFType callbacks make the dictionary compare keys by
// content and retain its values, so a key built from a new string still finds an entry stored
// under an equal one. Values are mostly checked with EXPECT_EQ on CFTypeRef, which compares
// pointers: the tests ask for the very same object, not an equal one.
class RegistryTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks);
  }
  void TearDown() override { CFRelease(root_); }

  // Only the temporary path string is released here; the caller's reference to value is untouched
  // and must still be dropped by the test.
  bool set(const std::string &path, CFTypeRef value) {
    CFStringRef p = cf(path);
    bool ok = setTreeNode(root_, p, value);
    CFRelease(p);
    return ok;
  }
  // The value at path (borrowed for the test: the added reference is dropped at once; the
  // tree still holds the object).
  CFTypeRef get(const std::string &path) {
    CFStringRef p = cf(path);
    CFTypeRef v = getTreeNode(root_, p);
    CFRelease(p);
    // CFRelease must not be given NULL, and a path that finds nothing yields exactly that.
    if (v) CFRelease(v);
    return v;
  }
  bool remove(const std::string &path) {
    CFStringRef p = cf(path);
    bool ok = removeTreeEntry(root_, p);
    CFRelease(p);
    return ok;
  }

  CFMutableDictionaryRef root_;
};

TEST_F(RegistryTree, WriteCreatesIntermediateDictionariesAndPathsNormalise) {
  CFNumberRef v = num(42);
  // Starting from an empty root, this one write has to make the dictionaries a and a/b before it
  // can store c, which is why a/b then counts one entry.
  ASSERT_TRUE(set("a/b/c", v));
  CFTypeRef a = get("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(CFGetTypeID(a), CFDictionaryGetTypeID());
  EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(get("a/b"))), 1);
  // Empty components before the last one are skipped, so all four spellings walk a, then b, and
  // read c.
  for (const char *p : {"a/b/c", "a//b/c", "/a/b/c", "//a/b//c"}) EXPECT_EQ(get(p), v) << p;
  EXPECT_EQ(get("a/b/"), get("a/b"));  // an empty last component reads the node itself
  EXPECT_EQ(get("/"), root_);
  EXPECT_EQ(get(""), root_);
  EXPECT_FALSE(set("a/b/", v));  // no key to write under
  EXPECT_FALSE(set("", v));
  CFRelease(v);
}

TEST_F(RegistryTree, ValuesAreStoredByReferenceAndReplaced) {
  CFStringRef s = cf("value");
  // Counts are compared with this starting value rather than with fixed numbers. If it is 1, the
  // string goes to 2 when stored, 3 when read, 2 after the read is released and back to 1 when the
  // number replaces it.
  CFIndex before = CFGetRetainCount(s);
  ASSERT_TRUE(set("k", s));
  EXPECT_EQ(CFGetRetainCount(s), before + 1);  // retained, not copied
  CFStringRef p = cf("k");
  // getTreeNode is called directly because get() drops the added reference at once, which would
  // hide the count being tested.
  CFTypeRef read = getTreeNode(root_, p);
  EXPECT_EQ(read, s);
  EXPECT_EQ(CFGetRetainCount(s), before + 2);  // the read adds one for the caller
  CFRelease(read);
  CFNumberRef n = num(1);
  ASSERT_TRUE(set("k", n));
  EXPECT_EQ(CFGetRetainCount(s), before);  // the old value was released
  EXPECT_EQ(get("k"), n);
  CFRelease(n);
  CFRelease(p);
  CFRelease(s);
}

TEST_F(RegistryTree, KeysAreExactAndPathsWithoutSlashAddressTheRoot) {
  CFNumberRef one = num(1), two = num(2);
  ASSERT_TRUE(set("Name", one));
  // The two keys differ only in case and must become separate entries; if case were folded, this
  // write would replace the first and the root would count 1.
  ASSERT_TRUE(set("name", two));
  EXPECT_EQ(get("Name"), one);
  EXPECT_EQ(get("name"), two);
  EXPECT_EQ(CFDictionaryGetCount(root_), 2);
  EXPECT_EQ(get("NAME"), nullptr);
  CFRelease(one);
  CFRelease(two);
}

TEST_F(RegistryTree, LocateReturnsTheContainerAndTheLastComponent) {
  CFNumberRef v = num(7);
  ASSERT_TRUE(set("x/y/z", v));
  // The container is the node reached by all components but the last, and it need not be a
  // dictionary: x/y/z/w stops at the number stored in z and returns it with "w". One component
  // more would have to step through that number, so x/y/z/w/v finds nothing. A path with no slash,
  // or only a leading one, has the root as its container.
  struct Case {
    const char *path;
    const char *container;  // the key path of the node expected, or nullptr for none
    const char *last;
  } cases[] = {{"x/y/z", "x/y", "z"},     {"x/y/", "x/y", ""},    {"z", "/", "z"},
               {"/x", "/", "x"},          {"x/q/z", nullptr, ""}, {"x/y/z/w", "x/y/z", "w"},
               {"x/y/z/w/v", nullptr, ""}};
  for (const Case &c : cases) {
    CFStringRef p = cf(c.path);
    // Reset for each row, so that a failed lookup can be seen to leave the slot alone.
    CFStringRef last = nullptr;
    CFTypeRef node = locateEntryByPath(root_, p, &last, FALSE);
    if (c.container == nullptr) {
      EXPECT_EQ(node, nullptr) << c.path;
      EXPECT_EQ(last, nullptr) << c.path;  // nothing through the slot on failure
    } else {
      EXPECT_EQ(node, get(c.container)) << c.path;
      // An ASSERT rather than an EXPECT, since CFEqual and CFRelease below cannot take NULL.
      ASSERT_NE(last, nullptr);
      CFStringRef want = cf(c.last);
      EXPECT_TRUE(CFEqual(last, want)) << c.path;
      CFRelease(want);
      // The last component comes back owned by the caller, while the node is borrowed from the
      // tree and is not released.
      CFRelease(last);
    }
    EXPECT_EQ(locateEntryByPath(root_, p, nullptr, FALSE), node);  // no slot: nothing leaks
    CFRelease(p);
  }
  CFRelease(v);
}

TEST_F(RegistryTree, WritesThroughAValueThatIsNotADictionaryFail) {
  CFStringRef s = cf("leaf");
  ASSERT_TRUE(set("s", s));
  CFNumberRef v = num(1);
  // Here the string is the container itself; in the next call it is a step on the way to the
  // container. Both must fail, and the leaf must not be replaced by a dictionary to make room.
  EXPECT_FALSE(set("s/x", v));
  EXPECT_FALSE(set("s/x/y", v));
  EXPECT_EQ(get("s"), s);
  EXPECT_FALSE(remove("s/x"));
  CFRelease(v);
  CFRelease(s);
}

TEST_F(RegistryTree, RemoveNeedsTheParentAndCreatesNothing) {
  CFNumberRef v = num(3);
  ASSERT_TRUE(set("p/k", v));
  // The result tells whether the container was found, not whether anything was deleted.
  EXPECT_TRUE(remove("p/missing"));  // parent exists: true even without the key
  EXPECT_TRUE(remove("p/k"));
  EXPECT_EQ(get("p/k"), nullptr);
  EXPECT_NE(get("p"), nullptr);
  EXPECT_FALSE(remove("nothere/k"));
  EXPECT_FALSE(remove("nothere/deeper/k"));
  EXPECT_EQ(get("nothere"), nullptr);
  // Only p is left, now an empty dictionary: removing its last key does not remove it, and the
  // failed removals added no nothere.
  EXPECT_EQ(CFDictionaryGetCount(root_), 1);
  EXPECT_TRUE(remove("p"));
  EXPECT_EQ(CFDictionaryGetCount(root_), 0);
  CFRelease(v);
}

TEST_F(RegistryTree, ArraysAreIndexedByTheLastComponent) {
  CFStringRef e0 = cf("zero"), e1 = cf("one"), e2 = cf("two");
  const void *items[] = {e0, e1, e2};
  CFArrayRef list = CFArrayCreate(nullptr, items, 3, &kCFTypeArrayCallBacks);
  ASSERT_TRUE(set("cfg/list", list));
  // The index is the leading number of the last component: "2abc" gives 2, "+1" gives 1, and "x",
  // with no digits, gives 0 and so reads the first element. Indexes outside the array, such as 9
  // and -1, give null. An array cannot be stepped through, so 1/x fails even though element 1
  // exists.
  struct Case {
    const char *path;
    CFTypeRef value;
  } cases[] = {{"cfg/list/1", e1},      {"cfg/list/0", e0},       {"cfg/list/2", e2},
               {"cfg/list/9", nullptr}, {"cfg/list/-1", nullptr}, {"cfg/list/x", e0},
               {"cfg/list/2abc", e2},   {"cfg/list/+1", e1},      {"cfg/list/1/x", nullptr},
               {"cfg/list/", list}};
  for (const Case &c : cases) EXPECT_EQ(get(c.path), c.value) << c.path;
  CFNumberRef v = num(1);
  EXPECT_FALSE(set("cfg/list/1", v));  // arrays are read, never written, through paths
  EXPECT_FALSE(remove("cfg/list/1"));
  CFRelease(v);
  CFRelease(list);
  CFRelease(e0);
  CFRelease(e1);
  CFRelease(e2);
}

// Strings and numbers, integer or real, are the base types. Arrays are storable when each element
// is, checked at every depth, so an empty one passes and nestedBad fails because of the boolean
// two levels down. Dictionaries are not held to that rule: one holding a boolean passes where an
// array holding it does not.
TEST(RegistryValues, StorableTypes) {
  CFStringRef s = cf("s");
  CFNumberRef n = num(5);
  double d = 1.5;
  CFNumberRef real = CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
  CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>("x"), 1);
  CFDateRef date = CFDateCreate(nullptr, 0);
  CFArrayRef empty = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
  const void *good[] = {s, n, empty};
  CFArrayRef mixed = CFArrayCreate(nullptr, good, 3, &kCFTypeArrayCallBacks);
  const void *nestedItems[] = {mixed};
  CFArrayRef nested = CFArrayCreate(nullptr, nestedItems, 1, &kCFTypeArrayCallBacks);
  const void *withBool[] = {s, kCFBooleanTrue};
  CFArrayRef boolArray = CFArrayCreate(nullptr, withBool, 2, &kCFTypeArrayCallBacks);
  const void *withData[] = {data};
  CFArrayRef dataArray = CFArrayCreate(nullptr, withData, 1, &kCFTypeArrayCallBacks);
  const void *deepBad[] = {boolArray};
  CFArrayRef nestedBad = CFArrayCreate(nullptr, deepBad, 1, &kCFTypeArrayCallBacks);
  const void *keys[] = {s};
  const void *vals[] = {kCFBooleanTrue};
  CFDictionaryRef dictWithBool = CFDictionaryCreate(
      nullptr, keys, vals, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  struct Case {
    const char *what;
    CFTypeRef value;
    bool base, storable;
  } cases[] = {
      {"string", s, true, true},
      {"integer", n, true, true},
      {"real", real, true, true},
      {"empty array", empty, false, true},
      {"array of storables", mixed, false, true},
      {"nested arrays", nested, false, true},
      {"dictionary holding a boolean", dictWithBool, false, true},
      {"array holding a boolean", boolArray, false, false},
      {"array holding data", dataArray, false, false},
      {"array of an array holding a boolean", nestedBad, false, false},
      {"boolean", kCFBooleanTrue, false, false},
      {"data", data, false, false},
      {"date", date, false, false},
      {"null", kCFNull, false, false},
      {"NULL", nullptr, false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(validBaseType(c.value), c.base) << c.what;
    EXPECT_EQ(validRegistryType(c.value), c.storable) << c.what;
  }
  // kCFBooleanTrue and kCFNull are shared constants not created here, so they are left out of this
  // list. The order does not matter, as the containers hold their own references to their
  // elements.
  for (CFTypeRef o : {(CFTypeRef)s, (CFTypeRef)n, (CFTypeRef)real, (CFTypeRef)data, (CFTypeRef)date,
                      (CFTypeRef)empty, (CFTypeRef)mixed, (CFTypeRef)nested, (CFTypeRef)boolArray,
                      (CFTypeRef)dataArray, (CFTypeRef)nestedBad, (CFTypeRef)dictWithBool})
    CFRelease(o);
}

// ---- The argument checks ----

// True when line is head, a decimal line number, then tail.
bool isReportLine(const std::string &line, const std::string &head, const std::string &tail) {
  // A line shorter than head also fails this comparison, so i can never start past the end of
  // line, where substr would throw.
  if (line.compare(0, head.size(), head) != 0) return false;
  size_t i = head.size(), digits = 0;
  while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i, ++digits;
  return digits > 0 && line.substr(i) == tail;
}
bool isCoreErrorLine(const std::string &line, const std::string &message) {
  // The line number is left open, so edits that move the checks within their source do not break
  // the test.
  return isReportLine(line, "Core error: " + message + ". In registry/QKRegistry, line ", ".\n");
}

TEST(RegistryChecks, CodesAndReportLines) {
  QKRegistry reg = {};
  struct Case {
    const char *what;
    bool (*check)(QKRegistry *);
    int code;
    const char *message;  // nullptr: passes, prints nothing, changes no code
  } cases[] = {
      {"NULL key path", [](QKRegistry *r) -> bool { return validateKeyPath(r, nullptr); }, 11,
       "Invalid registry key path"},
      {"empty key path", [](QKRegistry *r) -> bool { return validateKeyPath(r, CFSTR("")); }, 11,
       "Invalid registry key path"},
      {"NULL value", [](QKRegistry *r) -> bool { return validateValue(r, nullptr); }, 10,
       "Invalid value"},
      {"boolean value", [](QKRegistry *r) -> bool { return validateValue(r, kCFBooleanFalse); }, 9,
       "Invalid value type"},
      {"key path", [](QKRegistry *r) -> bool { return validateKeyPath(r, CFSTR("a")); }, 0,
       nullptr},
      {"string value", [](QKRegistry *r) -> bool { return validateValue(r, CFSTR("v")); }, 0,
       nullptr},
  };
  for (const Case &c : cases) {
    // Both codes start at 77, which no check in the table sets. A passing check must leave them
    // there, and a failing one must overwrite both, whatever the row before left in the shared
    // handle.
    reg.errorCode = 77;
    lastErrorCode = 77;
    testing::internal::CaptureStderr();
    bool ok = c.check(&reg);
    // Each capture has to be closed before the next one starts, as gtest allows only one on stderr
    // at a time.
    std::string err = testing::internal::GetCapturedStderr();
    if (c.message == nullptr) {
      EXPECT_TRUE(ok) << c.what;
      EXPECT_EQ(err, "") << c.what;
      EXPECT_EQ(reg.errorCode, 77) << c.what;
      EXPECT_EQ(lastErrorCode, 77) << c.what;
    } else {
      EXPECT_FALSE(ok) << c.what;
      EXPECT_TRUE(isCoreErrorLine(err, c.message)) << c.what << ": " << err;
      EXPECT_EQ(reg.errorCode, c.code) << c.what;
      EXPECT_EQ(lastErrorCode, c.code) << c.what;
    }
  }
  // Without a handle only the process-wide code is set.
  testing::internal::CaptureStderr();
  // The last table row passes and leaves lastErrorCode at 77, so the 10 expected below can only
  // come from this call.
  EXPECT_FALSE(validateValue(nullptr, nullptr));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(lastErrorCode, 10);
  // The code is process-wide, so it is cleared for tests that run later in the same process.
  lastErrorCode = 0;
}

}  // namespace

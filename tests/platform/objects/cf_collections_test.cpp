// Tests of arrays, dictionaries and data: retain semantics of the standard callbacks, raw
// pointer storage, insertion-order iteration through removals and replacements, large tables,
// equality, descriptions and the byte operations of data.

#include <gtest/gtest.h>
#include <qkcore/platform/CoreFoundation.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/objects/cf_object.h"

namespace {

CFStringRef U8(const char* s) {
  return CFStringCreateWithCString(nullptr, s, kCFStringEncodingUTF8);
}

CFNumberRef Int(int v) { return CFNumberCreate(nullptr, kCFNumberIntType, &v); }

std::vector<std::string> Keys(CFDictionaryRef d) {
  std::vector<const void*> keys(CFDictionaryGetCount(d));
  CFDictionaryGetKeysAndValues(d, keys.data(), nullptr);
  std::vector<std::string> out;
  for (const void* k : keys) out.push_back(qkcf::utf8(static_cast<CFStringRef>(k)));
  return out;
}

TEST(CFArray, RetainsWhatItStoresAndReleasesOnRemoval) {
  CFStringRef a = U8("a"), b = U8("b");
  CFMutableArrayRef arr = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(arr, a);
  CFArrayAppendValue(arr, a);
  EXPECT_EQ(CFGetRetainCount(a), 3);
  CFArraySetValueAtIndex(arr, 0, b);  // replace releases the old value
  EXPECT_EQ(CFGetRetainCount(a), 2);
  EXPECT_EQ(CFGetRetainCount(b), 2);
  CFArraySetValueAtIndex(arr, 1, a);  // replacing a value by itself keeps it alive
  EXPECT_EQ(CFGetRetainCount(a), 2);
  CFArrayRef copy = CFArrayCreateCopy(nullptr, arr);
  EXPECT_EQ(CFGetRetainCount(b), 3);
  CFArrayRemoveValueAtIndex(arr, 0);
  EXPECT_EQ(CFGetRetainCount(b), 2);
  CFArrayRemoveAllValues(arr);
  EXPECT_EQ(CFGetRetainCount(a), 2);  // still held by the copy
  CFRelease(copy);
  EXPECT_EQ(CFGetRetainCount(a), 1);
  EXPECT_EQ(CFGetRetainCount(b), 1);
  CFRelease(arr);
  CFRelease(a);
  CFRelease(b);
}

TEST(CFArray, OrderSearchSortAndRawPointers) {
  CFNumberRef n[5] = {Int(3), Int(1), Int(2), Int(1), Int(5)};
  CFMutableArrayRef arr = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (CFNumberRef x : n) CFArrayAppendValue(arr, x);
  CFNumberRef one = Int(1);  // another object, equal by value
  EXPECT_EQ(CFArrayGetFirstIndexOfValue(arr, CFRangeMake(0, 5), one), 1);
  EXPECT_EQ(CFArrayGetLastIndexOfValue(arr, CFRangeMake(0, 5), one), 3);
  EXPECT_EQ(CFArrayGetFirstIndexOfValue(arr, CFRangeMake(2, 1), one), kCFNotFound);
  EXPECT_TRUE(CFArrayContainsValue(arr, CFRangeMake(0, 5), one));
  CFArraySortValues(
      arr, CFRangeMake(0, 5),
      [](const void* a, const void* b, void*) {
        return CFNumberCompare(static_cast<CFNumberRef>(a), static_cast<CFNumberRef>(b), nullptr);
      },
      nullptr);
  // Stable: the first 1 (n[1]) stays before the second (n[3]).
  EXPECT_EQ(CFArrayGetValueAtIndex(arr, 0), n[1]);
  EXPECT_EQ(CFArrayGetValueAtIndex(arr, 1), n[3]);
  EXPECT_EQ(qkcf::describe(arr).substr(qkcf::describe(arr).find('{')),
            "{0 : 1, 1 : 1, 2 : 2, 3 : 3, 4 : 5}");
  CFArrayInsertValueAtIndex(arr, 5, one);
  CFArrayAppendArray(arr, arr, CFRangeMake(0, 2));
  EXPECT_EQ(CFArrayGetCount(arr), 8);
  int sum = 0;
  CFArrayApplyFunction(
      arr, CFRangeMake(0, CFArrayGetCount(arr)),
      [](const void* v, void* ctx) {
        int x;
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberIntType, &x);
        *static_cast<int*>(ctx) += x;
      },
      &sum);
  EXPECT_EQ(sum, 1 + 1 + 2 + 3 + 5 + 1 + 1 + 1);
  CFRelease(arr);
  for (CFNumberRef x : n) EXPECT_EQ(CFGetRetainCount(x), 1);
  for (CFNumberRef x : n) CFRelease(x);
  CFRelease(one);

  // NULL callbacks: raw pointers, compared by address, never retained.
  static int cells[3];
  const void* raw[] = {&cells[0], &cells[1], &cells[2]};
  CFArrayRef plain = CFArrayCreate(nullptr, raw, 3, nullptr);
  EXPECT_EQ(CFArrayGetValueAtIndex(plain, 2), &cells[2]);
  EXPECT_EQ(CFArrayGetFirstIndexOfValue(plain, CFRangeMake(0, 3), &cells[1]), 1);
  CFRelease(plain);
}

TEST(CFDictionary, RetainSemantics) {
  CFStringRef key = U8("key");
  CFNumberRef v1 = Int(1), v2 = Int(2);
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                       &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(d, key, v1);
  EXPECT_EQ(CFGetRetainCount(key), 2);
  EXPECT_EQ(CFGetRetainCount(v1), 2);
  CFDictionarySetValue(d, key, v2);  // replace: old value released, key kept once
  EXPECT_EQ(CFGetRetainCount(v1), 1);
  EXPECT_EQ(CFGetRetainCount(v2), 2);
  EXPECT_EQ(CFGetRetainCount(key), 2);
  CFDictionarySetValue(d, key, v2);  // same value again: count unchanged
  EXPECT_EQ(CFGetRetainCount(v2), 2);
  CFDictionaryAddValue(d, key, v1);  // present: no change
  EXPECT_EQ(CFDictionaryGetValue(d, key), v2);
  EXPECT_EQ(CFGetRetainCount(v1), 1);
  CFDictionaryReplaceValue(d, CFSTR("absent"), v1);  // absent: no change
  EXPECT_EQ(CFDictionaryGetCount(d), 1);
  CFDictionaryRef copy = CFDictionaryCreateCopy(nullptr, d);
  EXPECT_EQ(CFGetRetainCount(v2), 3);
  CFDictionaryRemoveValue(d, key);
  EXPECT_EQ(CFGetRetainCount(key), 2);  // the copy holds it
  EXPECT_EQ(CFGetRetainCount(v2), 2);
  CFRelease(copy);
  EXPECT_EQ(CFGetRetainCount(key), 1);
  EXPECT_EQ(CFGetRetainCount(v2), 1);
  CFDictionarySetValue(d, key, v1);
  CFRelease(d);  // destroy releases what is left
  EXPECT_EQ(CFGetRetainCount(key), 1);
  EXPECT_EQ(CFGetRetainCount(v1), 1);
  CFRelease(key);
  CFRelease(v1);
  CFRelease(v2);
}

TEST(CFDictionary, InsertionOrderThroughReplaceAndRemove) {
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                       &kCFTypeDictionaryValueCallBacks);
  const char* names[] = {"zeta", "alpha", "mid", "beta", "omega"};
  for (const char* n : names) {
    CFStringRef k = U8(n);
    CFDictionarySetValue(d, k, kCFBooleanTrue);
    CFRelease(k);
  }
  CFDictionarySetValue(d, CFSTR("alpha"), kCFBooleanFalse);  // keeps its place
  CFDictionaryRemoveValue(d, CFSTR("mid"));
  CFDictionarySetValue(d, CFSTR("mid"), kCFNull);  // re-added: goes last
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"zeta", "alpha", "beta", "omega", "mid"}));
  EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("alpha")), kCFBooleanFalse);
  EXPECT_TRUE(CFDictionaryContainsValue(d, kCFNull));
  CFDictionaryRef copy = CFDictionaryCreateCopy(nullptr, d);
  EXPECT_EQ(Keys(copy), Keys(d));
  EXPECT_TRUE(CFEqual(copy, d));
  std::string desc = qkcf::describe(copy);
  EXPECT_NE(desc.find("[5 pairs]>{zeta = true, alpha = false, beta = true"), std::string::npos)
      << desc;
  CFRelease(copy);
  CFRelease(d);
}

TEST(CFDictionary, ManyKeysWithRemovals) {
  // Registry-sized: 10,000 keys, every third removed, order and lookups intact.
  const int kCount = 10000;
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                       &kCFTypeDictionaryValueCallBacks);
  std::vector<CFStringRef> keys;
  for (int i = 0; i < kCount; ++i) {
    CFStringRef k = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("key-%d"), i);
    CFNumberRef v = Int(i);
    CFDictionarySetValue(d, k, v);
    CFRelease(v);
    keys.push_back(k);
  }
  for (int i = 0; i < kCount; i += 3) CFDictionaryRemoveValue(d, keys[i]);
  EXPECT_EQ(CFDictionaryGetCount(d), kCount - (kCount + 2) / 3);
  std::vector<const void*> ks(CFDictionaryGetCount(d)), vs(ks.size());
  CFDictionaryGetKeysAndValues(d, ks.data(), vs.data());
  int expect = 1;
  for (size_t j = 0; j < ks.size(); ++j) {
    int got;
    CFNumberGetValue(static_cast<CFNumberRef>(vs[j]), kCFNumberIntType, &got);
    ASSERT_EQ(got, expect);
    expect += (expect % 3 == 1) ? 1 : 2;
  }
  for (int i = 0; i < kCount; ++i) {
    const void* v = nullptr;
    bool present = CFDictionaryGetValueIfPresent(d, keys[i], &v);
    ASSERT_EQ(present, i % 3 != 0) << i;
    if (present) {
      int got;
      CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberIntType, &got);
      ASSERT_EQ(got, i);
    }
  }
  CFRelease(d);
  for (CFStringRef k : keys) {
    EXPECT_EQ(CFGetRetainCount(k), 1);
    CFRelease(k);
  }
}

TEST(CFDictionary, KeyCallbackVariants) {
  // Copy-string keys: a mutable key is copied, so changing it later does not move the entry.
  CFMutableStringRef mk = CFStringCreateMutableCopy(nullptr, 0, CFSTR("name"));
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(
      nullptr, 0, &kCFCopyStringDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(d, mk, kCFBooleanTrue);
  EXPECT_EQ(CFGetRetainCount(mk), 1);
  CFStringAppend(mk, CFSTR("-changed"));
  EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("name")), kCFBooleanTrue);
  EXPECT_FALSE(CFDictionaryContainsKey(d, mk));
  CFRelease(d);
  CFRelease(mk);

  // NULL callbacks: raw pointers by address, and a stored NULL value is told apart by
  // GetValueIfPresent.
  static int a, b;
  CFMutableDictionaryRef raw = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
  CFDictionarySetValue(raw, &a, &b);
  CFDictionarySetValue(raw, &b, nullptr);
  EXPECT_EQ(CFDictionaryGetValue(raw, &a), &b);
  const void* v = &a;
  EXPECT_TRUE(CFDictionaryGetValueIfPresent(raw, &b, &v));
  EXPECT_EQ(v, nullptr);
  EXPECT_FALSE(CFDictionaryGetValueIfPresent(raw, &v, nullptr));
  CFRelease(raw);

  // Immutable creation with a duplicate key: the later value wins.
  CFNumberRef one = Int(1), two = Int(2), uno = Int(1);
  const void* keys[] = {CFSTR("x"), CFSTR("y"), CFSTR("x")};
  const void* vals[] = {one, two, uno};
  CFDictionaryRef imm = CFDictionaryCreate(nullptr, keys, vals, 3, &kCFTypeDictionaryKeyCallBacks,
                                           &kCFTypeDictionaryValueCallBacks);
  EXPECT_EQ(CFDictionaryGetCount(imm), 2);
  EXPECT_EQ(CFDictionaryGetValue(imm, CFSTR("x")), uno);
  EXPECT_EQ(CFGetRetainCount(one), 1);
  // Number keys hash by value: a double 2.0 finds the entry stored under integer 2.
  CFMutableDictionaryRef bynum = CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(bynum, two, CFSTR("two"));
  double dv = 2.0;
  CFNumberRef d2 = CFNumberCreate(nullptr, kCFNumberDoubleType, &dv);
  EXPECT_EQ(CFDictionaryGetValue(bynum, d2), CFSTR("two"));
  CFRelease(d2);
  CFRelease(bynum);
  CFRelease(imm);
  CFRelease(one);
  CFRelease(two);
  CFRelease(uno);
}

// Edits that move the bytes (growth past the capacity, from a small buffer into a large one
// and on, replacing with more or fewer bytes, deleting at either end, shrinking and growing
// the length again) against a plain string doing the same.
TEST(CFData, EditsThatGrowAndShrinkMatchAPlainString) {
  CFMutableDataRef m = CFDataCreateMutable(nullptr, 0);
  std::string model;
  auto bytes = [](size_t n, char c) { return std::string(n, c); };
  struct Edit {
    char op;  // a append, r replace, d delete, l set the length to at
    size_t at, len;
    std::string with;
  } edits[] = {
      {'a', 0, 0, bytes(63, 'x')},
      {'a', 0, 0, bytes(2, 'y')},
      {'r', 10, 3, bytes(500, 'z')},
      {'r', 0, 400, "q"},
      {'d', 0, 5, ""},
      {'a', 0, 0, bytes(300000, 'w')},
      {'r', 100, 0, bytes(70000, 'v')},
      {'d', 1000, 300000, ""},
      {'a', 0, 0, bytes(3 << 20, 'u')},  // megabytes: the bytes so far move to the large buffer
      {'a', 0, 0, bytes(5 << 20, 't')},
      {'r', 10, 2 << 20, "s"},
      {'l', 7 << 20, 0, ""},  // new bytes are zero,
      {'l', 100, 0, ""},
      {'l', 6 << 20, 0, ""},  // also where bytes were before
      {'r', (6 << 20) - 1, 1, bytes(9 << 20, 'p')},
  };
  for (const Edit& e : edits) {
    const UInt8* w = reinterpret_cast<const UInt8*>(e.with.data());
    CFIndex n = static_cast<CFIndex>(e.with.size());
    if (e.op == 'a') {
      CFDataAppendBytes(m, w, n);
      model += e.with;
    } else if (e.op == 'r') {
      CFDataReplaceBytes(m, CFRangeMake(static_cast<CFIndex>(e.at), static_cast<CFIndex>(e.len)), w,
                         n);
      model.replace(e.at, e.len, e.with);
    } else if (e.op == 'd') {
      CFDataDeleteBytes(m, CFRangeMake(static_cast<CFIndex>(e.at), static_cast<CFIndex>(e.len)));
      model.erase(e.at, e.len);
    } else {
      CFDataSetLength(m, static_cast<CFIndex>(e.at));
      model.resize(e.at, '\0');
    }
    ASSERT_EQ(CFDataGetLength(m), static_cast<CFIndex>(model.size())) << e.op << e.at;
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(m)), model.size()) ==
                model)
        << e.op << " at " << e.at;
  }
  CFRelease(m);
}

TEST(CFData, ByteOperations) {
  const UInt8 abc[] = {'a', 'b', 'c'};
  CFMutableDataRef m = CFDataCreateMutable(nullptr, 0);
  EXPECT_NE(CFDataGetBytePtr(m), nullptr);
  CFDataAppendBytes(m, abc, 3);
  CFDataSetLength(m, 5);  // grows with zeros
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(m)), 5),
            std::string("abc\0\0", 5));
  CFDataIncreaseLength(m, 1);
  EXPECT_EQ(CFDataGetLength(m), 6);
  CFDataReplaceBytes(m, CFRangeMake(1, 4), abc, 3);  // "a" + "abc" + "\0"
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(m)), 5),
            std::string("aabc\0", 5));
  CFDataDeleteBytes(m, CFRangeMake(0, 1));
  CFDataAppendBytes(m, CFDataGetBytePtr(m), 2);  // bytes from the data itself
  UInt8 out[6];
  CFDataGetBytes(m, CFRangeMake(0, 6), out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), std::string("abc\0ab", 6));
  CFDataRef frozen = CFDataCreateCopy(nullptr, m);
  CFDataSetLength(m, 0);
  EXPECT_EQ(CFDataGetLength(frozen), 6);
  CFDataRef same = CFDataCreate(nullptr, out, 6);
  EXPECT_TRUE(CFEqual(frozen, same));
  EXPECT_EQ(CFHash(frozen), CFHash(same));
  EXPECT_NE(qkcf::describe(same).find("[6 bytes]>{<61626300 6162>}"), std::string::npos)
      << qkcf::describe(same);
  CFRelease(same);
  CFRelease(frozen);
  CFRelease(m);

  // NoCopy: the object uses the caller's bytes; kCFAllocatorNull leaves them, the default
  // frees them (ASan reports a leak or a double free otherwise).
  UInt8 stack[4] = {1, 2, 3, 4};
  CFDataRef borrowed = CFDataCreateWithBytesNoCopy(nullptr, stack, 4, kCFAllocatorNull);
  EXPECT_EQ(CFDataGetBytePtr(borrowed), stack);
  CFRelease(borrowed);
  EXPECT_EQ(stack[3], 4);
  UInt8* heap = static_cast<UInt8*>(std::malloc(8));
  std::memset(heap, 7, 8);
  CFDataRef owned = CFDataCreateWithBytesNoCopy(nullptr, heap, 8, kCFAllocatorDefault);
  EXPECT_EQ(CFDataGetBytePtr(owned)[7], 7);
  CFRelease(owned);
}

using CFCollectionsDeathTest = testing::Test;

TEST_F(CFCollectionsDeathTest, ImmutableAndRangeErrorsAbort) {
  CFArrayRef arr = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
  EXPECT_DEATH(CFArrayAppendValue(const_cast<CFMutableArrayRef>(arr), CFSTR("x")),
               "CFArrayAppendValue: attempt to mutate an immutable array");
  EXPECT_DEATH(CFArrayGetValueAtIndex(arr, 0), "index 0 out of bounds");
  CFDictionaryRef d = CFDictionaryCreate(nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  EXPECT_DEATH(CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(d), &d, &d),
               "CFDictionarySetValue: attempt to mutate");
  CFDataRef data = CFDataCreate(nullptr, nullptr, 0);
  EXPECT_DEATH(CFDataGetBytes(data, CFRangeMake(0, 1), nullptr), "out of bounds");
  CFRelease(arr);
  CFRelease(d);
  CFRelease(data);
}

}  // namespace

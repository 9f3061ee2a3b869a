// property_list_fuzz.cpp: feeds arbitrary bytes to the XML property-list reader.
//
// Whatever the input, the reader must return an object or an error, never crash, hang or
// leak. Every object it returns must be writable, and writing, reading and writing again must
// give the same bytes (the reader and the writer agree on every value the reader can make).
#include <qkcore/platform/CFPropertyList.h>
#include <qkcore/platform/CoreFoundation.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "property_list_fuzz: %s\n", what);
    abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the mutability option, the rest is the document.
  CFOptionFlags option = data[0] % 3;
  CFDataRef input = CFDataCreate(nullptr, data + 1, (CFIndex)(size - 1));
  CFStringRef error = nullptr;
  CFPropertyListRef plist = CFPropertyListCreateFromXMLData(nullptr, input, option, &error);
  CFRelease(input);
  check((plist == nullptr) == (error != nullptr), "result and error string disagree");
  if (error) CFRelease(error);
  if (!plist) return 0;

  CFDataRef first = QKPlatformPropertyListCreateXMLDataWithError(plist, &error);
  check(first != nullptr, "a tree the reader made cannot be written");
  check(CFPropertyListIsValid(plist, kCFPropertyListXMLFormat_v1_0), "valid check disagrees");
  CFPropertyListRef again = CFPropertyListCreateFromXMLData(nullptr, first, option, &error);
  check(again != nullptr, "the writer's document does not read back");
  CFDataRef second = CFPropertyListCreateXMLData(nullptr, again);
  check(second != nullptr && CFDataGetLength(first) == CFDataGetLength(second) &&
            memcmp(CFDataGetBytePtr(first), CFDataGetBytePtr(second),
                   (size_t)CFDataGetLength(first)) == 0,
        "write, read, write gives other bytes");
  CFRelease(second);
  CFRelease(again);
  CFRelease(first);
  CFRelease(plist);
  return 0;
}

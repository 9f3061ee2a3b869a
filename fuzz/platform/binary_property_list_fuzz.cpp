// binary_property_list_fuzz.cpp: feeds arbitrary bytes to the binary property-list reader.
//
// Input that does not start with the binary magic gets it put in front, so every run reaches
// the binary reader. Whatever the input, the reader must return an object or an error, never
// crash, hang or leak. A tree it returns must be writable as XML, and that XML must read back
// and write again to the same bytes (what the registry loads from a binary file, it can save
// and load again). Trees are compared through their XML, not with CFEqual: XML keeps dates to
// the second, a binary list to the fraction.
#include <qkcore/platform/CFPropertyList.h>
#include <qkcore/platform/CoreFoundation.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

static void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "binary_property_list_fuzz: %s\n", what);
    abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kMagic[] = "bplist00";
  std::string input;
  if (size < 8 || memcmp(data, kMagic, 8) != 0) input = kMagic;
  input.append((const char*)data, size);
  CFDataRef bytes = CFDataCreate(nullptr, (const UInt8*)input.data(), (CFIndex)input.size());
  CFStringRef error = nullptr;
  CFPropertyListRef plist =
      CFPropertyListCreateFromXMLData(nullptr, bytes, kCFPropertyListMutableContainers, &error);
  CFRelease(bytes);
  check((plist == nullptr) == (error != nullptr), "result and error string disagree");
  if (error) CFRelease(error);
  if (!plist) return 0;

  CFDataRef xml = QKPlatformPropertyListCreateXMLDataWithError(plist, &error);
  check(xml != nullptr, "a tree the binary reader made cannot be written as XML");
  CFPropertyListRef again =
      CFPropertyListCreateFromXMLData(nullptr, xml, kCFPropertyListMutableContainers, &error);
  check(again != nullptr, "the XML of a binary list does not read back");
  CFDataRef second = CFPropertyListCreateXMLData(nullptr, again);
  check(second != nullptr && CFDataGetLength(xml) == CFDataGetLength(second) &&
            memcmp(CFDataGetBytePtr(xml), CFDataGetBytePtr(second), (size_t)CFDataGetLength(xml)) ==
                0,
        "the XML of a binary list reads back as another tree");
  CFRelease(second);
  CFRelease(again);
  CFRelease(xml);
  CFRelease(plist);
  return 0;
}

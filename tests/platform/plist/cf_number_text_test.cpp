// The shortest round-trip text of reals, as the property-list writer prints it and plistlib
// reads it back.

#include <gtest/gtest.h>
#include <qkcore/platform/CoreFoundation.h>
#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/scoped_temp_dir.h"
#include "platform/objects/cf_object.h"

namespace {

template <class T>
CFNumberRef Make(CFNumberType type, T v) {
  return CFNumberCreate(nullptr, type, &v);
}

}  // namespace

// The text of a real is the shortest that reads back as the same value; the property-list
// writer uses the same form, and plistlib reads every value back equal.
TEST(CFNumber, RealsHaveTheShortestRoundTripText) {
  struct Case {
    CFNumberRef n;
    double value;  // what the number holds (a float widened)
    const char* text;
  } cases[] = {
      {Make<double>(kCFNumberFloat64Type, 5e-324), 5e-324, "5e-324"},
      {Make<double>(kCFNumberFloat64Type, 2.2250738585072014e-308), 2.2250738585072014e-308,
       "2.2250738585072014e-308"},
      {Make<double>(kCFNumberFloat64Type, 1.7976931348623157e308), 1.7976931348623157e308,
       "1.7976931348623157e+308"},
      {Make<double>(kCFNumberFloat64Type, 0.1 + 0.2), 0.1 + 0.2, "0.30000000000000004"},
      {Make<double>(kCFNumberFloat64Type, 1e21), 1e21, "1e+21"},
      {Make<double>(kCFNumberFloat64Type, 123456.789), 123456.789, "123456.789"},
      {Make<double>(kCFNumberFloat64Type, -0.0), -0.0, "-0"},
      {Make<double>(kCFNumberFloat64Type, 9007199254740993.0), 9007199254740992.0,
       "9007199254740992"},
      {Make<float>(kCFNumberFloat32Type, 1e-45f), 1e-45f, "1e-45"},
      {Make<float>(kCFNumberFloat32Type, 3.4028235e38f), 3.4028235e38f, "3.4028235e+38"},
      {Make<float>(kCFNumberFloat32Type, 16777217.0f), 16777216.0f, "16777216"},
      {Make<float>(kCFNumberFloat32Type, 0.3f), 0.3f, "0.3"},
  };
  CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (const Case& c : cases) {
    EXPECT_EQ(qkcf::describe(c.n), c.text);
    CFArrayAppendValue(list, c.n);
    CFRelease(c.n);
  }

  if (system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0) {
    CFRelease(list);
    GTEST_SKIP() << "python3 with plistlib is not available";
  }
  qktest::ScopedTempDir tmp("number_test");
  const std::string& dir = tmp.path();
  ASSERT_FALSE(dir.empty());
  CFDataRef xml = CFPropertyListCreateXMLData(nullptr, list);
  CFRelease(list);
  ASSERT_NE(xml, nullptr);
  std::string path = dir + "/reals.plist";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(CFDataGetBytePtr(xml), 1, static_cast<size_t>(CFDataGetLength(xml)), f);
  fclose(f);
  CFRelease(xml);
  // plistlib prints each value as float.hex(), which names the bits exactly.
  FILE* p =
      popen(("python3 -c 'import plistlib,sys\nfor x in plistlib.load(open(sys.argv[1],\"rb\")):"
             " print(float(x).hex())' '" +
             path + "'")
                .c_str(),
            "r");
  ASSERT_NE(p, nullptr);
  std::vector<double> back;
  char line[128];
  while (fgets(line, sizeof line, p)) back.push_back(std::strtod(line, nullptr));
  EXPECT_EQ(pclose(p), 0);
  tmp.remove();
  ASSERT_EQ(back.size(), std::size(cases));
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(std::memcmp(&back[i], &cases[i].value, sizeof(double)), 0)
        << cases[i].text << " read back as " << back[i];
  }
}

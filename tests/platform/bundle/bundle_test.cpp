// Bundles: where the information dictionary is read from, information files that do not
// parse, values and standard keys, the plug-ins folder, and all bundles of a folder by
// extension in name order. Fixture bundles live in the test's temporary folder.
#include <gtest/gtest.h>
#include <qkcore/platform/CFBundle.h>
#include <qkcore/platform/CFNumber.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/kext_fixture.h"

namespace {

namespace fs = std::filesystem;
using qktest::TempFolder;

// Builds bundle folders under a temporary folder, opens them through bundleAt and compares what
// the CFBundle calls return as plain text. The helpers turn a NULL, a wrong type or a path that
// cannot be given into a marker such as "(null)" or "(none)", so a mismatch prints as a string
// difference instead of crashing. Each test has its own TempFolder and shares no state with the
// others. Results of Create and Copy calls are released here, while results of Get calls belong to
// the bundle and are read before it is released.
CFURLRef folderURL(const std::string &path) {
  return CFURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const UInt8 *>(path.data()), (CFIndex)path.size(), true);
}

// The path comes back without the trailing slash of a folder URL, so it can be compared with
// tmp.str() directly. "(none)" stands for a URL with no file path or one that does not fit in the
// buffer.
std::string pathOf(CFURLRef url) {
  UInt8 buf[4096];
  if (!CFURLGetFileSystemRepresentation(url, true, buf, sizeof buf)) return "(none)";
  return reinterpret_cast<char *>(buf);
}

// The type is checked before the cast because a value in an information dictionary may be a
// number, array or other property list type. The argument is only read, never released, which
// suits the Get calls.
std::string str(CFTypeRef s) {
  if (s == nullptr) return "(null)";
  if (CFGetTypeID(s) != CFStringGetTypeID()) return "(not a string)";
  char buf[1024];
  CFStringGetCString(static_cast<CFStringRef>(s), buf, sizeof buf, kCFStringEncodingUTF8);
  return buf;
}

// The URL is released as soon as the bundle exists; the bundle itself is the caller's to release.
// folderURL marks every path as a folder, even that of a plain file, so a NULL from here reflects
// what is on disk and not the form of the URL.
CFBundleRef bundleAt(const std::string &path) {
  CFURLRef url = folderURL(path);
  CFBundleRef b = CFBundleCreate(nullptr, url);
  CFRelease(url);
  return b;
}

// The two fixtures cover both layouts: a.kext has an Info.plist in Contents and another at its top
// with a different identifier, b.kext has only the one at its top.
TEST(Bundle, InformationDictionaryFromContentsElseTop) {
  TempFolder tmp;
  qktest::InfoKeys keys;
  keys.strings = {{"CFBundleIdentifier", "com.example.contents"},
                  {"CFBundleVersion", "1.2.3"},
                  {"CFBundleName", "Contents form"},
                  {"CFBundleExecutable", "exe"},
                  {"OSBundleCompatibleVersion", "1.0"}};
  qktest::makeBundle(tmp.path() / "a.kext", keys);
  // Both files: Contents/Info.plist wins.
  qktest::writeFile(tmp.path() / "a.kext" / "Info.plist",
                    qktest::infoPlist(qktest::stringKeys({{"CFBundleIdentifier", "top"}})));
  qktest::writeFile(
      tmp.path() / "b.kext" / "Info.plist",
      qktest::infoPlist(qktest::stringKeys({{"CFBundleIdentifier", "com.example.top"}})));

  CFBundleRef a = bundleAt(tmp.str("a.kext"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(str(CFBundleGetIdentifier(a)), "com.example.contents");
  EXPECT_EQ(str(CFBundleGetValueForInfoDictionaryKey(a, kCFBundleVersionKey)), "1.2.3");
  EXPECT_EQ(str(CFBundleGetValueForInfoDictionaryKey(a, kCFBundleNameKey)), "Contents form");
  EXPECT_EQ(str(CFBundleGetValueForInfoDictionaryKey(a, kCFBundleExecutableKey)), "exe");
  EXPECT_EQ(str(CFBundleGetValueForInfoDictionaryKey(a, CFSTR("OSBundleCompatibleVersion"))),
            "1.0");
  EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(a, CFSTR("Absent")), nullptr);
  // Exactly the five keys written above: loading adds no entries of its own to the dictionary.
  EXPECT_EQ(CFDictionaryGetCount(CFBundleGetInfoDictionary(a)), 5);
  CFURLRef url = CFBundleCopyBundleURL(a);
  EXPECT_EQ(pathOf(url), tmp.str("a.kext"));
  CFRelease(url);
  // The plug-ins folder follows the layout: under Contents for a.kext, directly under the bundle
  // for b.kext below.
  CFURLRef plugins = CFBundleCopyBuiltInPlugInsURL(a);
  EXPECT_EQ(pathOf(plugins), tmp.str("a.kext/Contents/PlugIns"));
  CFRelease(plugins);
  CFRelease(a);

  CFBundleRef b = bundleAt(tmp.str("b.kext"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(str(CFBundleGetIdentifier(b)), "com.example.top");
  plugins = CFBundleCopyBuiltInPlugInsURL(b);
  EXPECT_EQ(pathOf(plugins), tmp.str("b.kext/PlugIns"));
  CFRelease(plugins);
  CFRelease(b);
}

// Information files that give no dictionary: the bundle exists and every lookup is NULL.
TEST(Bundle, UnreadableInformationGivesNoDictionary) {
  TempFolder tmp;
  // The array case is a well-formed property list whose top object has the wrong type; the
  // truncated one stops inside a key. They fail at different stages but must look the same to the
  // caller.
  struct Case {
    const char *name;
    std::string contents;  // empty: no file at all
  } cases[] = {
      {"nofile", ""},
      {"garbage", "this is not a property list <<<"},
      {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundle"},
      {"array", "<plist version=\"1.0\"><array><string>x</string></array></plist>"},
  };
  for (const Case &c : cases) {
    fs::path folder = tmp.path() / c.name;
    fs::create_directories(folder / "Contents");
    if (!c.contents.empty()) qktest::writeFile(folder / "Contents" / "Info.plist", c.contents);
    CFBundleRef b = bundleAt(folder.string());
    ASSERT_NE(b, nullptr) << c.name;
    EXPECT_EQ(CFBundleGetInfoDictionary(b), nullptr) << c.name;
    EXPECT_EQ(CFBundleGetIdentifier(b), nullptr) << c.name;
    EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(b, kCFBundleVersionKey), nullptr) << c.name;
    CFRelease(b);
  }
  // The information file's bound: a valid list padded to just under 4 MiB is read, one a
  // byte over it is not (a parse takes several times its input, on many threads at once).
  const std::string head =
      "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.example.big"
      "</string></dict></plist>";
  // The limit is inclusive: 4194304 bytes are read, 4194305 are not. The padding is spaces after
  // the closing tag, which leave the list valid, so size is the only difference between the two
  // files.
  for (size_t total : {(size_t)(4u << 20), (size_t)(4u << 20) + 1}) {
    fs::path folder = tmp.path() / ("big" + std::to_string(total));
    qktest::writeFile(folder / "Info.plist", head + std::string(total - head.size(), ' '));
    CFBundleRef b = bundleAt(folder.string());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(CFBundleGetIdentifier(b) != nullptr, total == (4u << 20)) << total;
    CFRelease(b);
  }
  // A FIFO in place of the information file is not read (the read would block for ever).
  fs::create_directories(tmp.path() / "fifo");
  // Opening a FIFO for reading waits for a writer and none comes here, so a regression shows as a
  // hung test, not as a failed expectation.
  ASSERT_EQ(mkfifo(tmp.str("fifo/Info.plist").c_str(), 0600), 0);
  CFBundleRef f = bundleAt(tmp.str("fifo"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(CFBundleGetInfoDictionary(f), nullptr);
  CFRelease(f);
}

// The typed accessor refuses a value of the wrong type, while the general lookup hands out
// whatever the dictionary holds, here the number 7.
TEST(Bundle, IdentifierThatIsNotAStringIsNoIdentifier) {
  TempFolder tmp;
  qktest::writeFile(tmp.path() / "n.kext" / "Contents" / "Info.plist",
                    "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                    "<integer>7</integer></dict></plist>");
  CFBundleRef b = bundleAt(tmp.str("n.kext"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(CFBundleGetIdentifier(b), nullptr);
  // Borrowed from the bundle's dictionary, so it is used before the release of b and not released
  // itself.
  CFTypeRef v = CFBundleGetValueForInfoDictionaryKey(b, kCFBundleIdentifierKey);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(CFGetTypeID(v), CFNumberGetTypeID());
  CFRelease(b);
}

TEST(Bundle, OnlyExistingFoldersAreBundles) {
  TempFolder tmp;
  qktest::writeFile(tmp.path() / "file.kext", "plain file");
  EXPECT_EQ(bundleAt(tmp.str("missing.kext")), nullptr);
  EXPECT_EQ(bundleAt(tmp.str("file.kext")), nullptr);
  EXPECT_EQ(CFBundleCreate(nullptr, nullptr), nullptr);
  // The path part looks like a bundle folder, so only the scheme can be the reason for the
  // refusal.
  CFURLRef http = CFURLCreateWithString(nullptr, CFSTR("http://example.com/a.kext/"), nullptr);
  EXPECT_EQ(CFBundleCreate(nullptr, http), nullptr);
  CFRelease(http);
}

TEST(Bundle, BundlesOfAFolderByExtensionInNameOrder) {
  TempFolder tmp;
  // Created out of order on purpose, so that a sorted result cannot come from the order of
  // creation.
  for (const char *n : {"zeta.kext", "Alpha.kext", "beta.kext", "other.bundle", ".kext"}) {
    qktest::makeBundle(tmp.path() / n, qktest::kextKeys(n, "1.0"));
  }
  // Has the right extension but is not a folder, so neither listing below may contain it.
  qktest::writeFile(tmp.path() / "plain.kext", "a file, not a folder");
  fs::create_directories(tmp.path() / "noinfo.kext");  // a folder without information file

  CFURLRef url = folderURL(tmp.str());
  CFArrayRef all = CFBundleCreateBundlesFromDirectory(nullptr, url, CFSTR("kext"));
  ASSERT_NE(all, nullptr);
  std::vector<std::string> names;
  for (CFIndex i = 0; i < CFArrayGetCount(all); ++i) {
    // The array owns its bundles, so only the copied URL is released in the loop. The names are
    // copied out before the array goes.
    CFBundleRef b = (CFBundleRef)CFArrayGetValueAtIndex(all, i);
    CFURLRef u = CFBundleCopyBundleURL(b);
    names.push_back(fs::path(pathOf(u)).filename().string());
    CFRelease(u);
  }
  CFRelease(all);
  // ".kext" has no extension (its only "." is its first character); byte order puts
  // upper case first.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Alpha.kext", "beta.kext", "noinfo.kext", "zeta.kext"}));

  // A NULL extension turns the filter off. The six are the five made by makeBundle plus
  // noinfo.kext; plain.kext is still left out.
  CFArrayRef every = CFBundleCreateBundlesFromDirectory(nullptr, url, nullptr);
  ASSERT_NE(every, nullptr);
  EXPECT_EQ(CFArrayGetCount(every), 6);  // every folder, ".kext" and "other.bundle" included
  CFRelease(every);
  CFRelease(url);

  CFURLRef missing = folderURL(tmp.str("missing"));
  // A folder that does not exist gives an empty array and not NULL, so a caller can loop over the
  // result without a check, but must still release it.
  CFArrayRef none = CFBundleCreateBundlesFromDirectory(nullptr, missing, CFSTR("kext"));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(CFArrayGetCount(none), 0);
  CFRelease(none);
  CFRelease(missing);
}

}  // namespace

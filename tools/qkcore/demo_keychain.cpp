// demo_keychain.cpp: the keychain part of `qkcore demo`: a keychain in a temporary folder, an
// item stored and found again, and a find refused because the item trusts another program.
#include <qkcore/platform/Security.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "command.h"

namespace {

using namespace qktool;

// Runs two checks in one throwaway keychain. The first stores an item and must read the same bytes
// back. The second stores an item that trusts only another program, and finding it must be
// refused. Either check going wrong turns rc into kExitFailure without returning early, so control
// still reaches the cleanup at the end.
int runKeychainDemo(DemoContext &) {
  const char *tmp = getenv("TMPDIR");
  // TMPDIR counts only when it is an absolute path; unset, empty or relative values fall back to
  // /tmp. mkdtemp then overwrites the six X characters in place, so path has to be built after
  // that call.
  std::string folder = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/qkcore-demo-XXXXXX";
  if (mkdtemp(&folder[0]) == nullptr) return fail("demo: cannot make a temporary folder");
  const std::string path = folder + "/demo.keychain";
  // A random password: the demo keeps no secret of its own.
  unsigned char password[16];
  FILE *r = fopen("/dev/urandom", "rb");
  const bool havePassword =
      r != nullptr && fread(password, 1, sizeof password, r) == sizeof password;
  if (r != nullptr) fclose(r);
  int rc = kExitOk;
  SecKeychainRef kc = nullptr;
  // A missing or short read of random bytes skips creation and is reported as errSecIO, so a
  // partly filled password is never used.
  OSStatus st =
      havePassword ? SecKeychainCreate(path.c_str(), sizeof password, password, FALSE, nullptr, &kc)
                   : errSecIO;
  memset(password, 0, sizeof password);
  if (st != errSecSuccess) {
    rc = fail("demo: cannot create a keychain (status " + std::to_string(st) + ")");
  } else {
    printf("keychain created in a temporary folder (scrypt key, AES-256-GCM file, mode 0600)\n");
    const char secret[] = "demo-token-1234";
    // The lengths are passed explicitly and leave out the terminating NUL: secret occupies 16
    // bytes, of which 15 are stored.
    st = SecKeychainAddGenericPassword(kc, 4, "demo", 5, "alice", sizeof secret - 1, secret,
                                       nullptr);
    UInt32 n = 0;
    void *data = nullptr;
    if (st == errSecSuccess)
      st = SecKeychainFindGenericPassword(kc, 4, "demo", 5, "alice", &n, &data, nullptr);
    // The length is compared before memcmp, so the comparison covers exactly the 15 bytes of
    // secret.
    const bool same = st == errSecSuccess && n == sizeof secret - 1 && memcmp(data, secret, n) == 0;
    SecKeychainItemFreeContent(nullptr, data);
    printf("item (demo, alice) stored and found again: %s\n", same ? "yes" : "NO");
    if (!same) rc = kExitFailure;

    // An item whose access list names another program only.
    SecTrustedApplicationRef other = nullptr;
    SecAccessRef access = nullptr;
    if (SecTrustedApplicationCreateFromPath("/bin/sh", &other) == errSecSuccess) {
      // The array's callbacks retain other, so the reference held here still needs its own
      // CFRelease below.
      CFArrayRef apps = CFArrayCreate(nullptr, (const void **)&other, 1, &kCFTypeArrayCallBacks);
      SecAccessCreate(CFSTR("demo"), apps, &access);
      CFRelease(apps);
      char svce[] = "demo", acct[] = "bob";
      SecKeychainAttribute attrs[] = {{kSecServiceItemAttr, 4, svce},
                                      {kSecAccountItemAttr, 3, acct}};
      SecKeychainAttributeList list = {2, attrs};
      st = SecKeychainItemCreateFromContent(kSecGenericPasswordItemClass, &list, 6, "hidden", kc,
                                            access, nullptr);
      data = nullptr;
      OSStatus refused =
          SecKeychainFindGenericPassword(kc, 4, "demo", 3, "bob", &n, &data, nullptr);
      printf(
          "item (demo, bob) trusted to /bin/sh only: find from this program gives status %d "
          "(%s)\n",
          (int)refused, refused == errSecInteractionNotAllowed ? "refused" : "NOT refused");
      if (data != nullptr) SecKeychainItemFreeContent(nullptr, data);
      // Both statuses matter: if the item had not been stored, a failed find would prove nothing
      // about the access list.
      if (st != errSecSuccess || refused != errSecInteractionNotAllowed) rc = kExitFailure;
      CFRelease(access);
      CFRelease(other);
    }
    CFRelease(kc);
  }
  // rmdir removes only an empty folder, so the keychain and its lock file go first.
  unlink(path.c_str());
  unlink((path + ".lock").c_str());
  rmdir(folder.c_str());
  return rc;
}

QK_DEMO_SECTION(40, "Keychain", runKeychainDemo);

}  // namespace

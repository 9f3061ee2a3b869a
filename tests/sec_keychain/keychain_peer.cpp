// keychain_peer.cpp: a second program for the keychain tests (another executable, so another
// trusted application).
//
//   keychain_peer find KEYCHAIN PASSWORD-FILE SERVICE ACCOUNT
//       prints the secret; exit 0, or 3 when the find gives nothing
//   keychain_peer upgrade KEYCHAIN PASSWORD-FILE SERVICE ACCOUNT GO-FILE
//       waits until GO-FILE exists (the test replaces this program's file meanwhile), then adds
//       the item (secret "upgraded") with the default access and prints the secret it finds;
//       exit 0, or 3 when the find gives nothing, 6 when the add throws
//   keychain_peer work KEYCHAIN-FOLDER PREFERENCES-FOLDER SERVICE ACCOUNT
//       derives the work keychain's password (from the deployment file in PREFERENCES-FOLDER, if
//       any), opens the work keychain in KEYCHAIN-FOLDER and prints the secret; exit 0, 4 when
//       there is no work keychain, 3 when the find fails
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/Folders.h>
#include <qkcore/sec_keychain/QKSecKeychain.h>
#include <qkcore/sec_keychain/QKSecKeychainFactory.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

int findIn(QKSecKeychain *kc, const char *service, const char *account) {
  CFStringRef s = CFStringCreateWithCString(nullptr, service, kCFStringEncodingUTF8);
  CFStringRef a = CFStringCreateWithCString(nullptr, account, kCFStringEncodingUTF8);
  uint32_t n = 0;
  void *secret = kc->findGenericPassword(s, a, &n);
  CFRelease(s);
  CFRelease(a);
  if (secret == nullptr) return 3;
  fwrite(secret, 1, n, stdout);
  qkFree(secret);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 6 && strcmp(argv[1], "find") == 0) {
    std::ifstream in(argv[3], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string password = ss.str();
    CFStringRef path = CFStringCreateWithCString(nullptr, argv[2], kCFStringEncodingUTF8);
    try {
      QKSecKeychain kc(path, password.data(), (uint32_t)password.size());
      CFRelease(path);
      if (!kc.open()) return 4;
      return findIn(&kc, argv[4], argv[5]);
    } catch (const char *) {
      return 5;
    }
  }
  if (argc == 7 && strcmp(argv[1], "upgrade") == 0) {
    while (access(argv[6], F_OK) != 0) usleep(1000);
    std::ifstream in(argv[3], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string password = ss.str();
    CFStringRef path = CFStringCreateWithCString(nullptr, argv[2], kCFStringEncodingUTF8);
    CFStringRef s = CFStringCreateWithCString(nullptr, argv[4], kCFStringEncodingUTF8);
    CFStringRef a = CFStringCreateWithCString(nullptr, argv[5], kCFStringEncodingUTF8);
    int rc = 0;
    try {
      QKSecKeychain kc(path, password.data(), (uint32_t)password.size());
      if (!kc.open()) throw "locked";
      kc.addGenericPassword(s, a, "upgraded", 8, nullptr);
      rc = findIn(&kc, argv[4], argv[5]);
    } catch (const char *) {
      rc = 6;
    }
    CFRelease(path);
    CFRelease(s);
    CFRelease(a);
    return rc;
  }
  if (argc == 6 && strcmp(argv[1], "work") == 0) {
    QKPlatformSetFolder(kLocalDomain, kKeychainFolderType, argv[2]);
    QKPlatformSetFolder(kLocalDomain, kPreferencesFolderType, argv[3]);
    QKSecKeychain *kc = QKSecKeychainFactory::getInstance()->getWorkKeychain();
    int rc = kc == nullptr ? 4 : findIn(kc, argv[4], argv[5]);
    QKSecKeychainFactory::release(QKSecKeychainFactory::getInstance());
    return rc;
  }
  fprintf(stderr,
          "usage: keychain_peer find KEYCHAIN PASSWORD-FILE SERVICE ACCOUNT\n"
          "       keychain_peer upgrade KEYCHAIN PASSWORD-FILE SERVICE ACCOUNT GO-FILE\n"
          "       keychain_peer work KEYCHAIN-FOLDER PREFERENCES-FOLDER SERVICE ACCOUNT\n");
  return 2;
}

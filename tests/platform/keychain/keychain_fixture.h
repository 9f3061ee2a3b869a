// keychain_fixture.h: what the keychain test suites share: the password of their keychains, a
// quick scrypt cost while a test runs, a temporary folder, and one-line forms of the calls
// they make (create, open and unlock, add, find, delete, count).
#ifndef QKCORE_TESTS_PLATFORM_KEYCHAIN_FIXTURE_H_
#define QKCORE_TESTS_PLATFORM_KEYCHAIN_FIXTURE_H_

#include <gtest/gtest.h>
#include <qkcore/platform/Security.h>
#include <unistd.h>

#include <string>

#include "common/scoped_temp_dir.h"

namespace qktest {

const char kKeychainPassword[] = "correct horse";
const UInt32 kKeychainPasswordLength = sizeof kKeychainPassword - 1;

class KeychainFixture : public ::testing::Test {
 protected:
  explicit KeychainFixture(const char *folder) : tmp_(folder) {}
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    path_ = dir_ + "/test.keychain";
    ASSERT_EQ(QKPlatformSecKeychainSetCreationKDF(10, 8, 1), errSecSuccess);  // quick derivations
  }
  void TearDown() override {
    QKPlatformSecKeychainSetCreationKDF(15, 8, 1);
    tmp_.remove();
    ASSERT_NE(access(dir_.c_str(), F_OK), 0) << "left behind: " << dir_;
  }

  static SecKeychainRef create(const std::string &path) {
    SecKeychainRef kc = nullptr;
    EXPECT_EQ(SecKeychainCreate(path.c_str(), kKeychainPasswordLength, kKeychainPassword, FALSE,
                                nullptr, &kc),
              errSecSuccess);
    return kc;
  }
  // Opens and unlocks path; the unlock status.
  static OSStatus openUnlocked(const std::string &path, SecKeychainRef *kc) {
    EXPECT_EQ(SecKeychainOpen(path.c_str(), kc), errSecSuccess);
    return SecKeychainUnlock(*kc, kKeychainPasswordLength, kKeychainPassword, TRUE);
  }
  static OSStatus add(SecKeychainRef kc, const std::string &service, const std::string &account,
                      const std::string &secret) {
    return SecKeychainAddGenericPassword(kc, (UInt32)service.size(), service.data(),
                                         (UInt32)account.size(), account.data(),
                                         (UInt32)secret.size(), secret.data(), nullptr);
  }
  // The secret of (service, account), or the status as "status N".
  static std::string find(SecKeychainRef kc, const std::string &service,
                          const std::string &account) {
    UInt32 n = 0;
    void *data = nullptr;
    OSStatus st =
        SecKeychainFindGenericPassword(kc, (UInt32)service.size(), service.data(),
                                       (UInt32)account.size(), account.data(), &n, &data, nullptr);
    if (st != errSecSuccess) return "status " + std::to_string(st);
    std::string s((const char *)data, n);
    EXPECT_EQ(((const char *)data)[n], '\0');
    SecKeychainItemFreeContent(nullptr, data);
    return s;
  }
  // Deletes the item of (service, account); the status.
  static OSStatus remove(SecKeychainRef kc, const std::string &service,
                         const std::string &account) {
    SecKeychainItemRef item = nullptr;
    OSStatus st = SecKeychainFindGenericPassword(kc, (UInt32)service.size(), service.data(),
                                                 (UInt32)account.size(), account.data(), nullptr,
                                                 nullptr, &item);
    if (st != errSecSuccess) return st;
    st = SecKeychainItemDelete(item);
    CFRelease(item);
    return st;
  }
  static CFIndex itemCount(SecKeychainRef kc) {
    CFArrayRef items = nullptr;
    if (QKPlatformSecKeychainCopyItemAttributes(kc, &items) != errSecSuccess) return -1;
    CFIndex n = CFArrayGetCount(items);
    CFRelease(items);
    return n;
  }

  ScopedTempDir tmp_;
  std::string dir_, path_;
};

}  // namespace qktest

#endif  // QKCORE_TESTS_PLATFORM_KEYCHAIN_FIXTURE_H_

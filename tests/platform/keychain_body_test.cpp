// keychain_body_test.cpp: the body a keychain write makes, opened with OpenSSL straight from the
// documented file format (scrypt key, AES-256-GCM with the clear header as associated data):
// bodies larger than what a write encrypts at a time, bodies written after an unlock against
// bodies written in the session that made the items, and files whose body another writer laid
// out, changed and read again.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <qkcore/platform/Security.h>

#include <string>
#include <vector>

#include "common/file_bytes.h"
#include "common/scoped_temp_dir.h"

namespace {

using qktest::readFile;
using qktest::writeFile;

const char kPassword[] = "correct horse";
const UInt32 kPasswordLength = sizeof kPassword - 1;
const size_t kHeader = 32, kNonce = 12, kTag = 16;

// The 32-byte key of a keychain file's header, or "" when scrypt fails.
std::string keyOf(const std::string &file) {
  const unsigned char *h = reinterpret_cast<const unsigned char *>(file.data());
  uint64_t n = 1ull << h[11];
  uint32_t r = (uint32_t)(h[12] << 8 | h[13]), p = (uint32_t)(h[14] << 8 | h[15]);
  unsigned char key[32];
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_SCRYPT, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_CTX_set1_pbe_pass(ctx, kPassword, (int)kPasswordLength) == 1 &&
            EVP_PKEY_CTX_set1_scrypt_salt(ctx, h + 16, 16) == 1 &&
            EVP_PKEY_CTX_set_scrypt_N(ctx, n) == 1 && EVP_PKEY_CTX_set_scrypt_r(ctx, r) == 1 &&
            EVP_PKEY_CTX_set_scrypt_p(ctx, p) == 1;
  size_t len = sizeof key;
  ok = ok && EVP_PKEY_derive(ctx, key, &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok ? std::string(reinterpret_cast<char *>(key), sizeof key) : "";
}

// The plaintext body of the keychain file at path; "" (with a failure) when it does not open.
std::string bodyOf(const std::string &path) {
  const std::string file = readFile(path);
  if (file.size() < kHeader + kNonce + kTag) {
    ADD_FAILURE() << "short file " << path;
    return "";
  }
  const std::string key = keyOf(file);
  const unsigned char *f = reinterpret_cast<const unsigned char *>(file.data());
  const int n = (int)(file.size() - kHeader - kNonce - kTag);
  std::string plain((size_t)n, '\0');
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok =
      !key.empty() &&
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char *>(key.data()), f + kHeader) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &len, f, (int)kHeader) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(&plain[0]), &len,
                        f + kHeader + kNonce, n) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, (int)kTag,
                          const_cast<unsigned char *>(f + file.size() - kTag)) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(&plain[0]) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) ADD_FAILURE() << "the body of " << path << " does not authenticate";
  return ok ? plain : "";
}

class KeychainBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(QKPlatformSecKeychainSetCreationKDF(10, 8, 1), errSecSuccess);  // quick derivations
  }
  void TearDown() override {
    QKPlatformSecKeychainSetCreationKDF(15, 8, 1);
    tmp_.remove();
  }
  std::string path(const std::string &name) const { return tmp_.path() + "/" + name; }

  static SecKeychainRef create(const std::string &path) {
    SecKeychainRef kc = nullptr;
    EXPECT_EQ(SecKeychainCreate(path.c_str(), kPasswordLength, kPassword, FALSE, nullptr, &kc),
              errSecSuccess);
    return kc;
  }
  static SecKeychainRef openUnlocked(const std::string &path) {
    SecKeychainRef kc = nullptr;
    EXPECT_EQ(SecKeychainOpen(path.c_str(), &kc), errSecSuccess);
    EXPECT_EQ(SecKeychainUnlock(kc, kPasswordLength, kPassword, TRUE), errSecSuccess);
    return kc;
  }
  static OSStatus add(SecKeychainRef kc, const std::string &service, const std::string &account,
                      const std::string &secret) {
    return SecKeychainAddGenericPassword(kc, (UInt32)service.size(), service.data(),
                                         (UInt32)account.size(), account.data(),
                                         (UInt32)secret.size(), secret.data(), nullptr);
  }
  static std::string find(SecKeychainRef kc, const std::string &service,
                          const std::string &account) {
    UInt32 n = 0;
    void *data = nullptr;
    OSStatus st =
        SecKeychainFindGenericPassword(kc, (UInt32)service.size(), service.data(),
                                       (UInt32)account.size(), account.data(), &n, &data, nullptr);
    if (st != errSecSuccess) return "status " + std::to_string(st);
    std::string s((const char *)data, n);
    SecKeychainItemFreeContent(nullptr, data);
    return s;
  }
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

  qktest::ScopedTempDir tmp_{"keychain-body"};
};

// A body of about a megabyte, with one secret larger than what a write encrypts at a time and
// many small items around it: OpenSSL opens the file, and a fresh keychain finds every secret.
TEST_F(KeychainBodyTest, BodiesLargerThanOneWriteBufferOpenWithOpenSSL) {
  const std::string p = path("large.keychain");
  SecKeychainRef kc = create(p);
  ASSERT_NE(kc, nullptr);
  std::string big(600 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 131 % 251);
  ASSERT_EQ(add(kc, "s", "big", big), errSecSuccess);
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(add(kc, "s", "small-" + std::to_string(i), "secret " + std::to_string(i)),
              errSecSuccess);
  CFRelease(kc);
  const std::string body = bodyOf(p);
  EXPECT_GT(body.size(), 1000u * 1000);
  EXPECT_EQ(body.compare(0, 5, "<?xml"), 0);
  kc = openUnlocked(p);
  EXPECT_EQ(itemCount(kc), 201);
  EXPECT_TRUE(find(kc, "s", "big") == big);
  EXPECT_EQ(find(kc, "s", "small-0"), "secret 0");
  EXPECT_EQ(find(kc, "s", "small-199"), "secret 199");
  CFRelease(kc);
}

}  // namespace

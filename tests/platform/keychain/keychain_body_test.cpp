// keychain_body_test.cpp: the body a keychain write makes, opened with OpenSSL straight from the
// documented file format (scrypt key, AES-256-GCM with the clear header as associated data):
// bodies larger than what a write encrypts at a time, bodies written after an unlock against
// bodies written in the session that made the items, and files whose body another writer laid
// out, changed and read again.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <qkcore/platform/Security.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/file_bytes.h"
#include "keychain_fixture.h"

namespace {

using qktest::readFile;
using qktest::writeFile;

const char *const kPassword = qktest::kKeychainPassword;
const UInt32 kPasswordLength = qktest::kKeychainPasswordLength;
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

// Replaces the body of the keychain file at path with plain (same header, fresh nonce).
void setBody(const std::string &path, const std::string &plain) {
  const std::string file = readFile(path);
  ASSERT_GE(file.size(), kHeader + kNonce + kTag);
  const std::string key = keyOf(file);
  ASSERT_FALSE(key.empty());
  unsigned char nonce[kNonce], tag[kTag];
  ASSERT_EQ(RAND_bytes(nonce, sizeof nonce), 1);
  std::string cipher(plain.size(), '\0');
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok =
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char *>(key.data()), nonce) == 1 &&
      EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(file.data()),
                        (int)kHeader) == 1 &&
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(&cipher[0]), &len,
                        reinterpret_cast<const unsigned char *>(plain.data()),
                        (int)plain.size()) == 1 &&
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(&cipher[0]) + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, (int)kTag, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  ASSERT_TRUE(ok);
  writeFile(path, file.substr(0, kHeader) + std::string(reinterpret_cast<char *>(nonce), kNonce) +
                      cipher + std::string(reinterpret_cast<char *>(tag), kTag));
}

class KeychainBodyTest : public qktest::KeychainFixture {
 protected:
  KeychainBodyTest() : KeychainFixture("keychain-body") {}
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  // Opens and unlocks path.
  static SecKeychainRef openUnlocked(const std::string &path) {
    SecKeychainRef kc = nullptr;
    EXPECT_EQ(KeychainFixture::openUnlocked(path, &kc), errSecSuccess);
    return kc;
  }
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

// Items of every kind this store writes, added in one session, and the body of one change more:
// the same change after the keychain is opened and unlocked anew (the texts of the items it
// does not touch then come from the body read) makes the same body, byte for byte.
TEST_F(KeychainBodyTest, ChangesAfterAnUnlockWriteTheBodyOfTheSession) {
  std::string binary("\0\x01<&>]]>\xff", 9);
  const struct {
    const char *service, *account;
    std::string secret;
  } items[] = {
      {"s", "plain", "one"},
      {"s", "a&<b>\"'", "markup characters"},
      {"s", "empty", ""},
      {"s", "binary", binary},
      {"s", "long", std::string(300, 'L')},  // its text runs over several lines
      {"t\xc3\xa9", "\xe2\x82\xac", "non-ASCII names"},
  };
  const struct {
    const char *name;
    std::function<OSStatus(SecKeychainRef)> change;
  } changes[] = {
      {"add", [](SecKeychainRef kc) { return add(kc, "s", "new", "added"); }},
      {"delete the first", [](SecKeychainRef kc) { return remove(kc, "s", "a&<b>\"'"); }},
      {"delete the last",
       [](SecKeychainRef kc) { return remove(kc, "t\xc3\xa9", "\xe2\x82\xac"); }},
      {"replace",
       [](SecKeychainRef kc) {
         OSStatus st = remove(kc, "s", "long");
         return st != errSecSuccess ? st : add(kc, "s", "long", "shorter");
       }},
  };
  int n = 0;
  for (const auto &change : changes) {
    SCOPED_TRACE(change.name);
    const std::string one = path("session" + std::to_string(n)),
                      two = path("reopened" + std::to_string(n++));
    for (const std::string &p : {one, two}) {
      SecKeychainRef kc = create(p);
      ASSERT_NE(kc, nullptr);
      for (const auto &it : items)
        ASSERT_EQ(add(kc, it.service, it.account, it.secret), errSecSuccess);
      if (p == one) {
        ASSERT_EQ(change.change(kc), errSecSuccess);
      }
      CFRelease(kc);
    }
    SecKeychainRef kc = openUnlocked(two);
    ASSERT_EQ(change.change(kc), errSecSuccess);
    CFRelease(kc);
    const std::string expected = bodyOf(one);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(bodyOf(two) == expected);
  }
}

// Bodies laid out otherwise than this store lays them out (another writer, an edit by hand):
// each opens, takes an add and a delete, and opens again with exactly the items it should
// hold, whether the item texts are taken from it or made anew.
TEST_F(KeychainBodyTest, BodiesOfOtherLayoutsAreChangedWithoutLoss) {
  const std::string kHead = "\t<array>\n", kTail = "\t</array>\n</dict>\n</plist>\n";
  // Applies edit to the part of body between the list's opening and closing lines.
  auto middle = [&](const std::function<void(std::string &)> &edit) {
    return [&, edit](const std::string &body) {
      const size_t from = body.find(kHead) + kHead.size(), to = body.rfind(kTail);
      std::string m = body.substr(from, to - from);
      edit(m);
      return body.substr(0, from) + m + body.substr(to);
    };
  };
  // Inserts what before the last at in text.
  auto insertBefore = [](std::string &text, const std::string &at, const std::string &what) {
    const size_t i = text.rfind(at);
    if (i != std::string::npos) text.insert(i, what);
  };
  // marker: text of the edit that the next body keeps when the item texts are taken from the
  // body read (kept), and loses when they are made anew; edits go to the last item, which the
  // changes below leave as it is.
  const struct {
    const char *name;
    std::function<std::string(const std::string &)> edit;
    const char *marker;
    bool kept;
  } layouts[] = {
      {"a comment holding tags inside an item", middle([&](std::string &m) {
         insertBefore(m, "\t\t\t<key>acct</key>", "\t\t\t<!-- </dict> <dict> ]]> -->\n");
       }),
       "<!-- </dict> <dict> ]]> -->", true},
      {"markup in character data of an item", middle([&](std::string &m) {
         const size_t i = m.rfind("<key>acct</key>");
         if (i != std::string::npos) m.replace(i, 15, "<key><![CDATA[ac]]>&#99;t</key>");
       }),
       "<key><![CDATA[ac]]>&#99;t</key>", true},
      {"an instruction and a comment before an item", middle([&](std::string &m) {
         insertBefore(m, "\t\t<dict>\n", "<?note one?>\n<!-- <dict> -->\n");
       }),
       "<?note one?>\n<!-- <dict> -->\n", true},
      {"the whole list on one line", middle([](std::string &m) {
         m.erase(std::remove_if(m.begin(), m.end(), [](char c) { return c == '\t' || c == '\n'; }),
                 m.end());
       }),
       "</array><key>acct</key>", true},
      {"items out of order", middle([](std::string &m) {
         std::vector<std::string> texts;
         const std::string end = "\n\t\t</dict>\n";  // an item's last line
         for (size_t at = 0, e; (e = m.find(end, at)) != std::string::npos; at = e + end.size())
           texts.push_back(m.substr(at, e + end.size() - at));
         std::reverse(texts.begin(), texts.end());
         m.clear();
         for (const std::string &t : texts) m += t;
       }),
       nullptr, true},
      {"a comment after the last item", middle([&](std::string &m) {
         insertBefore(m, "\t\t\t<key>acct</key>", "\t\t\t<!-- c -->\n");
         m += "<!-- last -->\n";
       }),
       "<!-- c -->", false},
      {"another document head",
       [&](const std::string &body) {
         std::string b = body;
         insertBefore(b, "<plist", "<!-- another writer -->\n");
         insertBefore(b, "\t\t\t<key>acct</key>", "\t\t\t<!-- c -->\n");
         return b;
       },
       "<!-- c -->", false},
  };
  int n = 0;
  for (const auto &layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::string p = path("layout" + std::to_string(n++));
    SecKeychainRef kc = create(p);
    ASSERT_NE(kc, nullptr);
    ASSERT_EQ(add(kc, "s", "a", "one"), errSecSuccess);
    ASSERT_EQ(add(kc, "s", "b", std::string(200, 'b')), errSecSuccess);
    ASSERT_EQ(add(kc, "t", "c", "three"), errSecSuccess);
    CFRelease(kc);
    const std::string body = bodyOf(p), edited = layout.edit(body);
    ASSERT_NE(edited, body);
    setBody(p, edited);

    kc = openUnlocked(p);
    EXPECT_EQ(find(kc, "s", "a"), "one");
    EXPECT_EQ(find(kc, "t", "c"), "three");
    ASSERT_EQ(add(kc, "s", "new", "four"), errSecSuccess);
    ASSERT_EQ(remove(kc, "s", "a"), errSecSuccess);
    CFRelease(kc);

    SecKeychainRef fresh = openUnlocked(p);
    EXPECT_EQ(itemCount(fresh), 3);
    EXPECT_EQ(find(fresh, "s", "a"), "status -25300");
    EXPECT_EQ(find(fresh, "s", "b"), std::string(200, 'b'));
    EXPECT_EQ(find(fresh, "t", "c"), "three");
    EXPECT_EQ(find(fresh, "s", "new"), "four");
    CFRelease(fresh);
    if (layout.marker != nullptr) {
      EXPECT_EQ(bodyOf(p).find(layout.marker) != std::string::npos, layout.kept);
    }
  }
}

}  // namespace

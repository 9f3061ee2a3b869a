// The library's one OpenSSL library context: one context for every caller, the legacy provider
// loaded into it on request, and the application's default context left as it was.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/base/qk_crypto_context.h"

TEST(CryptoContext, OneContextWithItsProvidersAndNoneInTheApplications) {
  OSSL_LIB_CTX *c = qkbase::cryptoContext();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(qkbase::cryptoContext(), c);

  // The default provider's algorithms are there; Blowfish comes with the legacy provider.
  EVP_MD *sha1 = EVP_MD_fetch(c, "SHA1", nullptr);
  EXPECT_NE(sha1, nullptr);
  EVP_MD_free(sha1);
  ASSERT_TRUE(qkbase::cryptoLoadLegacy());
  EXPECT_TRUE(qkbase::cryptoLoadLegacy());
  EVP_CIPHER *bf = EVP_CIPHER_fetch(c, "BF-CBC", nullptr);
  EXPECT_NE(bf, nullptr);
  EVP_CIPHER_free(bf);

  // The application's default context did not get the legacy provider, and the failed fetch
  // there is the application's error to see, not one the library removed.
  ERR_clear_error();
  EVP_CIPHER *appBf = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
  EXPECT_EQ(appBf, nullptr);
  EVP_CIPHER_free(appBf);
  ERR_clear_error();
}

TEST(CryptoContext, ErrorMarkKeepsTheCallersQueue) {
  ERR_clear_error();
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);  // the caller's own entry
  const unsigned long mine = ERR_peek_last_error();
  {
    qkbase::OpenSSLErrorMark mark;
    EVP_CIPHER *none = EVP_CIPHER_fetch(qkbase::cryptoContext(), "NO-SUCH-CIPHER", nullptr);
    EXPECT_EQ(none, nullptr);
    EXPECT_NE(ERR_peek_last_error(), mine);
  }
  EXPECT_EQ(ERR_peek_last_error(), mine);
  ERR_clear_error();
}

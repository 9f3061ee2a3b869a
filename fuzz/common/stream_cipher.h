// stream_cipher.h: the encrypted-stream format computed with OpenSSL directly, for fuzz targets
// that check the library's streams against it or feed it well-formed ciphertext:
// Blowfish-CBC, key PBKDF2-HMAC-SHA1(key bytes, "pakulomi", 1,000 iterations, 16 bytes), the
// fixed IV below. Aborts when OpenSSL cannot provide it.
#ifndef QKCORE_FUZZ_COMMON_STREAM_CIPHER_H_
#define QKCORE_FUZZ_COMMON_STREAM_CIPHER_H_

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace qkfuzz {

class StreamCipher {
 public:
  explicit StreamCipher(const char *key) {
    static const unsigned char kSalt[8] = {'p', 'a', 'k', 'u', 'l', 'o', 'm', 'i'};
    if (!OSSL_PROVIDER_load(nullptr, "legacy") || !OSSL_PROVIDER_load(nullptr, "default") ||
        !(bf_ = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr)) ||
        PKCS5_PBKDF2_HMAC_SHA1(key, (int)strlen(key), kSalt, 8, 1000, 16, key_) != 1) {
      fprintf(stderr, "stream_cipher: OpenSSL has no Blowfish or PBKDF2\n");
      abort();
    }
  }
  // Every whole block of d decrypted, padding kept (raw) or the format's ciphertext of d
  // (encrypt: PKCS #5 padding added).
  std::vector<unsigned char> rawDecrypt(const unsigned char *d, size_t n) const {
    return run(d, n & ~(size_t)7, false);
  }
  std::vector<unsigned char> encrypt(const unsigned char *d, size_t n) const {
    return run(d, n, true);
  }

 private:
  std::vector<unsigned char> run(const unsigned char *d, size_t n, bool enc) const {
    static const unsigned char kIv[8] = {0x3A, 0x9C, 0x51, 0xE7, 0xC6, 0xB2, 0xD4, 0x48};
    std::vector<unsigned char> out(n + 16);
    int len = 0, fin = 0;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    bool ok = c && EVP_CipherInit_ex2(c, bf_, nullptr, nullptr, enc, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_key_length(c, 16) == 1 &&
              EVP_CipherInit_ex2(c, nullptr, key_, kIv, enc, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, enc ? 1 : 0) == 1 &&
              (n == 0 || EVP_CipherUpdate(c, out.data(), &len, d, (int)n) == 1) &&
              (!enc || EVP_CipherFinal_ex(c, out.data() + len, &fin) == 1);
    EVP_CIPHER_CTX_free(c);
    if (!ok) {
      fprintf(stderr, "stream_cipher: OpenSSL's Blowfish failed\n");
      abort();
    }
    out.resize((size_t)(len + fin));
    return out;
  }

  EVP_CIPHER *bf_ = nullptr;
  unsigned char key_[16];
};

}  // namespace qkfuzz

#endif  // QKCORE_FUZZ_COMMON_STREAM_CIPHER_H_

// qk_crypto_provider.h: the OpenSSL side of the crypto service wrapper: the private library
// context with the "legacy" and "default" providers, the algorithms fetched from it, and the
// translation of OpenSSL failures into CSSM_RETURN codes.
//
// providerInit loads the providers under a mutex until one attempt succeeds: concurrent first
// calls are serialised, a failed attempt leaves nothing behind and is tried again by the next
// call, and a successful one is never repeated. From then on the provider record is immutable
// and may be read from any thread. OpenSSL's fetched algorithm objects are
// shared read-only; every operation makes its own EVP context.
#ifndef QKCORE_ADVANCED_STREAMS_SECURE_STREAM_QK_CRYPTO_PROVIDER_H_
#define QKCORE_ADVANCED_STREAMS_SECURE_STREAM_QK_CRYPTO_PROVIDER_H_

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <qkcore/advanced_streams/secure_stream/QKCryptoService.h>

namespace qkcrypto {

// What the service needs from OpenSSL, made once.
struct Provider {
  OSSL_LIB_CTX *libctx;   // private: the application's default context is never used
  OSSL_PROVIDER *legacy;  // Blowfish
  OSSL_PROVIDER *base;    // "default": SHA-1, HMAC, PBKDF2
  EVP_CIPHER *bfCbc;      // "BF-CBC" from the private context
  EVP_KDF *pbkdf2;        // "PBKDF2" from the private context
};

// Loads the providers and fetches the algorithms unless an earlier call succeeded; a failure is
// returned (CSSMERR_CSP_ADDIN_LOAD_FAILED, CSSMERR_CSP_MEMORY_ERROR) and the next call tries
// again. On CSSM_OK *out (when not NULL) points at the provider record, which lives until the
// process ends.
CSSM_RETURN providerInit(const Provider **out);

// The code for the OpenSSL failure that just happened (the most recent entry of this thread's
// error queue since the mark), fallback when the queue names no reason that has a code of its own.
CSSM_RETURN codeFromOpenSSL(CSSM_RETURN fallback);

// Keeps the thread's OpenSSL error queue as the caller had it: entries added during the
// object's life are removed when it is destroyed.
class ErrorQueueMark {
 public:
  ErrorQueueMark();
  ~ErrorQueueMark();
  ErrorQueueMark(const ErrorQueueMark &) = delete;
  ErrorQueueMark &operator=(const ErrorQueueMark &) = delete;
};

// The fixed inputs of the transform (part of every format made with it).
extern const unsigned char kSalt[8];  // "pakulomi"
extern const unsigned char kIv[8];    // 3A 9C 51 E7 C6 B2 D4 48
constexpr unsigned kIterations = 1000;

}  // namespace qkcrypto

#endif  // QKCORE_ADVANCED_STREAMS_SECURE_STREAM_QK_CRYPTO_PROVIDER_H_

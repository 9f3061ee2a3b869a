// qk_crypto_provider.h: the OpenSSL side of the crypto service wrapper: the algorithms fetched
// from the library's own context (with its "legacy" provider loaded for Blowfish), and the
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

#include "platform/base/qk_crypto_context.h"

namespace qkcrypto {

// What the service needs from OpenSSL, made once.
struct Provider {
  OSSL_LIB_CTX *libctx;  // the library's own: the application's default context is never used
  EVP_CIPHER *bfCbc;     // "BF-CBC" (the legacy provider)
  EVP_KDF *pbkdf2;       // "PBKDF2" (the default provider)
};

// Loads the providers and fetches the algorithms unless an earlier call succeeded; a failure is
// returned (CSSMERR_CSP_ADDIN_LOAD_FAILED, CSSMERR_CSP_MEMORY_ERROR) and the next call tries
// again. On CSSM_OK *out (when not NULL) points at the provider record, which lives until the
// process ends.
CSSM_RETURN providerInit(const Provider **out);

// The code for the OpenSSL failure that just happened (the most recent entry of this thread's
// error queue since the mark), fallback when the queue names no reason that has a code of its own.
CSSM_RETURN codeFromOpenSSL(CSSM_RETURN fallback);

// Keeps the thread's OpenSSL error queue as the caller had it.
using ErrorQueueMark = qkbase::OpenSSLErrorMark;

// The fixed inputs of the transform (part of every format made with it).
extern const unsigned char kSalt[8];  // "pakulomi"
extern const unsigned char kIv[8];    // 3A 9C 51 E7 C6 B2 D4 48
constexpr unsigned kIterations = 1000;

}  // namespace qkcrypto

#endif  // QKCORE_ADVANCED_STREAMS_SECURE_STREAM_QK_CRYPTO_PROVIDER_H_

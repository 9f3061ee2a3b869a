// qk_crypto_context.h: the library's one private OpenSSL library context (private to the
// library: the rooms and subsystems that use libcrypto include it).
//
// Loading OpenSSL's providers into the application's default context would change what every
// other OpenSSL user of the process gets, so the library keeps a context of its own
// (OSSL_LIB_CTX_new reads no configuration file) with the "default" provider, and, for those
// that ask (the stream cipher's Blowfish), the "legacy" one. Each user fetches its algorithms
// from it. One rule for both starts: they happen under a mutex, a failed one leaves nothing
// behind and is tried again by the next call, a successful one is never repeated or undone
// (the context lives until the process ends). Any thread.
#ifndef QKCORE_SRC_PLATFORM_BASE_QK_CRYPTO_CONTEXT_H_
#define QKCORE_SRC_PLATFORM_BASE_QK_CRYPTO_CONTEXT_H_

#include <openssl/types.h>

namespace qkbase {

// The context with the "default" provider loaded, or NULL when it cannot be made.
OSSL_LIB_CTX *cryptoContext();

// Loads the "legacy" provider into the context unless an earlier call did; false when either
// cannot be loaded.
bool cryptoLoadLegacy();

// Keeps the thread's OpenSSL error queue as the caller had it: entries added during the
// object's life are removed when it is destroyed.
class OpenSSLErrorMark {
 public:
  OpenSSLErrorMark();
  ~OpenSSLErrorMark();
  OpenSSLErrorMark(const OpenSSLErrorMark &) = delete;
  OpenSSLErrorMark &operator=(const OpenSSLErrorMark &) = delete;
};

}  // namespace qkbase

#endif  // QKCORE_SRC_PLATFORM_BASE_QK_CRYPTO_CONTEXT_H_

// qk_crypto_provider.cpp: what the crypto service wrapper takes from OpenSSL.
//
// Blowfish is only in OpenSSL's legacy provider, which the wrapper loads into the library's own
// context (platform/base/qk_crypto_context.h; never the application's default context), and
// fetches BF-CBC and PBKDF2 from it. A successful start-up happens once per process (concurrent
// first calls are serialised) and is never undone: the context lives until the process ends, as
// the service is never terminated. A failed one is tried again next time.
#include "qk_crypto_provider.h"

#include <openssl/err.h>
#include <openssl/proverr.h>
#include <openssl/provider.h>

#include <atomic>
#include <mutex>

#include "platform/base/qk_crypto_context.h"
#include "platform/base/qk_mutex.h"

namespace qkcrypto {

const unsigned char kSalt[8] = {'p', 'a', 'k', 'u', 'l', 'o', 'm', 'i'};
const unsigned char kIv[8] = {0x3A, 0x9C, 0x51, 0xE7, 0xC6, 0xB2, 0xD4, 0x48};

namespace {

QKMutex gInitMutex;               // serialises the start-up attempts
std::atomic<bool> gReady{false};  // set once a start-up succeeded; never cleared
Provider gProvider = {};          // written once, before gReady is set

// Loads the legacy provider into the library's context and fetches everything; on failure
// releases what it fetched, so a failed start leaves no half-built record behind.
CSSM_RETURN loadProvider() {
  ErrorQueueMark mark;
  Provider p = {};
  p.libctx = qkbase::cryptoContext();
  if (p.libctx == nullptr) return CSSMERR_CSP_MEMORY_ERROR;
  // The context has "default" (SHA-1, HMAC, PBKDF2); Blowfish is in "legacy".
  if (qkbase::cryptoLoadLegacy()) {
    p.bfCbc = EVP_CIPHER_fetch(p.libctx, "BF-CBC", nullptr);
    p.pbkdf2 = EVP_KDF_fetch(p.libctx, "PBKDF2", nullptr);
  }
  if (p.bfCbc == nullptr || p.pbkdf2 == nullptr) {
    EVP_KDF_free(p.pbkdf2);
    EVP_CIPHER_free(p.bfCbc);
    return CSSMERR_CSP_ADDIN_LOAD_FAILED;
  }
  gProvider = p;
  return CSSM_OK;
}

}  // namespace

CSSM_RETURN providerInit(const Provider **out) {
  // A failed start-up is tried again by the next call; a successful one is never repeated.
  if (!gReady.load(std::memory_order_acquire)) {
    QKMutexLock lock(gInitMutex);
    if (!gReady.load(std::memory_order_relaxed)) {
      CSSM_RETURN rc = loadProvider();
      if (rc != CSSM_OK) return rc;
      gReady.store(true, std::memory_order_release);
    }
  }
  if (out != nullptr) *out = &gProvider;
  return CSSM_OK;
}

CSSM_RETURN codeFromOpenSSL(CSSM_RETURN fallback) {
  unsigned long e = ERR_peek_last_error();
  if (e == 0) return fallback;
  int lib = ERR_GET_LIB(e);
  int reason = ERR_GET_REASON(e);
  if (reason == ERR_GET_REASON(ERR_R_MALLOC_FAILURE)) return CSSMERR_CSP_MEMORY_ERROR;
  if (lib == ERR_LIB_PROV) {
    switch (reason) {
      case PROV_R_BAD_DECRYPT:
        return CSSMERR_CSP_INVALID_DATA;
      case PROV_R_WRONG_FINAL_BLOCK_LENGTH:
        return CSSMERR_CSP_INPUT_LENGTH_ERROR;
      case PROV_R_INVALID_KEY_LENGTH:
        return CSSMERR_CSP_INVALID_KEY;
      default:
        break;
    }
  } else if (lib == ERR_LIB_EVP) {
    switch (reason) {
      case EVP_R_BAD_DECRYPT:
        return CSSMERR_CSP_INVALID_DATA;
      case EVP_R_WRONG_FINAL_BLOCK_LENGTH:
      case EVP_R_DATA_NOT_MULTIPLE_OF_BLOCK_LENGTH:
        return CSSMERR_CSP_INPUT_LENGTH_ERROR;
      case EVP_R_INVALID_KEY_LENGTH:
      case EVP_R_BAD_KEY_LENGTH:
        return CSSMERR_CSP_INVALID_KEY;
      default:
        break;
    }
  }
  return fallback;
}

}  // namespace qkcrypto

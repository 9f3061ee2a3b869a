// qk_crypto_provider.cpp: the private OpenSSL library context of the crypto service wrapper.
//
// Blowfish is only in OpenSSL's legacy provider. Loading that provider into the default library
// context would change what every other OpenSSL user of the process gets, so the wrapper makes a
// library context of its own (OSSL_LIB_CTX_new reads no configuration file), loads "legacy" and
// "default" into it and fetches BF-CBC and PBKDF2 from it. A successful start-up happens once per
// process (concurrent first calls are serialised) and is never undone: the context lives until
// the process ends, as the service is never terminated. A failed one is tried again next time.
#include "qk_crypto_provider.h"

#include <openssl/err.h>
#include <openssl/proverr.h>
#include <openssl/provider.h>

#include <atomic>
#include <mutex>

#include "platform/base/qk_mutex.h"

namespace qkcrypto {

const unsigned char kSalt[8] = {'p', 'a', 'k', 'u', 'l', 'o', 'm', 'i'};
const unsigned char kIv[8] = {0x3A, 0x9C, 0x51, 0xE7, 0xC6, 0xB2, 0xD4, 0x48};

namespace {

QKMutex gInitMutex;               // serialises the start-up attempts
std::atomic<bool> gReady{false};  // set once a start-up succeeded; never cleared
Provider gProvider = {};          // written once, before gReady is set

// Loads and fetches everything; on failure releases what it made, so a failed start leaves no
// half-built context behind.
CSSM_RETURN loadProvider() {
  ErrorQueueMark mark;
  Provider p = {};
  p.libctx = OSSL_LIB_CTX_new();
  if (p.libctx == nullptr) return CSSMERR_CSP_MEMORY_ERROR;
  // "default" brings SHA-1, HMAC and PBKDF2; "legacy" brings Blowfish.
  p.base = OSSL_PROVIDER_load(p.libctx, "default");
  p.legacy = p.base ? OSSL_PROVIDER_load(p.libctx, "legacy") : nullptr;
  if (p.legacy != nullptr) {
    p.bfCbc = EVP_CIPHER_fetch(p.libctx, "BF-CBC", nullptr);
    p.pbkdf2 = EVP_KDF_fetch(p.libctx, "PBKDF2", nullptr);
  }
  if (p.bfCbc == nullptr || p.pbkdf2 == nullptr) {
    EVP_KDF_free(p.pbkdf2);
    EVP_CIPHER_free(p.bfCbc);
    if (p.legacy) OSSL_PROVIDER_unload(p.legacy);
    if (p.base) OSSL_PROVIDER_unload(p.base);
    OSSL_LIB_CTX_free(p.libctx);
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

ErrorQueueMark::ErrorQueueMark() { ERR_set_mark(); }
ErrorQueueMark::~ErrorQueueMark() { ERR_pop_to_mark(); }

}  // namespace qkcrypto

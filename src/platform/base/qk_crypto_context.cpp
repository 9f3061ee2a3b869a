// qk_crypto_context.cpp: the library's one private OpenSSL library context (see the header).
#include "platform/base/qk_crypto_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <atomic>
#include <mutex>

#include "platform/base/qk_mutex.h"

namespace qkbase {

namespace {

QKMutex gMutex;                          // serialises the starts
std::atomic<OSSL_LIB_CTX *> gContext{};  // set once the default provider is in
std::atomic<bool> gLegacy{false};        // set once the legacy provider is in

}  // namespace

OSSL_LIB_CTX *cryptoContext() {
  if (OSSL_LIB_CTX *c = gContext.load(std::memory_order_acquire)) return c;
  QKMutexLock lock(gMutex);
  if (OSSL_LIB_CTX *c = gContext.load(std::memory_order_relaxed)) return c;
  OpenSSLErrorMark mark;
  OSSL_LIB_CTX *c = OSSL_LIB_CTX_new();
  if (c == nullptr) return nullptr;
  if (OSSL_PROVIDER_load(c, "default") == nullptr) {
    OSSL_LIB_CTX_free(c);
    return nullptr;
  }
  gContext.store(c, std::memory_order_release);
  return c;
}

bool cryptoLoadLegacy() {
  if (gLegacy.load(std::memory_order_acquire)) return true;
  OSSL_LIB_CTX *c = cryptoContext();
  if (c == nullptr) return false;
  QKMutexLock lock(gMutex);
  if (gLegacy.load(std::memory_order_relaxed)) return true;
  OpenSSLErrorMark mark;
  if (OSSL_PROVIDER_load(c, "legacy") == nullptr) return false;
  gLegacy.store(true, std::memory_order_release);
  return true;
}

OpenSSLErrorMark::OpenSSLErrorMark() { ERR_set_mark(); }
OpenSSLErrorMark::~OpenSSLErrorMark() { ERR_pop_to_mark(); }

}  // namespace qkbase

// QKSecureStream.cpp: secure streams, an advanced stream plus one interceptor that runs the
// crypto service wrapper's piecewise transform over every chunk.
//
// The interceptor keeps no bytes of its own: the cipher context holds what does not make a whole
// block yet (and, when decrypting, the last whole block, which may hold the padding). The end
// input runs the final step once; the chain contract of the advanced streams hands it over at
// close (write streams) or when the target is exhausted (read streams).
#include <openssl/crypto.h>
#include <qkcore/advanced_streams/secure_stream/QKSecureStream.h>
#include <string.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "cf_helpers/qk_report.h"
#include "platform/base/qk_mutex.h"

namespace {

// The contexts createInterContext made that are not freed yet, each with whether a stream owns
// it (a secure create gave it to the stream, which releases it at close) or not (a caller added
// it by hand, and the secure close frees it). Only these are ever freed by a close: a context
// that some other entry of a chain carries belongs to whoever added it.
QKMutex gContextsMutex;
std::unordered_map<const void *, bool> gContexts QK_GUARDED_BY(gContextsMutex);

void rememberContext(const QKSecureInterContext *ctx) {
  QKMutexLock lock(gContextsMutex);
  gContexts.emplace(ctx, false);
}

void markOwned(const QKSecureInterContext *ctx) {
  QKMutexLock lock(gContextsMutex);
  gContexts[ctx] = true;
}

// True (once) when ctx is a live context of this file: it is forgotten, to be released.
bool takeContext(const void *ctx) {
  QKMutexLock lock(gContextsMutex);
  return gContexts.erase(ctx) != 0;
}

// Wipes and frees the key, detaches (which also deletes a cipher context that never finished)
// and frees the context record.
void releaseInterContext(QKSecureInterContext *ctx) {
  cdsaFreeKey(ctx->cspHandle, &ctx->derivedKey);
  cdsaDetachFromCSP(ctx->cspHandle);
  OPENSSL_cleanse(ctx, sizeof *ctx);
  qkFree(ctx);
}

// The release the stream calls at close for the context the secure create gave it.
void releaseOwned(void *context) {
  if (takeContext(context)) releaseInterContext(static_cast<QKSecureInterContext *>(context));
}

QKStream *addSecureInterceptor(QKStream *stream, uint32_t direction, const void *key,
                               uint32_t keyLength) {
  if (stream == nullptr) return nullptr;
  // The secure entry must be the chain's first and only one, added before open: a stream that
  // has entries already would run other steps before or after the cipher (and a secure stream
  // would get a second cipher). An open stream is refused by the add below.
  if (qkAdvancedStreamGetInterceptorCount(stream) != 0) {
    QK_CORE_ERROR(
        "Secure stream needs an advanced stream that is not open and has no interceptors");
    return nullptr;
  }
  QKSecureInterContext *ctx = createInterContext(direction, key, keyLength);
  if (ctx == nullptr) return nullptr;
  // The stream releases the context at whichever close, also when the caller removed the
  // entry meanwhile.
  if (qkAdvancedStreamAddOwnedInterceptor(stream, qkSecureInterceptor, ctx, releaseOwned) != 0) {
    releaseOwned(ctx);
    QK_CORE_ERROR(
        "Secure stream needs an advanced stream that is not open and has no interceptors");
    return nullptr;
  }
  markOwned(ctx);
  return stream;
}

// Adds the interceptor to a stream this file just made; on failure closes that stream again.
QKStream *secureOwnStream(QKStream *stream, uint32_t direction, const void *key,
                          uint32_t keyLength) {
  if (stream == nullptr) return nullptr;  // the advanced stream reported why
  if (addSecureInterceptor(stream, direction, key, keyLength) == nullptr) {
    qkAdvancedStreamClose(stream);
    return nullptr;
  }
  return stream;
}

}  // namespace

extern "C" {

QKSecureInterContext *createInterContext(uint32_t direction, const void *key, uint32_t keyLength) {
  auto *ctx = static_cast<QKSecureInterContext *>(qkMalloc(sizeof(QKSecureInterContext)));
  ctx->finished = 0;
  ctx->failed = 0;
  ctx->direction = direction;

  CSSM_RETURN rc = cdsaAttachToCSP(&ctx->cspHandle);
  if (rc != CSSM_OK) {
    qkFree(ctx);
    QK_CORE_ERROR_DETAIL("CDSA: Error attach to CSP. ErrorCode = %d", (int)rc);
    return nullptr;
  }
  rc = cdsaDeriveKey(ctx->cspHandle, key, keyLength, CSSM_ALGID_BLOWFISH, 128, &ctx->derivedKey);
  if (rc != CSSM_OK) {
    cdsaDetachFromCSP(ctx->cspHandle);
    qkFree(ctx);
    QK_CORE_ERROR_DETAIL("CDSA: Error derive key. ErrorCode = %d", (int)rc);
    return nullptr;
  }
  rc = cdsaStartProcess(ctx->cspHandle, &ctx->derivedKey, &ctx->ccHandle, direction);
  if (rc != CSSM_OK) {
    releaseInterContext(ctx);  // the derived key is wiped too, not just dropped
    QK_CORE_ERROR_DETAIL("CDSA: Error create process context. ErrorCode = %d", (int)rc);
    return nullptr;
  }
  rememberContext(ctx);
  return ctx;
}

CFDataRef qkSecureInterceptor(CFDataRef data, void *context) {
  auto *ctx = static_cast<QKSecureInterContext *>(context);
  if (ctx == nullptr) return nullptr;
  CFDataRef out = nullptr;
  if (data != nullptr && CFDataGetLength(data) > 0) {
    if (cdsaContinueProcess(ctx->ccHandle, data, &out, ctx->direction) != CSSM_OK) {
      ctx->failed = 1;
      return nullptr;
    }
    return out;
  }
  if (ctx->finished) return nullptr;  // the final step never runs twice
  const CSSM_RETURN rc = cdsaFinishProcess(ctx->ccHandle, &out, ctx->direction);
  ctx->finished = 1;
  // A failed final step (wrong key, damaged data) drops its block; the stream still ends
  // normally and no code is stored, but the secure close with a result reports it.
  if (rc != CSSM_OK) ctx->failed = 1;
  return rc == CSSM_OK ? out : nullptr;
}

QKStream *qkSecureWriteStreamCreate(QKStream *stream, const void *key, uint32_t keyLength) {
  return addSecureInterceptor(stream, QK_CRYPT_ENCRYPT, key, keyLength);
}

QKStream *qkSecureReadStreamCreate(QKStream *stream, const void *key, uint32_t keyLength) {
  return addSecureInterceptor(stream, QK_CRYPT_DECRYPT, key, keyLength);
}

QKStream *qkSecureWriteStreamCreateWithBuff(UInt8 *buffer, int32_t capacity, const void *key,
                                            uint32_t keyLength) {
  return secureOwnStream(qkAdvancedWriteStreamCreateWithBuffer(buffer, capacity), QK_CRYPT_ENCRYPT,
                         key, keyLength);
}

QKStream *qkSecureWriteStreamCreateWithFile(CFURLRef fileURL, const void *key, uint32_t keyLength) {
  return secureOwnStream(qkAdvancedWriteStreamCreateWithFile(fileURL), QK_CRYPT_ENCRYPT, key,
                         keyLength);
}

QKStream *qkSecureReadStreamCreateWithBuff(const UInt8 *bytes, int32_t length, const void *key,
                                           uint32_t keyLength) {
  return secureOwnStream(qkAdvancedReadStreamCreateWithBytes(bytes, length), QK_CRYPT_DECRYPT, key,
                         keyLength);
}

QKStream *qkSecureReadStreamCreateWithFile(CFURLRef fileURL, const void *key, uint32_t keyLength) {
  return secureOwnStream(qkAdvancedReadStreamCreateWithFile(fileURL), QK_CRYPT_DECRYPT, key,
                         keyLength);
}

int32_t qkSecureWriteStreamOpen(QKStream *stream) { return qkAdvancedWriteStreamOpen(stream); }

int32_t qkSecureReadStreamOpen(QKStream *stream) { return qkAdvancedReadStreamOpen(stream); }

// The close drains the worker (a write stream's last block goes out there); the stream then
// releases the context the secure create gave it. A context the caller made with
// createInterContext and added by hand is freed here too; any other entry's context is the
// caller's and is never touched.
void qkSecureStreamClose(QKStream *stream) { qkSecureStreamCloseWithResult(stream); }

int32_t qkSecureStreamCloseWithResult(QKStream *stream) {
  // The contexts of this file in the chain, the stream's own and those added by hand, are taken
  // while the stream still holds them all: after the close, the memory of a context the stream
  // released could already be another stream's new one. Taken, the stream's own is no longer
  // released by the stream at its close but here, once its last step has told how it went.
  std::vector<QKSecureInterContext *> secure;
  const uint32_t n = qkAdvancedStreamGetInterceptorCount(stream);
  for (uint32_t i = 0; i < n; ++i) {
    void *ctx = qkAdvancedStreamGetInterceptorContext(stream, i);
    if (ctx != nullptr && takeContext(ctx))
      secure.push_back(static_cast<QKSecureInterContext *>(ctx));
  }
  int32_t rc = qkAdvancedStreamCloseWithResult(stream);  // the last steps still use them
  for (QKSecureInterContext *ctx : secure) {
    if (rc == 0 && ctx->failed) rc = QK_STREAM_ERR_CIPHER;
    releaseInterContext(ctx);
  }
  return rc;
}

}  // extern "C"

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

#include <vector>

#include "advanced_streams/qk_stream_core.h"
#include "cf_helpers/qk_report.h"

namespace {

// Wipes and frees the key, detaches (which also deletes a cipher context that never finished)
// and frees the context record.
void releaseInterContext(QKSecureInterContext *ctx) {
  cdsaFreeKey(ctx->cspHandle, &ctx->derivedKey);
  cdsaDetachFromCSP(ctx->cspHandle);
  OPENSSL_cleanse(ctx, sizeof *ctx);
  qkFree(ctx);
}

void releaseOwned(void *context) { releaseInterContext(static_cast<QKSecureInterContext *>(context)); }

QKStream *addSecureInterceptor(QKStream *stream, uint32_t direction, const void *key,
                               uint32_t keyLength) {
  if (stream == nullptr) return nullptr;
  // The secure entry must be the chain's first and only one, added before open: a stream that
  // has entries already (or a crypto state of its own) would run other steps before or after
  // the cipher, and an open stream's worker reads the chain without a lock.
  if (!stream->interceptors.empty() || stream->releaseOwnedContext != nullptr ||
      stream->started) {
    QK_CORE_ERROR(
        "Secure stream needs an advanced stream that is not open and has no interceptors");
    return nullptr;
  }
  QKSecureInterContext *ctx = createInterContext(direction, key, keyLength);
  if (ctx == nullptr) return nullptr;
  qkAdvancedStreamAddInterceptor(stream, qkSecureInterceptor, ctx);
  // The stream releases what this file made, at whichever close, and only that: a context the
  // caller's entries carry is never touched, and removing the secure entry loses nothing.
  stream->ownedContext = ctx;
  stream->releaseOwnedContext = releaseOwned;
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
  return ctx;
}

CFDataRef qkSecureInterceptor(CFDataRef data, void *context) {
  auto *ctx = static_cast<QKSecureInterContext *>(context);
  if (ctx == nullptr) return nullptr;
  CFDataRef out = nullptr;
  if (data != nullptr && CFDataGetLength(data) > 0) {
    if (cdsaContinueProcess(ctx->ccHandle, data, &out, ctx->direction) != CSSM_OK) return nullptr;
    return out;
  }
  if (ctx->finished) return nullptr;  // the final step never runs twice
  const CSSM_RETURN rc = cdsaFinishProcess(ctx->ccHandle, &out, ctx->direction);
  ctx->finished = 1;
  // A failed final step (wrong key, damaged data) drops its block; the stream still ends
  // normally and no code is stored.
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
// releases the state the secure create made (its owned context). A context the caller made
// with createInterContext and added by hand is freed here too: it sits in an entry whose
// function is the secure interceptor, so it is known to be one. Any other entry's context is
// the caller's and is never touched.
void qkSecureStreamClose(QKStream *stream) { qkSecureStreamCloseWithResult(stream); }

int32_t qkSecureStreamCloseWithResult(QKStream *stream) {
  if (stream == nullptr) return qkAdvancedStreamCloseWithResult(stream);
  std::vector<QKSecureInterContext *> byHand;
  for (const QKStreamInterceptor *entry : stream->interceptors) {
    if (entry->interceptorFunc == qkSecureInterceptor && entry->context != nullptr &&
        entry->context != stream->ownedContext)
      byHand.push_back(static_cast<QKSecureInterContext *>(entry->context));
  }
  const int32_t rc = qkAdvancedStreamCloseWithResult(stream);
  for (QKSecureInterContext *ctx : byHand) releaseInterContext(ctx);
  return rc;
}

}  // extern "C"

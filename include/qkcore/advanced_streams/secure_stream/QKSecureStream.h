/* QKSecureStream.h: secure streams, advanced streams that encrypt every byte on its way to the
 * target (secure write streams) or decrypt every byte on its way from the target (secure read
 * streams) with a key derived from the caller's key bytes.
 *
 * Encrypted-stream format. For key bytes K and the bytes P written into a secure write stream
 * (all writes, concatenated), the target receives exactly
 *   Blowfish-CBC(key = PBKDF2-HMAC-SHA1(K, "pakulomi", 1,000 iterations, 16 bytes),
 *                IV = 3A 9C 51 E7 C6 B2 D4 48, PKCS #5 padding)(P):
 * no header, magic, length field, checksum or trailer; (length of P AND NOT 7) + 8 bytes
 * (qkAdvancedWriteStreamGetSize); the same as cdsaProcessBuffer(P, K, QK_CRYPT_ENCRYPT), however
 * P was cut into writes. A secure read stream with the same K over that ciphertext yields P, then
 * its end (also for a P of 0 to 7 bytes, whose ciphertext is a single block).
 *
 * A secure stream is an advanced stream (QKStream.h) with one interceptor, the secure one, which
 * must be the first entry of its chain. Write with qkAdvancedWriteStreamWrite; read with
 * qkAdvancedReadStreamRead or from qkAdvancedStreamGetCallerStream directly; always close with
 * qkSecureStreamClose, which also frees the crypto state. A write stream's target holds the whole
 * ciphertext only after the close.
 *
 * Failures: the advanced stream beneath keeps its codes and messages
 * (qkAdvancedStreamGetLastError). The crypto set-up has no code: it prints one of "Core error: In
 * <unit>, line <n>. CDSA: Error attach to CSP. ErrorCode = <code>" "Core error: In <unit>, line
 * <n>. CDSA: Error derive key. ErrorCode = <code>" "Core error: In <unit>, line <n>. CDSA: Error
 * create process context. ErrorCode = <code>" and the create function returns NULL. A ciphertext
 * read with a wrong key, or damaged, ends normally and stores no code: it yields other bytes than
 * the text (normally the ciphertext's length minus 8, the last block being dropped for its invalid
 * padding).
 *
 * Threads: as for advanced streams. Each secure stream has its own provider attachment, key and
 * context; its interceptor runs on the stream's worker (and, for the end input of a write
 * stream, on the closing thread), never concurrently.
 */
#ifndef QKCORE_ADVANCED_STREAMS_SECURE_STREAM_QKSECURESTREAM_H_
#define QKCORE_ADVANCED_STREAMS_SECURE_STREAM_QKSECURESTREAM_H_

#include <qkcore/advanced_streams/QKStream.h>
#include <qkcore/advanced_streams/secure_stream/QKCryptoService.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/qkcore_export.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The secure interceptor's context, one per secure stream. */
typedef struct QKSecureInterContext {
  CSSM_CSP_HANDLE cspHandle; /* the stream's own attachment to the provider */
  CSSM_KEY derivedKey;       /* Blowfish, 128 bits, derived from the key bytes */
  CSSM_CC_HANDLE ccHandle;   /* the running encrypt or decrypt context */
  uint32_t direction;        /* QK_CRYPT_ENCRYPT (write streams) or QK_CRYPT_DECRYPT (read) */
  uint32_t finished;         /* the final step has run (successfully or not) */
  uint32_t failed;           /* a step of the cipher failed (at the final step: bad padding,
                              * which a wrong key or damaged data gives) */
} QKSecureInterContext;

/* ---- Creating ----
 * The key bytes (keyLength of them; NULL is allowed for a length of 0) need to stay valid only
 * during the call: the key is derived before it returns (one derivation of 1,000 iterations per
 * stream). */

/* Adds the encrypting interceptor to stream, an advanced write stream without interceptors that
 * is not open yet. Returns stream, or NULL: for a NULL stream (the provider is not touched); for
 * a stream that already has an interceptor entry (even a removed one), is a secure stream
 * already, or is open, after the report "Core error: Secure stream needs an advanced stream
 * that is not open and has no interceptors. In ..." (the provider is not touched); or when the
 * crypto set-up failed (a message above). On NULL the stream is unchanged and still the
 * caller's to close with qkAdvancedStreamClose. */
QK_EXPORT QKStream *qkSecureWriteStreamCreate(QKStream *stream, const void *key,
                                              uint32_t keyLength);

/* A new secure write stream into buffer (capacity bytes; size it with
 * qkAdvancedWriteStreamGetSize), or NULL: the advanced stream could not be made (its code and
 * message), or the crypto set-up failed (the advanced stream is closed again). */
QK_EXPORT QKStream *qkSecureWriteStreamCreateWithBuff(UInt8 *buffer, int32_t capacity,
                                                      const void *key, uint32_t keyLength);

/* A new secure write stream into the file at fileURL (created or truncated at open), or NULL as
 * for qkSecureWriteStreamCreateWithBuff. */
QK_EXPORT QKStream *qkSecureWriteStreamCreateWithFile(CFURLRef fileURL, const void *key,
                                                      uint32_t keyLength);

/* Adds the decrypting interceptor to stream, an advanced read stream without interceptors that
 * is not open yet; as qkSecureWriteStreamCreate otherwise (the same refusals). */
QK_EXPORT QKStream *qkSecureReadStreamCreate(QKStream *stream, const void *key, uint32_t keyLength);

/* A new secure read stream over length bytes of ciphertext at bytes (not copied: keep them alive
 * until the stream is closed), or NULL as for qkSecureWriteStreamCreateWithBuff. */
QK_EXPORT QKStream *qkSecureReadStreamCreateWithBuff(const UInt8 *bytes, int32_t length,
                                                     const void *key, uint32_t keyLength);

/* A new secure read stream over the file at fileURL, or NULL as above. */
QK_EXPORT QKStream *qkSecureReadStreamCreateWithFile(CFURLRef fileURL, const void *key,
                                                     uint32_t keyLength);

/* ---- Using ---- */

/* As qkAdvancedWriteStreamOpen / qkAdvancedReadStreamOpen: 0, or 15. */
QK_EXPORT int32_t qkSecureWriteStreamOpen(QKStream *stream);
QK_EXPORT int32_t qkSecureReadStreamOpen(QKStream *stream);

/* Closes the stream as qkAdvancedStreamClose does (for a write stream this writes the last
 * block with its padding before the target is closed), then wipes and frees the derived key,
 * detaches from the provider and frees the context that the secure create made, and of the
 * contexts in the chain only those of entries whose function is qkSecureInterceptor (made with
 * createInterContext and added by hand): contexts of other entries are the caller's, and a
 * secure entry the caller removed still has its state released. (qkAdvancedStreamClose on a
 * secure stream releases what the secure create made the same way.) A NULL stream is a
 * harmless no-op. The pointer is invalid afterwards. */
QK_EXPORT void qkSecureStreamClose(QKStream *stream);

/* qkSecureStreamClose with the result of qkAdvancedStreamCloseWithResult: for a write stream 0
 * when every byte, the last block included, reached the target, else 16; for a read stream 0,
 * or 8 when its target could not be read; 16 for a NULL stream. When those are 0 but a cipher
 * step of the stream's secure interceptors failed (a read stream's last block with bad padding:
 * a wrong key or damaged data, whose bytes were dropped), the result is 17
 * (QK_STREAM_ERR_CIPHER). */
QK_EXPORT int32_t qkSecureStreamCloseWithResult(QKStream *stream);

/* ---- The pieces (for callers that build their own chain) ---- */

/* The secure interceptor (a QKStreamInterceptorFunc). data with at least one byte: one
 * piecewise step in the context's direction; the result is a new data object with the bytes
 * produced, or NULL when it produced none or failed. NULL or empty data (the end input): the
 * final step, once; the result is its bytes, or NULL when it produced none or failed; every
 * later end input gives NULL. A NULL context gives NULL. */
QK_EXPORT CFDataRef qkSecureInterceptor(CFDataRef data, void *context);

/* A new context for direction (QK_CRYPT_ENCRYPT or QK_CRYPT_DECRYPT) with the key derived from
 * the key bytes and its cipher context started, or NULL after one of the "CDSA: ..." messages
 * (a bad direction fails with "Error create process context. ErrorCode = 1"). Added to a
 * stream as the context of qkSecureInterceptor, it is freed by that stream's
 * qkSecureStreamClose. */
QK_EXPORT QKSecureInterContext *createInterContext(uint32_t direction, const void *key,
                                                   uint32_t keyLength);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QKCORE_ADVANCED_STREAMS_SECURE_STREAM_QKSECURESTREAM_H_ */

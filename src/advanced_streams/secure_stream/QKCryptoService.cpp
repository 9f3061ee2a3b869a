// QKCryptoService.cpp: the crypto service wrapper on OpenSSL 3.
//
// The CDSA objects map onto this file's own records:
//   provider handle (CSSM_CSP_HANDLE)  -> an Attachment: the allocator table it was attached with;
//   key (CSSM_KEY)                     -> the caller's record; its bytes come from that allocator;
//   context handle (CSSM_CC_HANDLE)    -> a Context: an EVP_CIPHER_CTX for BF-CBC from the private
//                                         library context, the key bytes until it is started,
//                                         and the direction it was started in.
// Handles are numbers looked up in two tables under one mutex, so a stale or invented handle gets
// an error code instead of touching freed memory. The lock covers only the lookups: the cipher
// work runs outside it, and each context is used by one thread at a time (the caller's duty).
//
// Invariants:
//   (1) every Context in gContexts belongs to an Attachment in gAttachments (detach deletes them);
//   (2) a Context holds key bytes only while it is not started; they are wiped when it starts or
//       is deleted, and EVP_CIPHER_CTX_free wipes the key schedule;
//   (3) every public function leaves the thread's OpenSSL error queue as it found it.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <qkcore/advanced_streams/secure_stream/QKCryptoService.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/base/qk_mutex.h"
#include "qk_crypto_internal.h"
#include "qk_crypto_provider.h"

namespace {

using qkcrypto::ErrorQueueMark;
using qkcrypto::Provider;

constexpr size_t kBlowfishMaxKeyBytes = 56;  // 448 bits
constexpr size_t kBlowfishMinKeyBytes = 4;   // 32 bits
constexpr size_t kBlock = 8;

struct Attachment {
  CSSM_API_MEMORY_FUNCS memory;
};

// Key bytes of handles attached with the library's own allocator live in whole pages of their
// own, marked to stay out of core dumps (MADV_DONTDUMP), and are wiped before the pages go
// back. (A caller's allocator keeps getting exactly what it asked for.)
bool usesLibraryAllocator(const CSSM_API_MEMORY_FUNCS &memory) {
  return memory.malloc_func == qkMemoryFuncs.malloc_func &&
         memory.free_func == qkMemoryFuncs.free_func;
}

size_t secretSize(size_t n) {
  static const size_t page = [] {
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t(4096);
  }();
  return (n + page - 1) / page * page;
}

uint8_t *allocSecret(size_t n) {
  const size_t size = secretSize(n);
  void *p = nullptr;
  if (posix_memalign(&p, secretSize(1), size) != 0) return nullptr;
  madvise(p, size, MADV_DONTDUMP);  // best effort: a kernel without it still gets the wipe
  memset(p, 0, size);
  return static_cast<uint8_t *>(p);
}

void freeSecret(uint8_t *p, size_t n) {
  const size_t size = secretSize(n);
  OPENSSL_cleanse(p, size);
  madvise(p, size, MADV_DODUMP);  // the heap may hand the page out again for anything
  free(p);
}

// The key bytes: from the attachment's allocator, or secret pages for the library's own.
uint8_t *allocKeyBytes(const CSSM_API_MEMORY_FUNCS &memory, size_t n) {
  if (usesLibraryAllocator(memory)) return allocSecret(n);
  return static_cast<uint8_t *>(memory.malloc_func((uint32_t)n, memory.AllocRef));
}

void freeKeyBytes(const CSSM_API_MEMORY_FUNCS &memory, uint8_t *p, size_t n) {
  if (usesLibraryAllocator(memory)) {
    freeSecret(p, n);
    return;
  }
  OPENSSL_cleanse(p, n);
  memory.free_func(p, memory.AllocRef);
}

struct Context {
  CSSM_CSP_HANDLE csp = 0;
  EVP_CIPHER_CTX *evp = nullptr;
  unsigned char key[kBlowfishMaxKeyBytes] = {};
  size_t keyLength = 0;
  uint32_t direction = 0;  // 0 until started

  ~Context() {
    OPENSSL_cleanse(key, sizeof key);
    EVP_CIPHER_CTX_free(evp);
  }
};

QKMutex gMutex;
std::unordered_map<CSSM_CSP_HANDLE, Attachment> gAttachments QK_GUARDED_BY(gMutex);
std::unordered_map<CSSM_CC_HANDLE, std::unique_ptr<Context>> gContexts QK_GUARDED_BY(gMutex);
CSSM_CSP_HANDLE gNextCsp QK_GUARDED_BY(gMutex) = 1;
CSSM_CC_HANDLE gNextCc QK_GUARDED_BY(gMutex) = 1;

bool validDirection(uint32_t direction) {
  return direction == QK_CRYPT_ENCRYPT || direction == QK_CRYPT_DECRYPT;
}

// The allocator of an attached handle; false when the handle is not attached.
bool attachmentMemory(CSSM_CSP_HANDLE csp, CSSM_API_MEMORY_FUNCS *memory) {
  QKMutexLock lock(gMutex);
  auto it = gAttachments.find(csp);
  if (it == gAttachments.end()) return false;
  *memory = it->second.memory;
  return true;
}

Context *findContext(CSSM_CC_HANDLE cc) {
  QKMutexLock lock(gMutex);
  auto it = gContexts.find(cc);
  return it == gContexts.end() ? nullptr : it->second.get();
}

void deleteContext(CSSM_CC_HANDLE cc) {
  std::unique_ptr<Context> doomed;  // destroyed after the lock is released
  QKMutexLock lock(gMutex);
  auto it = gContexts.find(cc);
  if (it != gContexts.end()) {
    doomed = std::move(it->second);
    gContexts.erase(it);
  }
}

// Starts ctx in direction: sets the cipher, the key length, the key and the IV; wipes the key
// copy whatever the outcome.
CSSM_RETURN startContext(const Provider *p, Context *ctx, uint32_t direction) {
  const int enc = direction == QK_CRYPT_ENCRYPT ? 1 : 0;
  bool ok = EVP_CipherInit_ex2(ctx->evp, p->bfCbc, nullptr, nullptr, enc, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx->evp, (int)ctx->keyLength) == 1 &&
            EVP_CipherInit_ex2(ctx->evp, nullptr, ctx->key, qkcrypto::kIv, enc, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx->evp, 1) == 1;
  OPENSSL_cleanse(ctx->key, sizeof ctx->key);
  ctx->keyLength = 0;
  if (!ok) return qkcrypto::codeFromOpenSSL(CSSMERR_CSP_INTERNAL_ERROR);
  ctx->direction = direction;
  return CSSM_OK;
}

// One update step over inLength bytes into out, which has room for inLength + 8 bytes.
CSSM_RETURN updateContext(Context *ctx, const unsigned char *in, size_t inLength,
                          unsigned char *out, size_t *produced) {
  size_t total = 0;
  // EVP takes int lengths: feed very long inputs in slices (the output stays one stream).
  constexpr size_t kSlice = size_t(1) << 30;
  do {
    const size_t n = inLength < kSlice ? inLength : kSlice;
    int outl = 0;
    if (EVP_CipherUpdate(ctx->evp, out + total, &outl, in, (int)n) != 1) {
      return qkcrypto::codeFromOpenSSL(CSSMERR_CSP_INTERNAL_ERROR);
    }
    total += (size_t)outl;
    in += n;
    inLength -= n;
  } while (inLength > 0);
  *produced = total;
  return CSSM_OK;
}

// The final step into out, which has room for 8 bytes.
CSSM_RETURN finalContext(Context *ctx, unsigned char *out, size_t *produced) {
  int outl = 0;
  if (EVP_CipherFinal_ex(ctx->evp, out, &outl) != 1) {
    return qkcrypto::codeFromOpenSSL(
        ctx->direction == QK_CRYPT_DECRYPT ? CSSMERR_CSP_INVALID_DATA : CSSMERR_CSP_INTERNAL_ERROR);
  }
  *produced = (size_t)outl;
  return CSSM_OK;
}

}  // namespace

namespace qkcrypto {

CSSM_RETURN attachWithMemoryFuncs(CSSM_CSP_HANDLE *cspHandle, const CSSM_API_MEMORY_FUNCS *memory) {
  if (cspHandle == nullptr || memory == nullptr) return CSSMERR_CSP_INVALID_OUTPUT_POINTER;
  CSSM_RETURN rc = initCSSM();
  if (rc != CSSM_OK) return rc;
  QKMutexLock lock(gMutex);
  // 0 is never a handle; skip numbers still in use once the counter has wrapped.
  while (gNextCsp == 0 || gAttachments.count(gNextCsp) != 0) ++gNextCsp;
  const CSSM_CSP_HANDLE handle = gNextCsp++;
  gAttachments.emplace(handle, Attachment{*memory});
  *cspHandle = handle;
  return CSSM_OK;
}

size_t liveContextCount() {
  QKMutexLock lock(gMutex);
  return gContexts.size();
}

size_t liveAttachmentCount() {
  QKMutexLock lock(gMutex);
  return gAttachments.size();
}

}  // namespace qkcrypto

extern "C" {

CSSM_RETURN initCSSM(void) { return qkcrypto::providerInit(nullptr); }

CSSM_RETURN cdsaAttachToCSP(CSSM_CSP_HANDLE *cspHandle) {
  return qkcrypto::attachWithMemoryFuncs(cspHandle, &qkMemoryFuncs);
}

CSSM_RETURN cdsaDetachFromCSP(CSSM_CSP_HANDLE cspHandle) {
  std::vector<std::unique_ptr<Context>> doomed;  // destroyed after the lock is released
  {
    QKMutexLock lock(gMutex);
    auto it = gAttachments.find(cspHandle);
    if (it == gAttachments.end()) return CSSMERR_CSP_INVALID_CSP_HANDLE;
    gAttachments.erase(it);
    for (auto c = gContexts.begin(); c != gContexts.end();) {
      if (c->second->csp == cspHandle) {
        doomed.push_back(std::move(c->second));
        c = gContexts.erase(c);
      } else {
        ++c;
      }
    }
  }
  ErrorQueueMark mark;
  doomed.clear();
  return CSSM_OK;
}

CSSM_RETURN cdsaDeriveKey(CSSM_CSP_HANDLE cspHandle, const void *password, uint32_t passwordLength,
                          CSSM_ALGORITHMS keyAlg, uint32_t keySizeInBits, CSSM_KEY *key) {
  if (key == nullptr) return CSSMERR_CSP_INVALID_POINTER;
  memset(key, 0, sizeof *key);
  CSSM_API_MEMORY_FUNCS memory;
  if (!attachmentMemory(cspHandle, &memory)) return CSSMERR_CSP_INVALID_CSP_HANDLE;
  if (password == nullptr && passwordLength != 0) return CSSMERR_CSP_INVALID_POINTER;
  if (keyAlg != CSSM_ALGID_BLOWFISH) return CSSMERR_CSP_INVALID_ALGORITHM;
  const size_t keyBytes = keySizeInBits / 8;
  if (keySizeInBits % 8 != 0 || keyBytes < kBlowfishMinKeyBytes ||
      keyBytes > kBlowfishMaxKeyBytes) {
    return CSSMERR_CSP_INVALID_ATTR_KEY_LENGTH;
  }
  const Provider *p = nullptr;
  CSSM_RETURN rc = qkcrypto::providerInit(&p);
  if (rc != CSSM_OK) return rc;

  ErrorQueueMark mark;
  uint8_t *bytes = allocKeyBytes(memory, keyBytes);
  if (bytes == nullptr) return CSSMERR_CSP_MEMORY_ERROR;
  EVP_KDF_CTX *kdf = EVP_KDF_CTX_new(p->pbkdf2);
  // PBKDF2 of PKCS #5 v2.0 without the SP 800-132 minimums (the 8-byte salt is below them).
  unsigned int iterations = qkcrypto::kIterations;
  int pkcs5 = 1;
  char digest[] = "SHA1";
  static const unsigned char kNoPassword[1] = {0};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_PASSWORD,
          const_cast<void *>(passwordLength ? password : static_cast<const void *>(kNoPassword)),
          passwordLength),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<unsigned char *>(qkcrypto::kSalt),
                                        sizeof qkcrypto::kSalt),
      OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = kdf != nullptr && EVP_KDF_derive(kdf, bytes, keyBytes, params) == 1;
  if (!ok) rc = qkcrypto::codeFromOpenSSL(CSSMERR_CSP_INTERNAL_ERROR);
  EVP_KDF_CTX_free(kdf);  // wipes the password copy it held
  if (!ok) {
    freeKeyBytes(memory, bytes, keyBytes);
    return rc;
  }
  // The key label ("dolbaTex") names a key kept in a key store; this provider keeps none, and
  // the label never enters the key bytes, so it has nowhere to go.
  key->KeyHeader.HeaderVersion = CSSM_KEYHEADER_VERSION;
  key->KeyHeader.BlobType = CSSM_KEYBLOB_RAW;
  key->KeyHeader.Format = CSSM_KEYBLOB_RAW_FORMAT_NONE;
  key->KeyHeader.AlgorithmId = keyAlg;
  key->KeyHeader.KeyClass = CSSM_KEYCLASS_SESSION_KEY;
  key->KeyHeader.LogicalKeySizeInBits = keySizeInBits;
  key->KeyHeader.KeyAttr = CSSM_KEYATTR_RETURN_DATA | CSSM_KEYATTR_EXTRACTABLE;
  key->KeyHeader.KeyUsage = CSSM_KEYUSE_ANY;
  key->KeyData.Length = keyBytes;
  key->KeyData.Data = bytes;
  return CSSM_OK;
}

CSSM_RETURN cdsaFreeKey(CSSM_CSP_HANDLE cspHandle, CSSM_KEY *key) {
  if (key == nullptr) return CSSMERR_CSP_INVALID_POINTER;
  CSSM_API_MEMORY_FUNCS memory;
  if (!attachmentMemory(cspHandle, &memory)) return CSSMERR_CSP_INVALID_CSP_HANDLE;
  if (key->KeyData.Data != nullptr) freeKeyBytes(memory, key->KeyData.Data, key->KeyData.Length);
  memset(key, 0, sizeof *key);
  return CSSM_OK;
}

CSSM_RETURN generateCryptoContext(CSSM_CSP_HANDLE cspHandle, const CSSM_KEY *key,
                                  CSSM_CC_HANDLE *ccHandle) {
  if (key == nullptr || ccHandle == nullptr) return CSSMERR_CSP_INVALID_POINTER;
  CSSM_API_MEMORY_FUNCS memory;
  if (!attachmentMemory(cspHandle, &memory)) return CSSMERR_CSP_INVALID_CSP_HANDLE;
  if (key->KeyHeader.AlgorithmId != CSSM_ALGID_BLOWFISH) return CSSMERR_CSP_INVALID_ALGORITHM;
  if (key->KeyData.Data == nullptr || key->KeyData.Length < kBlowfishMinKeyBytes ||
      key->KeyData.Length > kBlowfishMaxKeyBytes) {
    return CSSMERR_CSP_INVALID_KEY;
  }
  CSSM_RETURN rc = qkcrypto::providerInit(nullptr);
  if (rc != CSSM_OK) return rc;

  ErrorQueueMark mark;
  auto ctx = std::make_unique<Context>();
  ctx->csp = cspHandle;
  ctx->evp = EVP_CIPHER_CTX_new();
  if (ctx->evp == nullptr) return CSSMERR_CSP_MEMORY_ERROR;
  memcpy(ctx->key, key->KeyData.Data, key->KeyData.Length);
  ctx->keyLength = key->KeyData.Length;

  QKMutexLock lock(gMutex);
  if (gAttachments.count(cspHandle) == 0) return CSSMERR_CSP_INVALID_CSP_HANDLE;  // detached
  while (gNextCc == 0 || gContexts.count(gNextCc) != 0) ++gNextCc;
  const CSSM_CC_HANDLE handle = gNextCc++;
  gContexts.emplace(handle, std::move(ctx));
  *ccHandle = handle;
  return CSSM_OK;
}

CSSM_RETURN cdsaStartProcess(CSSM_CSP_HANDLE cspHandle, const CSSM_KEY *key,
                             CSSM_CC_HANDLE *ccHandle, uint32_t direction) {
  // The context is made into a local handle first, so check the caller's address here: a NULL
  // one would otherwise be written through after a successful start.
  if (ccHandle == nullptr) return CSSMERR_CSP_INVALID_POINTER;
  CSSM_CC_HANDLE cc = 0;
  CSSM_RETURN rc = generateCryptoContext(cspHandle, key, &cc);
  if (rc != CSSM_OK) return rc;
  if (!validDirection(direction)) {
    deleteContext(cc);
    return QK_CRYPT_BAD_DIRECTION;
  }
  const Provider *p = nullptr;
  qkcrypto::providerInit(&p);  // succeeded inside generateCryptoContext
  Context *ctx = findContext(cc);
  {
    ErrorQueueMark mark;
    rc = ctx ? startContext(p, ctx, direction) : CSSMERR_CSP_INVALID_CONTEXT_HANDLE;
  }
  if (rc != CSSM_OK) {
    deleteContext(cc);
    return rc;
  }
  *ccHandle = cc;
  return CSSM_OK;
}

CSSM_RETURN cdsaContinueProcess(CSSM_CC_HANDLE ccHandle, CFDataRef input, CFDataRef *output,
                                uint32_t direction) {
  if (!validDirection(direction)) return QK_CRYPT_BAD_DIRECTION;
  if (input == nullptr) return CSSMERR_CSP_INVALID_INPUT_POINTER;
  if (output == nullptr) return CSSMERR_CSP_INVALID_OUTPUT_POINTER;
  Context *ctx = findContext(ccHandle);
  if (ctx == nullptr || ctx->direction != direction) return CSSMERR_CSP_INVALID_CONTEXT_HANDLE;

  const CFIndex inLength = CFDataGetLength(input);
  if (inLength == 0) return CSSM_OK;  // nothing produced: output stays as it was
  if ((size_t)inLength > (size_t)LONG_MAX - 2 * kBlock) return CSSMERR_CSP_INPUT_LENGTH_ERROR;
  ErrorQueueMark mark;
  // The bytes go straight into the result object: no second copy per chunk.
  CFMutableDataRef out = CFDataCreateMutable(kCFAllocatorDefault, 0);
  if (out == nullptr) return CSSMERR_CSP_MEMORY_ERROR;
  CFDataSetLength(out, inLength + (CFIndex)kBlock);
  size_t produced = 0;
  CSSM_RETURN rc = updateContext(ctx, CFDataGetBytePtr(input), (size_t)inLength,
                                 CFDataGetMutableBytePtr(out), &produced);
  if (rc != CSSM_OK || produced == 0) {
    CFRelease(out);
    return rc;
  }
  CFDataSetLength(out, (CFIndex)produced);
  *output = out;
  return CSSM_OK;
}

CSSM_RETURN cdsaFinishProcess(CSSM_CC_HANDLE ccHandle, CFDataRef *output, uint32_t direction) {
  if (!validDirection(direction)) return QK_CRYPT_BAD_DIRECTION;
  if (output == nullptr) return CSSMERR_CSP_INVALID_OUTPUT_POINTER;
  Context *ctx = findContext(ccHandle);
  if (ctx == nullptr || ctx->direction != direction) return CSSMERR_CSP_INVALID_CONTEXT_HANDLE;

  unsigned char last[kBlock * 2];
  size_t produced = 0;
  CSSM_RETURN rc;
  {
    ErrorQueueMark mark;
    rc = finalContext(ctx, last, &produced);
  }
  if (rc != CSSM_OK) return rc;  // the context stays
  if (produced > 0) {
    CFDataRef out = CFDataCreate(kCFAllocatorDefault, last, (CFIndex)produced);
    OPENSSL_cleanse(last, sizeof last);
    if (out == nullptr) return CSSMERR_CSP_MEMORY_ERROR;
    *output = out;
  }
  deleteContext(ccHandle);
  return CSSM_OK;
}

void *cdsaProcessBuffer(const void *input, int32_t length, const void *password,
                        uint32_t passwordLength, uint32_t direction, uint32_t *outLength) {
  if (!validDirection(direction) || length < 0 || (input == nullptr && length != 0) ||
      outLength == nullptr) {
    return nullptr;
  }
  CSSM_CSP_HANDLE csp = 0;
  if (cdsaAttachToCSP(&csp) != CSSM_OK) return nullptr;
  CSSM_KEY key;
  void *result = nullptr;
  if (cdsaDeriveKey(csp, password, passwordLength, CSSM_ALGID_BLOWFISH, 128, &key) == CSSM_OK) {
    CSSM_CC_HANDLE cc = 0;
    if (cdsaStartProcess(csp, &key, &cc, direction) == CSSM_OK) {
      // One pass straight into the caller's buffer; the same update and final steps as the
      // piecewise form, so the bytes are the same.
      const uint32_t capacity = (uint32_t)length + kBlock;
      auto *buffer = static_cast<unsigned char *>(qkMalloc(capacity));
      Context *ctx = findContext(cc);
      size_t first = 0;
      size_t last = 0;
      ErrorQueueMark mark;
      if (ctx != nullptr &&
          updateContext(ctx, static_cast<const unsigned char *>(input), (size_t)length, buffer,
                        &first) == CSSM_OK &&
          finalContext(ctx, buffer + first, &last) == CSSM_OK) {
        *outLength = (uint32_t)(first + last);
        result = buffer;
      } else {
        OPENSSL_cleanse(buffer, capacity);
        qkFree(buffer);
      }
      deleteContext(cc);
    }
    cdsaFreeKey(csp, &key);
  }
  cdsaDetachFromCSP(csp);
  return result;
}

}  // extern "C"

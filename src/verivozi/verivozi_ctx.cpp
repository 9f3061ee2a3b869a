// verivozi_ctx.cpp: key contexts, key derivation and the page transform of encrypted databases.
//
// The transform works on pages as the file holds them: bytes 0-15 of page 1 are the verifier
// and salt, bytes 16-22 stay clear, and every page's protected region (bytes 23 to U-1 of page
// 1, 0 to U-1 of the others, U the usable size) is AES in a counter mode whose counter block
// starts at sixteen bytes of (page number mod 256) and is incremented as a 64-bit little-endian
// integer in its bytes 0-7 before each key-stream block; the 10 bytes behind the region hold
// HMAC-SHA1 of the encrypted region, truncated. The VFS (verivozi_vfs.cpp) converts between
// this image and the engine's view of a page.
//
// Two caches make the transform cheaper without changing a byte it produces: the key-stream
// table of a cipher state (the stream depends only on the key and the page number mod 256, so
// each of the 256 streams is computed once, as long as the pages' region: 256 KiB per keyed
// state at 1024-byte pages, 16 MiB at 65536) and the authentication-code memo of a key context
// (codes this context computed, found again by page number and a keyed 128-bit hash of the
// encrypted region, at every page size; the two latest images of each page, 64 bytes per page
// for up to 131072 pages).
// The memo saves the second HMAC of a changed page: its journal image is the image written
// when the page last changed.
// Only codes computed here enter the memo, never codes read from a file, so a page whose
// stored code was damaged still gets its correct code. Both are dropped when their key
// changes and wiped when freed; vzSetCodecCaches(0) turns both off (tests compare the bytes).
//
// Threads: contexts are used by one thread at a time; the crypto handles are fetched from the
// library's own OpenSSL context once, under a mutex (a failed start is tried again), and only
// read after.

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include "platform/base/qk_crypto_context.h"
#include "platform/base/qk_mutex.h"
#include "verivozi_int.h"  // first: it selects the SHA-1 interface
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <atomic>
#include <mutex>

namespace {

VzCrypto gCrypto;  // written once under gCryptoMutex
std::atomic<bool> gCryptoReady{
    false};  // set once gCrypto is complete; a failed start is tried again
QKMutex gCryptoMutex;

// Mixes bytes of the random device into the private context's generator (never the default
// context's: the application's random state is the application's).
void vzSeedPrivate() {
  unsigned char seed[32];
  int n = verivozi_entrophy(seed, (int)sizeof(seed));
  EVP_RAND_CTX *primary = RAND_get0_primary(gCrypto.libctx);
  if (n > 0 && primary) EVP_RAND_reseed(primary, 0, nullptr, 0, seed, (size_t)n);
  OPENSSL_cleanse(seed, sizeof(seed));
}

// Fetches the algorithms from the library's own context; 0, or -1 with nothing kept.
int vzCryptoMake() {
  VzCrypto c = {};
  c.libctx = qkbase::cryptoContext();
  if (!c.libctx) return -1;
  static const char *const kEcb[3] = {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
  bool ok = true;
  for (int i = 0; i < 3 && ok; i++)
    ok = (c.aesEcb[i] = EVP_CIPHER_fetch(c.libctx, kEcb[i], nullptr));
  if (ok) {
    c.aesCtr = EVP_CIPHER_fetch(c.libctx, "AES-128-CTR", nullptr);
    c.pbkdf2 = EVP_KDF_fetch(c.libctx, "PBKDF2", nullptr);
    c.sha256 = EVP_MD_fetch(c.libctx, "SHA256", nullptr);
    ok = c.aesCtr && c.pbkdf2 && c.sha256;
  }
  if (!ok) {
    for (EVP_CIPHER *e : c.aesEcb) EVP_CIPHER_free(e);
    EVP_CIPHER_free(c.aesCtr);
    EVP_KDF_free(c.pbkdf2);
    EVP_MD_free(c.sha256);
    return -1;
  }
  gCrypto = c;
  vzSeedPrivate();
  return 0;
}

void *vzZalloc(size_t n) {
  void *p = sqlite3_malloc64(n);
  if (p) memset(p, 0, n);
  return p;
}

// A new HMAC-SHA1 state keyed with key (at most 64 bytes), or null.
VerIvoziAuth *vzAuthNew(const unsigned char *key, size_t nKey) {
  if (nKey > 64) return nullptr;
  VerIvoziAuth *a = (VerIvoziAuth *)vzZalloc(sizeof(VerIvoziAuth));
  if (!a) return nullptr;
  unsigned char pad[64];
  memset(pad, 0, sizeof(pad));
  memcpy(pad, key, nKey);
  for (unsigned char &c : pad) c ^= 0x36;
  int ok = SHA1_Init(&a->inner) && SHA1_Update(&a->inner, pad, 64);
  for (unsigned char &c : pad) c ^= 0x36 ^ 0x5c;
  ok = ok && SHA1_Init(&a->outer) && SHA1_Update(&a->outer, pad, 64);
  OPENSSL_cleanse(pad, sizeof(pad));
  if (!ok) {
    verivozi_free_authctx(a);
    return nullptr;
  }
  return a;
}

// The derivation's cache tag: SHA-256 over mode, passphrase and salt.
int vzTag(int mode, const char *zPp, size_t nPp, const unsigned char *salt, int nSalt,
          unsigned char *tag) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  unsigned char m = (unsigned char)mode;
  unsigned int n = 0;
  int ok = md && EVP_DigestInit_ex(md, gCrypto.sha256, nullptr) && EVP_DigestUpdate(md, &m, 1) &&
           EVP_DigestUpdate(md, zPp, nPp) && EVP_DigestUpdate(md, salt, (size_t)nSalt) &&
           EVP_DigestFinal_ex(md, tag, &n);
  EVP_MD_CTX_free(md);
  return ok ? 0 : -1;
}

// The key stream of page pgno for blocks [iBlock, iBlock + nBlock) of its region, into out:
// counter block j is (b b b b b b b b) + j + 1 as a 64-bit little-endian integer in bytes 0-7
// and b in bytes 8-15 (b = pgno mod 256).
int vzKeyStream(VerIvoziCipher *c, unsigned int pgno, int iBlock, int nBlock, unsigned char *out) {
  unsigned char b = (unsigned char)(pgno & 0xff);
  uint64_t base = 0x0101010101010101ULL * b; /* also bytes 8-15: b repeated */
  for (int j = 0; j < nBlock; j++) {
    uint64_t v = base + (uint64_t)(iBlock + j) + 1;
    unsigned char *blk = out + 16 * j;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(blk, &v, 8);
    memcpy(blk + 8, &base, 8);
#else
    for (int k = 0; k < 8; k++) blk[k] = (unsigned char)(v >> (8 * k));
    memset(blk + 8, b, 8);
#endif
  }
  int n = 0;
  return EVP_EncryptUpdate(c->aes, out, &n, out, 16 * nBlock) && n == 16 * nBlock ? 0 : -1;
}

// d ^= k over n bytes, sixteen at a time where the processor has SSE2.
void vzXor(unsigned char *d, const unsigned char *k, int n) {
  int i = 0;
#ifdef __SSE2__
  for (; i + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128((const __m128i *)(d + i));
    __m128i b = _mm_loadu_si128((const __m128i *)(k + i));
    _mm_storeu_si128((__m128i *)(d + i), _mm_xor_si128(a, b));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    memcpy(&a, d + i, 8);
    memcpy(&b, k + i, 8);
    a ^= b;
    memcpy(d + i, &a, 8);
  }
  for (; i < n; i++) d[i] ^= k[i];
}

std::atomic<int> gCaches{1};

// Drops the key-stream table (wiped): the cipher key changed, the state goes away, or longer
// slots are needed.
void vzKsDrop(VerIvoziCipher *c) {
  if (c->aKs) {
    size_t used = 0; /* only the computed slots were touched */
    for (unsigned b = 0; b < 256; b++) {
      if (c->aKsLen[b]) used = (size_t)b * (size_t)c->nKs + c->aKsLen[b];
    }
    vzSecretFreeUsed(c->aKs, 256 * (size_t)c->nKs, used);
  }
  c->aKs = nullptr;
  c->nKs = 0;
  memset(c->aKsLen, 0, sizeof(c->aKsLen));
}

// Slot of the key-stream table for page pgno with its first *pAvail bytes computed, at least
// the first `need` of them when the slot is that long (the whole region at the first use);
// null when the table is off or cannot be allocated.
const unsigned char *vzKsSlot(VerIvoziCipher *c, unsigned int pgno, int need, int *pAvail) {
  if (!gCaches.load(std::memory_order_relaxed)) return nullptr;
  int want = c->nKsWant > need ? c->nKsWant : need;
  want = (want + 15) & ~15;
  if (want < VZ_KS_MIN) want = VZ_KS_MIN;
  if (want > VZ_KS_MAX) want = VZ_KS_MAX;
  if (c->aKs && c->nKs < want) vzKsDrop(c); /* made for shorter regions */
  if (!c->aKs) {
    c->aKs = (unsigned char *)vzSecretAlloc(256 * (size_t)want);
    if (!c->aKs) return nullptr;
    c->nKs = want;
    memset(c->aKsLen, 0, sizeof(c->aKsLen));
  }
  unsigned int b = pgno & 0xff;
  unsigned char *slot = c->aKs + (size_t)b * (size_t)c->nKs;
  int have = c->aKsLen[b];
  if (have < want) {
    if (vzKeyStream(c, b, have / 16, (want - have) / 16, slot + have) != 0) return nullptr;
    c->aKsLen[b] = (unsigned int)want;
  }
  *pAvail = c->aKsLen[b];
  return slot;
}

// Two NH passes (the second under the key shifted by 16 bytes) over len bytes, zero-padded
// to 16: sum of (m[2i] + k[2i]) * (m[2i+1] + k[2i+1]) over 32-bit words, additions mod 2^32,
// the sum mod 2^64. Any two different regions of one length collide with probability at most
// 2^-64 under a random key; the key and the results never leave memory.
void vzNh2(const unsigned char *key, const unsigned char *m, int len, uint64_t out[2]) {
  unsigned char tail[16];
#ifdef __SSE2__
  __m128i a1 = _mm_setzero_si128(), a2 = _mm_setzero_si128();
  for (int i = 0; i < len; i += 16) {
    const unsigned char *src = m + i;
    if (len - i < 16) {
      memset(tail, 0, sizeof(tail));
      memcpy(tail, src, (size_t)(len - i));
      src = tail;
    }
    __m128i x = _mm_loadu_si128((const __m128i *)src);
    __m128i s1 = _mm_add_epi32(x, _mm_loadu_si128((const __m128i *)(key + i)));
    __m128i s2 = _mm_add_epi32(x, _mm_loadu_si128((const __m128i *)(key + i + 16)));
    a1 = _mm_add_epi64(a1, _mm_mul_epu32(s1, _mm_srli_epi64(s1, 32)));
    a2 = _mm_add_epi64(a2, _mm_mul_epu32(s2, _mm_srli_epi64(s2, 32)));
  }
  uint64_t r1[2], r2[2];
  _mm_storeu_si128((__m128i *)r1, a1);
  _mm_storeu_si128((__m128i *)r2, a2);
  out[0] = r1[0] + r1[1];
  out[1] = r2[0] + r2[1];
#else
  uint64_t a1 = 0, a2 = 0;
  for (int i = 0; i < len; i += 16) {
    const unsigned char *src = m + i;
    if (len - i < 16) {
      memset(tail, 0, sizeof(tail));
      memcpy(tail, src, (size_t)(len - i));
      src = tail;
    }
    uint32_t w[4], k1[4], k2[4];
    memcpy(w, src, 16);
    memcpy(k1, key + i, 16);
    memcpy(k2, key + i + 16, 16);
    for (int j = 0; j < 4; j += 2) {
      a1 += (uint64_t)(uint32_t)(w[j] + k1[j]) * (uint32_t)(w[j + 1] + k1[j + 1]);
      a2 += (uint64_t)(uint32_t)(w[j] + k2[j]) * (uint32_t)(w[j + 1] + k2[j + 1]);
    }
  }
  out[0] = a1;
  out[1] = a2;
#endif
}

// The memo of ctx for a region of len bytes, made at first use; null when off, too long or
// out of memory (the code is then computed as usual).
VzMacMemo *vzMemo(VerIvoziCtx *ctx, int len) {
  if (len > VZ_MEMO_MAX || !gCaches.load(std::memory_order_relaxed)) return nullptr;
  if (!ctx->memo) {
    VzMacMemo *m = (VzMacMemo *)vzSecretAlloc(sizeof(VzMacMemo));
    if (!m) return nullptr;
    ctx->memo = m;
  }
  VzMacMemo *m = ctx->memo;
  int need = ((len + 15) & ~15) + 32; /* the NH passes read 16 bytes of key beyond the region */
  if (need > (int)sizeof(m->nhKey)) need = (int)sizeof(m->nhKey);
  if (m->nNhKey < need) {
    /* Drawn as longer regions come: a region's hash reads only the key's first bytes, so the
    ** entries made before stay valid. */
    if (RAND_bytes_ex(gCrypto.libctx, m->nhKey + m->nNhKey, (size_t)(need - m->nNhKey), 0) != 1) {
      return nullptr;
    }
    m->nNhKey = need;
  }
  return m;
}

// Bytes of the memo up to the end of the sets used (the key before them is drawn only as far
// as nNhKey).
size_t vzMemoUsed(const VzMacMemo *m) {
  return offsetof(VzMacMemo, slots) + 2 * sizeof(VzMacMemo::Slot) * (size_t)m->nSetsUsed;
}

// Empties the memo (the authentication key changed); free: also wipes and frees it.
void vzMemoReset(VerIvoziCtx *ctx, int bFree) {
  VzMacMemo *m = ctx->memo;
  if (!m) return;
  if (bFree) {
    /* Only what was written: the key as far as it was drawn, the counters, the sets used. */
    OPENSSL_cleanse(m->nhKey, (size_t)m->nNhKey);
    OPENSSL_cleanse(&m->nNhKey, vzMemoUsed(m) - offsetof(VzMacMemo, nNhKey));
    vzSecretFreeUsed(m, sizeof(VzMacMemo), 0);
    ctx->memo = nullptr;
  } else {
    OPENSSL_cleanse(m->slots, 2 * sizeof(VzMacMemo::Slot) * (size_t)m->nSetsUsed);
    m->nSetsUsed = 0;
  }
}

// The authentication code of the encrypted region data[0, len) of page pgno into mac: from
// the memo when it holds this region, else computed (and entered). 0, or -1.
int vzMacMemo(VerIvoziCtx *ctx, unsigned int pgno, const unsigned char *data, int len,
              unsigned char *mac) {
  VzMacMemo *m = vzMemo(ctx, len);
  if (!m) return vzMac(ctx, data, len, mac);
  unsigned int ix = pgno & (VZ_MEMO_SETS - 1);
  VzMacMemo::Slot *set = &m->slots[2 * ix];
  uint64_t h[2];
  vzNh2(m->nhKey, data, len, h);
  for (int w = 0; w < 2; w++) {
    VzMacMemo::Slot &s = set[w];
    if (s.len == len && s.pgno == pgno && s.h[0] == h[0] && s.h[1] == h[1]) {
      memcpy(mac, s.mac, 10);
      m->nHit++;
      return 0;
    }
  }
  if (vzMac(ctx, data, len, mac) != 0) return -1;
  if (ix >= m->nSetsUsed) m->nSetsUsed = ix + 1;
  set[1] = set[0]; /* the set's older image goes */
  VzMacMemo::Slot &s = set[0];
  s.h[0] = h[0];
  s.h[1] = h[1];
  s.pgno = pgno;
  s.len = (uint16_t)len;
  memcpy(s.mac, mac, 10);
  m->nMiss++;
  return 0;
}

}  // namespace

void *vzSecretAlloc(size_t n) {
  void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, n, MADV_DONTDUMP); /* best effort: a kernel without it still gets the memory */
  return p;                     /* zero-filled */
}

void vzSecretFree(void *p, size_t n) { vzSecretFreeUsed(p, n, n); }

void vzSecretFreeUsed(void *p, size_t n, size_t nUsed) {
  if (!p) return;
  OPENSSL_cleanse(p, nUsed < n ? nUsed : n);
  munmap(p, n);
}

int vzCryptoInit(void) {
  if (gCryptoReady.load(std::memory_order_acquire)) return 0;
  QKMutexLock lock(gCryptoMutex);
  if (gCryptoReady.load(std::memory_order_relaxed)) return 0;
  if (vzCryptoMake() != 0) return -1;
  gCryptoReady.store(true, std::memory_order_release);
  return 0;
}

const VzCrypto *vzCrypto(void) { return vzCryptoInit() == 0 ? &gCrypto : nullptr; }

int vzRandom(unsigned char *buf, int n) {
  if (vzCryptoInit() != 0) return -1;
  return RAND_bytes_ex(gCrypto.libctx, buf, (size_t)n, 0) == 1 ? 0 : -1;
}

int vzCryptRange(VerIvoziCipher *c, unsigned int pgno, int iOff, unsigned char *data, int len) {
  if (!c || !c->bKeyed || len <= 0) return len == 0 ? 0 : -1;
  unsigned char ks[1024];
  int off = iOff;   /* byte offset in the region */
  int endBlock = 0; /* one past the last key-stream block used */
  while (len > 0) {
    int iBlock = off / 16;
    int skip = off % 16;
    const unsigned char *stream;
    int avail; /* key-stream bytes in stream from block iBlock on */
    int nTab = 0;
    const unsigned char *tab = off < VZ_KS_MAX ? vzKsSlot(c, pgno, off + len, &nTab) : nullptr;
    if (tab && off < nTab) {
      stream = tab + 16 * iBlock;
      avail = nTab - 16 * iBlock;
    } else {
      int nBlock = (skip + len + 15) / 16;
      if (nBlock > 64) nBlock = 64;
      if (vzKeyStream(c, pgno, iBlock, nBlock, ks) != 0) return -1;
      stream = ks;
      avail = 16 * nBlock;
    }
    int n = len < avail - skip ? len : avail - skip;
    vzXor(data, stream + skip, n);
    // Leave the state where the byte-wise algorithm would: last block and position.
    int last = (skip + n - 1) / 16;
    memcpy(c->stream, stream + 16 * last, 16);
    c->pos = (skip + n) - 16 * last;
    endBlock = iBlock + last + 1;
    data += n;
    len -= n;
    off += n;
  }
  unsigned char b = (unsigned char)(pgno & 0xff);
  unsigned long long v = 0x0101010101010101ULL * b + (unsigned long long)endBlock;
  for (int k = 0; k < 8; k++) c->counter[k] = (unsigned char)(v >> (8 * k));
  memset(c->counter + 8, b, 8);
  /* The key stream left on the stack is not wiped: the plain page it combines to is in the
  ** engine's page cache anyway. Keys, derived bytes and the key-stream table are wiped. */
  return 0;
}

void vzCryptHint(VerIvoziCipher *c, int regionLen) {
  if (c && regionLen > c->nKsWant) c->nKsWant = regionLen;
}

void vzSetCodecCaches(int on) { gCaches.store(on ? 1 : 0, std::memory_order_relaxed); }

void vzMemoStats(const VerIvoziCtx *ctx, unsigned long long *pHit, unsigned long long *pMiss) {
  *pHit = ctx && ctx->memo ? ctx->memo->nHit : 0;
  *pMiss = ctx && ctx->memo ? ctx->memo->nMiss : 0;
}

int vzPageCode(VerIvoziCtx *ctx, unsigned int pgno, const unsigned char *data, int len,
               unsigned char *mac) {
  return vzMacMemo(ctx, pgno, data, len, mac);
}

int vzMac(VerIvoziCtx *ctx, const unsigned char *data, int len, unsigned char *mac) {
  if (!ctx->auth_ctx) return -1;
  VerIvoziAuth copy = *ctx->auth_ctx; /* a fresh copy per page */
  int rc = verivozi_authctx_hmac(&copy, data, len, mac);
  OPENSSL_cleanse(&copy, sizeof(copy));
  return rc;
}

void vzCreatePrefix(const VerIvoziCtx *ctx, unsigned char *aPrefix) {
  memset(aPrefix, 0, 16);
  memcpy(aPrefix, ctx->pwver, 2);
  memcpy(aPrefix + 2, ctx->salt, (size_t)vzSaltLength(ctx->mode));
}

namespace {

int vzPageOneStepAs(VerIvoziCtx *ctx, unsigned char *page1, int bCreate) {
  if (ctx->pageOneOk) return 0;
  int S = vzSaltLength(ctx->mode);
  if (bCreate) {
    memcpy(page1, ctx->pwver, 2);
    memcpy(page1 + 2, ctx->salt, (size_t)S);
  } else {
    unsigned char pwver[2];
    int wasKeyed = ctx->ctx->bKeyed;
    unsigned char oldTag[32];
    memcpy(oldTag, ctx->ctx->tag, 32);
    /* The field holds 128 bytes with no terminator for a passphrase of 128 bytes. */
    size_t L = strnlen(ctx->passphrase, sizeof(ctx->passphrase));
    int rc = vzFcrypt(ctx->mode, ctx->passphrase, L, page1 + 2, pwver, ctx->ctx);
    bool bNewKeys = !wasKeyed || memcmp(oldTag, ctx->ctx->tag, 32) != 0 || !ctx->auth_ctx;
    OPENSSL_cleanse(oldTag, sizeof(oldTag));
    OPENSSL_cleanse(pwver, 2);
    if (rc != 0) return SQLITE_NOMEM;
    if (bNewKeys && verivozi_ctx_set_authctx(ctx, ctx->ctx->auth) != 0) return SQLITE_NOMEM;
  }
  // At least 10 reserved bytes: the authentication code lives there.
  if (page1[20] < VERIVOZI_RESERVED_BYTES) page1[20] = VERIVOZI_RESERVED_BYTES;
  ctx->pageOneOk = 1;
  return 0;
}

}  // namespace

int vzPageOneStep(VerIvoziCtx *ctx, unsigned char *page1) {
  return vzPageOneStepAs(ctx, page1, ctx->bCreate);
}

VerIvoziCtx *vzCtxMake(const char *zPass, int bCreate, int *pRc) {
  *pRc = SQLITE_NOMEM;
  if (vzCryptoInit() != 0) return nullptr;
  int L = (int)strlen(zPass);
  int mode = vzModeForLength(L);
  VerIvoziCtx *ctx = nullptr;
  if (!bCreate) {
    ctx = verivozi_ctx_new();
    if (!ctx) return nullptr;
    VerIvoziCipher *c = verivozi_ctx_alloc_ctx();
    if (!c) {
      verivozi_ctx_free(ctx);
      return nullptr;
    }
    ctx->pageSize = -1;
    ctx->mode = (unsigned char)mode;
    ctx->ctx = c;
    ctx->auth_ctx = nullptr; /* keyed at the first page-1 step */
    memcpy(ctx->passphrase, zPass, (size_t)L);
    return ctx;
  }
  unsigned char salt[15] = {0};
  vzSeedPrivate();
  if (vzRandom(salt, vzSaltLength(mode)) != 0) {
    *pRc = SQLITE_ERROR;
    return nullptr;
  }
  ctx = verivozi_ctx_new();
  if (!ctx) return nullptr;
  ctx->pageSize = -1;
  VerIvoziCipher *c = verivozi_ctx_alloc_ctx();
  if (!c) {
    verivozi_ctx_free(ctx);
    return nullptr;
  }
  unsigned char pwver[2];
  if (verivozi_ctx_fcrypt(mode, zPass, salt, pwver, c) != 0) {
    verivozi_ctx_free_ctx(c);
    verivozi_ctx_free(ctx);
    return nullptr;
  }
  ctx->ctx = c;
  if (verivozi_ctx_set_authctx(ctx, c->auth) != 0) {
    verivozi_ctx_free(ctx);
    return nullptr;
  }
  ctx->mode = (unsigned char)mode;
  ctx->bCreate = 1;
  verivozi_ctx_set_salt(ctx, salt, vzSaltLength(mode));
  verivozi_ctx_set_pwver(ctx, pwver);
  ctx->pageOneOk = 0;
  OPENSSL_cleanse(salt, sizeof(salt));
  *pRc = 0;
  return ctx;
}

VerIvoziCtx *vzCtxCopyForNewFile(const VerIvoziCtx *src) {
  VerIvoziCtx *d = verivozi_ctx_dup(src);
  if (!d) return nullptr;
  d->szPage = src->szPage;
  d->pageSize = src->pageSize;
  d->pageOneOk = 0;
  return d;
}

extern "C" {

VerIvoziCtx *verivozi_ctx_new(void) {
  VerIvoziCtx *ctx = (VerIvoziCtx *)vzZalloc(sizeof(VerIvoziCtx));
  if (ctx) ctx->pageSize = -1;
  return ctx;
}

void verivozi_ctx_free(VerIvoziCtx *ctx) {
  if (!ctx) return;
  verivozi_free_authctx(ctx->auth_ctx);
  verivozi_ctx_free_ctx(ctx->ctx);
  vzMemoReset(ctx, 1);
  if (ctx->aJrnl) {
    OPENSSL_cleanse(ctx->aJrnl, (size_t)ctx->nJrnl);
    sqlite3_free(ctx->aJrnl);
  }
  OPENSSL_cleanse(ctx, sizeof(*ctx));
  sqlite3_free(ctx);
}

VerIvoziCtx *verivozi_ctx_dup(const VerIvoziCtx *ctx) {
  if (!ctx) return nullptr;
  VerIvoziCtx *d = verivozi_ctx_new();
  if (!d) return nullptr;
  memcpy(d, ctx, sizeof(*d));
  d->ctx = nullptr;
  d->auth_ctx = nullptr;
  d->aJrnl = nullptr;
  d->nJrnl = 0;
  d->memo = nullptr; /* the copy builds its own */
  if (ctx->ctx && !(d->ctx = verivozi_ctx_dup_ctx(ctx->ctx))) {
    verivozi_ctx_free(d);
    return nullptr;
  }
  if (ctx->auth_ctx && !(d->auth_ctx = verivozi_dup_authctx(ctx->auth_ctx))) {
    verivozi_ctx_free(d);
    return nullptr;
  }
  return d;
}

VerIvoziCipher *verivozi_ctx_alloc_ctx(void) {
  VerIvoziCipher *c = (VerIvoziCipher *)vzZalloc(sizeof(VerIvoziCipher));
  if (c) c->pos = 16;
  return c;
}

void verivozi_ctx_free_ctx(VerIvoziCipher *c) {
  if (!c) return;
  EVP_CIPHER_CTX_free(c->aes); /* wipes the key schedule */
  verivozi_free_authctx(c->auth);
  vzKsDrop(c);
  OPENSSL_cleanse(c, sizeof(*c));
  sqlite3_free(c);
}

VerIvoziCipher *verivozi_ctx_dup_ctx(const VerIvoziCipher *c) {
  if (!c) return nullptr;
  VerIvoziCipher *d = verivozi_ctx_alloc_ctx();
  if (!d) return nullptr;
  memcpy(d, c, sizeof(*d));
  d->aes = nullptr;
  d->auth = nullptr;
  d->aKs = nullptr; /* the copy builds its own table */
  d->nKs = 0;
  memset(d->aKsLen, 0, sizeof(d->aKsLen));
  if (c->aes) {
    d->aes = EVP_CIPHER_CTX_new();
    if (!d->aes || !EVP_CIPHER_CTX_copy(d->aes, c->aes)) {
      verivozi_ctx_free_ctx(d);
      return nullptr;
    }
  }
  if (c->auth && !(d->auth = verivozi_dup_authctx(c->auth))) {
    verivozi_ctx_free_ctx(d);
    return nullptr;
  }
  return d;
}

void verivozi_ctx_set_ctx(VerIvoziCtx *ctx, VerIvoziCipher *c) {
  if (!ctx) return;
  if (ctx->ctx != c) verivozi_ctx_free_ctx(ctx->ctx);
  ctx->ctx = c;
}

VerIvoziCipher *verivozi_ctx_get_ctx(const VerIvoziCtx *ctx) { return ctx ? ctx->ctx : nullptr; }

VerIvoziAuth *verivozi_dup_authctx(const VerIvoziAuth *a) {
  if (!a) return nullptr;
  VerIvoziAuth *d = (VerIvoziAuth *)vzZalloc(sizeof(VerIvoziAuth));
  if (d) *d = *a;
  return d;
}

int verivozi_ctx_set_authctx(VerIvoziCtx *ctx, const VerIvoziAuth *a) {
  if (!ctx || !a) return SQLITE_MISUSE;
  VerIvoziAuth *d = verivozi_dup_authctx(a);
  if (!d) return SQLITE_NOMEM;
  verivozi_free_authctx(ctx->auth_ctx);
  ctx->auth_ctx = d;
  vzMemoReset(ctx, 0); /* its codes belong to the old authentication key */
  return 0;
}

void verivozi_free_authctx(VerIvoziAuth *a) {
  if (!a) return;
  OPENSSL_cleanse(a, sizeof(*a)); /* the keyed states */
  sqlite3_free(a);
}

int verivozi_authctx_hmac(VerIvoziAuth *a, const unsigned char *data, int len, unsigned char *mac) {
  unsigned char inner[SHA_DIGEST_LENGTH], out[SHA_DIGEST_LENGTH];
  if (!a || len < 0 || (!data && len > 0) || !mac) return -1;
  int ok = SHA1_Update(&a->inner, data, (size_t)len) && SHA1_Final(inner, &a->inner) &&
           SHA1_Update(&a->outer, inner, sizeof(inner)) && SHA1_Final(out, &a->outer);
  if (ok) memcpy(mac, out, 10);
  OPENSSL_cleanse(inner, sizeof(inner));
  OPENSSL_cleanse(out, sizeof(out));
  return ok ? 0 : -1;
}

void verivozi_ctx_set_salt(VerIvoziCtx *ctx, const unsigned char *salt, int len) {
  if (!ctx || len < 0 || (!salt && len > 0)) return;
  if (len > 15) len = 15;
  memset(ctx->salt, 0, sizeof(ctx->salt));
  memcpy(ctx->salt, salt, (size_t)len);
}

void verivozi_ctx_set_pwver(VerIvoziCtx *ctx, const unsigned char *pwver) {
  if (ctx && pwver) memcpy(ctx->pwver, pwver, 2);
}

int verivozi_ctx_fcrypt(int mode, const char *zPp, const unsigned char *salt, unsigned char *pwver,
                        VerIvoziCipher *c) {
  if (!zPp || !salt || !pwver || !c) return SQLITE_MISUSE;
  return vzFcrypt(mode, zPp, strlen(zPp), salt, pwver, c);
}

}  // extern "C"

int vzFcrypt(int mode, const char *zPp, size_t L, const unsigned char *salt, unsigned char *pwver,
             VerIvoziCipher *c) {
  if (L > VERIVOZI_MAX_PASSPHRASE) return -100;
  if (mode < 1 || mode > 3) return -101;
  if (vzCryptoInit() != 0 || !c) return SQLITE_NOMEM;
  int K = vzKeyLength(mode), S = vzSaltLength(mode);
  unsigned char tag[32];
  if (vzTag(mode, zPp, L, salt, S, tag) != 0) return SQLITE_NOMEM;
  if (c->bKeyed && memcmp(tag, c->tag, 32) == 0) {
    memcpy(pwver, c->pwver, 2); /* cached: same passphrase and salt */
    OPENSSL_cleanse(tag, sizeof(tag));
    return 0;
  }
  unsigned char derived[66];
  unsigned int iter = 1000;
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, (void *)zPp, L),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, (void *)salt, (size_t)S),
      OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  EVP_KDF_CTX *kctx = EVP_KDF_CTX_new(gCrypto.pbkdf2);
  int ok = kctx && EVP_KDF_derive(kctx, derived, (size_t)(2 * K + 2), params) == 1;
  EVP_KDF_CTX_free(kctx);
  int rc = SQLITE_NOMEM;
  if (ok) {
    EVP_CIPHER_CTX *aes = EVP_CIPHER_CTX_new();
    VerIvoziAuth *auth = vzAuthNew(derived + K, (size_t)K);
    if (aes && auth &&
        EVP_EncryptInit_ex2(aes, gCrypto.aesEcb[mode - 1], derived, nullptr, nullptr)) {
      EVP_CIPHER_CTX_set_padding(aes, 0);
      EVP_CIPHER_CTX_free(c->aes);
      verivozi_free_authctx(c->auth);
      vzKsDrop(c); /* the table belongs to the old cipher key */
      c->aes = aes;
      c->auth = auth;
      c->mode = mode;
      c->nPass = (int)L;
      c->pwver[0] = derived[2 * K];
      c->pwver[1] = derived[2 * K + 1];
      memcpy(c->tag, tag, 32);
      c->bKeyed = 1;
      c->pos = 16;
      memcpy(pwver, c->pwver, 2);
      rc = 0;
    } else {
      EVP_CIPHER_CTX_free(aes);
      verivozi_free_authctx(auth);
    }
  }
  OPENSSL_cleanse(derived, sizeof(derived));
  OPENSSL_cleanse(tag, sizeof(tag));
  return rc;
}

extern "C" {

void verivozi_ctx_prime_ctx(VerIvoziCtx *ctx, unsigned int pgno) {
  if (!ctx || !ctx->ctx) return;
  memset(ctx->ctx->counter, (int)(pgno & 0xff), 16);
  ctx->ctx->pos = 16;
}

int verivozi_retrieve_param(void *buf, const void *data, int len) {
  if (len > 0 && (!buf || !data)) return SQLITE_MISUSE;
  if (len > 0) memcpy(buf, data, (size_t)len);
  return 0;
}

int verivozi_zero_buf(char *buf) {
  if (!buf) return 0;
  int n = (int)strlen(buf);
  OPENSSL_cleanse(buf, (size_t)n);
  return n;
}

int verivozi_crypt(VerIvoziCtx *ctx, unsigned char *data, int len, int op, unsigned int pgno) {
  if (!ctx || !ctx->ctx || len < 0 || (!data && len > 0)) return -1;
  vzCryptHint(ctx->ctx, len);
  verivozi_ctx_prime_ctx(ctx, pgno);
  if ((op == 6 || op == 7) && ctx->memo) {
    /* The memo's set for this page is rarely in cache: ask for it before the region is
    ** encrypted, so that it is there when the hash of the region is compared. */
    __builtin_prefetch(&ctx->memo->slots[2 * (pgno & (VZ_MEMO_SETS - 1))]);
  }
  if (vzCryptRange(ctx->ctx, pgno, 0, data, len) != 0) return -1;
  if (op == 6 || op == 7) {
    if (vzMacMemo(ctx, pgno, data, len, data + len) != 0) return -1;
  }
  return 0;
}

}  // extern "C"

namespace {

// The transform of both modes: the page-1 step differs only by ctx->bCreate.
// Null when the context has no usable geometry or a step failed: the caller must not write.
void *vzTransform(VerIvoziCtx *ctx, unsigned char *data, unsigned int pgno, int op, int bCreate) {
  if (op != 2 && op != 3 && op != 6 && op != 7) return data;
  if (!ctx || !data || !ctx->ctx || ctx->pageSize < 24 ||
      ctx->szPage < ctx->pageSize + VERIVOZI_RESERVED_BYTES) {
    return nullptr;
  }
  if (pgno == 1 && vzPageOneStepAs(ctx, data, bCreate) != 0) return nullptr;
  unsigned char *img = data;
  if (op == 7) {
    int need = ctx->szPage + 8;
    if (ctx->nJrnl < need) {
      unsigned char *p = (unsigned char *)sqlite3_realloc64(ctx->aJrnl, (sqlite3_uint64)need);
      if (!p) return nullptr;
      ctx->aJrnl = p;
      ctx->nJrnl = need;
    }
    img = ctx->aJrnl + 4;
    memcpy(img, data, (size_t)ctx->szPage);
  }
  int off = pgno == 1 ? 23 : 0;
  if (verivozi_crypt(ctx, img + off, ctx->pageSize - off, op, pgno) != 0) return nullptr;
  return img;
}

}  // namespace

extern "C" {

void *verivozi_encrypt(void *ctx, void *data, unsigned int pgno, int op) {
  return vzTransform((VerIvoziCtx *)ctx, (unsigned char *)data, pgno, op, 1);
}

void *verivozi_decrypt(void *ctx, void *data, unsigned int pgno, int op) {
  return vzTransform((VerIvoziCtx *)ctx, (unsigned char *)data, pgno, op, 0);
}

}  // extern "C"

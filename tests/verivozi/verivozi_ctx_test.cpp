// The key-context functions and the page transform, against the independent decoder's
// derivation and HMAC.
#include <string>

#include "verivozi/verivozi_int.h"
#include "verivozi/vz_key_ctx.h"
#include "verivozi/vz_test_util.h"

// Checks derived keys, encrypted pages and authentication codes against values worked out
// separately by deriveKeys, aesBlock and pageMac, so agreement does not rest on the codec testing
// itself. The lower-level tests derive keys into a cipher state and then transform raw buffers
// with them. The page-level tests go through a whole context, where operation code 6 encrypts in
// place, 7 builds an encrypted copy and 3 decrypts. The remaining tests pin down return codes,
// page-size discovery and ownership when contexts are copied or freed. vzCApiSmoke is built as C
// and reports 1 when all its steps succeeded.
extern "C" int vzCApiSmoke(void);

namespace vztest {
namespace {

TEST(VerivoziCApi, HeaderCompilesAndWorksFromC) { EXPECT_EQ(vzCApiSmoke(), 1); }

const unsigned char kSalt[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TEST(VerivoziCtx, DerivationMatchesPbkdf2AndIsCached) {
  for (const std::string &p :
       {std::string("eight888"), std::string(32, 'y'), std::string(60, 'z')}) {
    VerIvoziCipher *c = verivozi_ctx_alloc_ctx();
    unsigned char pwver[2];
    int mode = vzModeForLength((int)p.size());
    ASSERT_EQ(verivozi_ctx_fcrypt(mode, p.c_str(), kSalt, pwver, c), 0);
    DerivedKeys k = deriveKeys(p, kSalt);
    EXPECT_EQ(pwver[0], k.verifier[0]);
    EXPECT_EQ(pwver[1], k.verifier[1]);
    // The cipher key: one page-2 key-stream block equals AES(counter 03 02 02 ... 02).
    unsigned char block[16] = {0};
    // Encrypting sixteen zero bytes exposes the key stream itself, since a stream XORed with zero
    // is unchanged.
    ASSERT_EQ(vzCryptRange(c, 2, 0, block, 16), 0);
    unsigned char ctr[16];
    memset(ctr, 2, 16);
    ctr[0] = 3;
    auto expect = aesBlock(k, ctr);
    EXPECT_EQ(memcmp(block, expect.data(), 16), 0) << p.size();
    // Same passphrase and salt again: the cached keys, same verifier.
    EVP_CIPHER_CTX *before = c->aes;
    ASSERT_EQ(verivozi_ctx_fcrypt(mode, p.c_str(), kSalt, pwver, c), 0);
    // An unchanged pointer shows that the second derivation kept the cipher object already set up.
    EXPECT_EQ(c->aes, before);
    EXPECT_EQ(pwver[0], k.verifier[0]);
    verivozi_ctx_free_ctx(c);
  }
  VerIvoziCipher *c = verivozi_ctx_alloc_ctx();
  unsigned char pwver[2];
  // A passphrase of 129 characters is refused with -100, while modes 0 and 4 give -101 even though
  // the passphrase is acceptable.
  EXPECT_EQ(verivozi_ctx_fcrypt(1, std::string(129, 'x').c_str(), kSalt, pwver, c), -100);
  EXPECT_EQ(verivozi_ctx_fcrypt(0, "eight888", kSalt, pwver, c), -101);
  EXPECT_EQ(verivozi_ctx_fcrypt(4, "eight888", kSalt, pwver, c), -101);
  verivozi_ctx_free_ctx(c);
}

TEST(VerivoziCtx, CryptRoundTripsAndStoresTheAuthenticationCode) {
  const char *pass = "transform passphrase";
  VerIvoziCtx *ctx = keyedCtx(pass, kSalt);
  unsigned char page[1024], orig[1024];
  for (int i = 0; i < 1024; i++) page[i] = orig[i] = (unsigned char)(i * 7);
  // The length covers the 1014 protected bytes only. Code 6 also writes ten bytes behind them, at
  // offsets 1014 to 1023, so the buffer must have room for 1024.
  ASSERT_EQ(verivozi_crypt(ctx, page, 1014, 6, 9), 0);
  EXPECT_NE(memcmp(page, orig, 1014), 0);
  // The code is computed over the page after encryption, so the expected value has to be taken
  // here, before code 3 turns the bytes back into plain text.
  auto mac = pageMac(deriveKeys(pass, kSalt), page, 1014);
  EXPECT_EQ(memcmp(page + 1014, mac.data(), 10), 0);
  ASSERT_EQ(verivozi_crypt(ctx, page, 1014, 3, 9), 0);
  // The last ten bytes are left out because they now hold the authentication code instead of the
  // original content.
  EXPECT_EQ(memcmp(page, orig, 1014), 0);

  // Code 7 builds the image in the journal buffer and leaves the page as it was; the image
  // equals what code 6 makes in place.
  memcpy(page, orig, sizeof(page));
  unsigned char copy[1024];
  memcpy(copy, orig, sizeof(copy));
  unsigned char *img = (unsigned char *)verivozi_decrypt(ctx, page, 5, 7);
  ASSERT_NE(img, nullptr);
  EXPECT_NE(img, page);
  EXPECT_EQ(memcmp(page, orig, 1024), 0);
  EXPECT_EQ(verivozi_decrypt(ctx, copy, 5, 6), copy);
  EXPECT_EQ(memcmp(img, copy, 1024), 0);
  EXPECT_EQ(verivozi_decrypt(ctx, page, 5, 99), page);  // other codes: unchanged
  EXPECT_EQ(memcmp(page, orig, 1024), 0);

  // A copy of the context works alone after the original is gone.
  VerIvoziCtx *dup = verivozi_ctx_dup(ctx);
  ASSERT_NE(dup, nullptr);
  verivozi_ctx_free(ctx);
  // The buffer still holds the page 5 image made by the freed context, so decrypting it shows that
  // the copy has the same keys and owns them.
  EXPECT_EQ(verivozi_decrypt(dup, copy, 5, 3), copy);
  EXPECT_EQ(memcmp(copy, orig, 1014), 0);
  verivozi_ctx_free(dup);
  verivozi_ctx_free(nullptr);
  verivozi_ctx_free_ctx(nullptr);
  verivozi_free_authctx(nullptr);
}

TEST(VerivoziCtx, CreateModePageOneStepWritesVerifierSaltAndReservedBytes) {
  int rc = 0;
  VerIvoziCtx *ctx = vzCtxMake("create mode passphrase", 1, &rc);
  ASSERT_NE(ctx, nullptr);
  // The context keeps two sizes: 1014 usable bytes and the full 1024, which differ by the ten
  // reserved for the code.
  ctx->pageSize = 1014;
  ctx->szPage = 1024;
  unsigned char page[1024] = {0};
  // Bytes 16 and 17 are SQLite's big-endian page size, so 4 followed by 0 means 0x0400, or 1024.
  // Byte 20, the reserved space per page, starts at zero and must come back as 10.
  page[16] = 4;
  page[18] = page[19] = 1;
  page[21] = 64;
  page[22] = page[23] = 32;
  ASSERT_EQ(verivozi_encrypt(ctx, page, 1, 6), page);
  // Create mode picks the salt during the call and stores it from byte 2, so the expected keys can
  // only be derived afterwards.
  DerivedKeys k = deriveKeys("create mode passphrase", page + 2);
  EXPECT_EQ(page[0], k.verifier[0]);
  EXPECT_EQ(page[1], k.verifier[1]);
  EXPECT_EQ(page[20], 10);
  EXPECT_EQ(page[21], 64);  // clear up to byte 22
  EXPECT_EQ(page[22], 32);
  verivozi_ctx_free(ctx);
}

TEST(VerivoziCtx, SmallHelpers) {
  char secret[] = "wipe me";
  EXPECT_EQ(verivozi_zero_buf(secret), 7);
  // The explicit length matters: built from the wiped buffer alone, the string would end at the
  // first zero and the loop would check nothing.
  for (char c : std::string(secret, 7)) EXPECT_EQ(c, 0);
  char out[4] = {0};
  EXPECT_EQ(verivozi_retrieve_param(out, "abc", 3), 0);
  EXPECT_STREQ(out, "abc");
  VerIvoziCtx *ctx = keyedCtx("prime passphrase", kSalt);
  // Only the low byte of the page number is used, so 0x1234 fills the counter with 0x34. Position
  // 16 means that no key-stream bytes are left and the next use must make a new block.
  verivozi_ctx_prime_ctx(ctx, 0x1234);
  for (unsigned char b : ctx->ctx->counter) EXPECT_EQ(b, 0x34);
  EXPECT_EQ(ctx->ctx->pos, 16);
  unsigned char s[15];
  memset(s, 9, sizeof(s));
  verivozi_ctx_set_salt(ctx, s, 40);  // at most 15 bytes
  EXPECT_EQ(ctx->salt[14], 9);
  EXPECT_EQ(verivozi_ctx_get_ctx(ctx), ctx->ctx);
  verivozi_ctx_free(ctx);
  VerIvoziCtx *fresh = verivozi_ctx_new();
  EXPECT_EQ(fresh->pageSize, -1);
  EXPECT_EQ(fresh->pageOneOk, 0);
  verivozi_ctx_free(fresh);
}

using VerivoziPageSize = VzTest;

TEST_F(VerivoziPageSize, UsableSizeOfNewAndExistingDatabases) {
  sqlite3 *db = open("n.db");
  VerIvoziCtx *ctx = verivozi_ctx_new();
  EXPECT_NE(verivozi_ctx_set_pagesize(ctx, db, "main"), nullptr);
  // A new database file gets 1024-byte pages, and 1024 less the 10 reserved bytes is 1014.
  EXPECT_EQ(ctx->pageSize, 1014);
  sqlite3 *mem = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &mem), SQLITE_OK);
  // Without this reset the 1014 from the first call would remain, and the check that a failed
  // lookup leaves the field alone would prove nothing.
  ctx->pageSize = -1;
  EXPECT_EQ(verivozi_ctx_set_pagesize(ctx, mem, "main"), nullptr);
  EXPECT_EQ(ctx->pageSize, -1);
  sqlite3_close(mem);
  verivozi_ctx_free(ctx);
}

TEST(VerivoziCtx, NullArgumentsFailWithACodeInsteadOfCrashing) {
  VerIvoziCtx *ctx = keyedCtx("null argument test", kSalt);
  VerIvoziCtx *bare = verivozi_ctx_new();  // no cipher state
  VerIvoziCipher *c = verivozi_ctx_alloc_ctx();
  unsigned char page[1024] = {0}, pwver[2], mac[10];
  struct Case {
    const char *what;
    int got, want;
  } cases[] = {
      {"crypt null ctx", verivozi_crypt(nullptr, page, 100, 6, 2), -1},
      {"crypt ctx without cipher", verivozi_crypt(bare, page, 100, 6, 2), -1},
      {"crypt null data", verivozi_crypt(ctx, nullptr, 100, 3, 2), -1},
      {"crypt negative length", verivozi_crypt(ctx, page, -5, 3, 2), -1},
      {"fcrypt null passphrase", verivozi_ctx_fcrypt(1, nullptr, kSalt, pwver, c), SQLITE_MISUSE},
      {"fcrypt null salt", verivozi_ctx_fcrypt(1, "eight888", nullptr, pwver, c), SQLITE_MISUSE},
      {"fcrypt null verifier", verivozi_ctx_fcrypt(1, "eight888", kSalt, nullptr, c),
       SQLITE_MISUSE},
      {"fcrypt null cipher", verivozi_ctx_fcrypt(1, "eight888", kSalt, pwver, nullptr),
       SQLITE_MISUSE},
      {"hmac null data", verivozi_authctx_hmac(ctx->auth_ctx, nullptr, 10, mac), -1},
      {"hmac null mac", verivozi_authctx_hmac(ctx->auth_ctx, page, 10, nullptr), -1},
      {"set authctx null ctx", verivozi_ctx_set_authctx(nullptr, ctx->auth_ctx), SQLITE_MISUSE},
      {"set authctx null state", verivozi_ctx_set_authctx(ctx, nullptr), SQLITE_MISUSE},
      {"retrieve null buffer", verivozi_retrieve_param(nullptr, page, 4), SQLITE_MISUSE},
      {"entropy null buffer", verivozi_entrophy(nullptr, 16), -1},
      {"crypt empty range", verivozi_crypt(ctx, nullptr, 0, 3, 2), 0},
  };
  // The calls already ran, in order, while the table was being initialised; this loop only
  // compares their results. A null buffer with length 0 counts as success, whereas a null buffer
  // with length 100 gives -1.
  for (const Case &k : cases) EXPECT_EQ(k.got, k.want) << k.what;
  // Functions that return a page pointer report refusal as null, having no result code to give.
  EXPECT_EQ(verivozi_encrypt(ctx, nullptr, 2, 6), nullptr);
  EXPECT_EQ(verivozi_decrypt(nullptr, page, 2, 3), nullptr);
  verivozi_ctx_set_salt(ctx, nullptr, 6);  // nothing happens
  verivozi_ctx_set_pwver(ctx, nullptr);
  // The context still works after the refused calls.
  EXPECT_EQ(verivozi_crypt(ctx, page, 1014, 6, 2), 0);
  verivozi_ctx_free_ctx(c);
  verivozi_ctx_free(bare);
  verivozi_ctx_free(ctx);
}

}  // namespace
}  // namespace vztest

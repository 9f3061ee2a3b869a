// vz_key_ctx.h: a key context made directly from a passphrase and a salt, as a keyed open makes
// one, for the tests that drive the page transform and the codec without a database file.
#ifndef QKCORE_TESTS_VERIVOZI_VZ_KEY_CTX_H_
#define QKCORE_TESTS_VERIVOZI_VZ_KEY_CTX_H_

#include <gtest/gtest.h>
#include <string.h>

#include "verivozi/verivozi_int.h"

namespace vztest {

// A context keyed from pass and salt (15 bytes) for pages of P bytes, of which P - 10 are
// usable (the rest holds the authentication code). The passphrase is kept in it, as open mode
// keeps it to derive again. The caller frees it with verivozi_ctx_free.
inline VerIvoziCtx *keyedCtx(const char *pass, const unsigned char *salt, int P = 1024) {
  VerIvoziCtx *ctx = verivozi_ctx_new();
  VerIvoziCipher *c = verivozi_ctx_alloc_ctx();
  unsigned char pwver[2];
  int mode = vzModeForLength((int)strlen(pass));
  EXPECT_EQ(verivozi_ctx_fcrypt(mode, pass, salt, pwver, c), 0);
  verivozi_ctx_set_ctx(ctx, c);
  EXPECT_EQ(verivozi_ctx_set_authctx(ctx, c->auth), 0);
  ctx->mode = (unsigned char)mode;
  memcpy(ctx->passphrase, pass, strlen(pass));
  ctx->pageSize = P - 10;
  ctx->szPage = P;
  ctx->pageOneOk = 1;
  return ctx;
}

}  // namespace vztest

#endif  // QKCORE_TESTS_VERIVOZI_VZ_KEY_CTX_H_

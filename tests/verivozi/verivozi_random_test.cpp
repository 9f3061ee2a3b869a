// The library draws salts and keys from a private random generator and leaves the
// application's (the default context's) alone: no seeding, no mixing-in. Its own binary, so
// the crypto handles are first made while the test watches.
// The test replaces the default context's RAND_METHOD, an interface OpenSSL 3 marks
// deprecated but keeps: the one way to watch what reaches that generator.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <atomic>

#include "verivozi/verivozi_int.h"
#include "verivozi/vz_test_util.h"

namespace vztest {
namespace {

// A method for the default context that counts what is fed into it and draws its bytes
// from the built-in generator.
std::atomic<int> gSeeds{0}, gAdds{0};
int countSeed(const void *, int) { return ++gSeeds, 1; }
int countAdd(const void *, int, double) { return ++gAdds, 1; }
int passBytes(unsigned char *buf, int n) { return RAND_OpenSSL()->bytes(buf, n); }
int passStatus(void) { return 1; }
const RAND_METHOD kCounting = {countSeed, passBytes, nullptr, countAdd, passBytes, passStatus};

using VerivoziRandom = VzTest;

TEST_F(VerivoziRandom, KeyingNeverFeedsTheDefaultContextsGenerator) {
  ASSERT_EQ(RAND_set_rand_method(&kCounting), 1);
  sqlite3 *created = openKeyed("c.db", "random test passphrase", 1);  // draws a salt
  ASSERT_EQ(fill(created, 3), "");
  sqlite3 *other = openKeyed("d.db", "random test passphrase", 1);
  ASSERT_EQ(fill(other, 3), "");
  sqlite3 *opened = openKeyed("o.db", "random test passphrase", 0);
  ASSERT_EQ(fill(opened, 3), "");
  RAND_set_rand_method(nullptr);
  EXPECT_EQ(gSeeds.load(), 0);
  EXPECT_EQ(gAdds.load(), 0);
  // The private generator still gives every create-mode file its own salt.
  Bytes a, b;
  ASSERT_TRUE(readFile(path("c.db"), &a));
  ASSERT_TRUE(readFile(path("d.db"), &b));
  EXPECT_NE(Bytes(a.begin() + 2, a.begin() + 8), Bytes(b.begin() + 2, b.begin() + 8));
}

}  // namespace
}  // namespace vztest

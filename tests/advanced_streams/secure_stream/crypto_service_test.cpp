// crypto_service_test.cpp: the crypto service wrapper against vectors made by the openssl
// command-line tool, its piecewise form against its one-call form, and its failure results.
//
// Plain texts: text(n) is the n bytes (i * 31 + 7) & 0xFF for i = 0 .. n-1, made for the
// commands below with
//   python3 -c "import sys; sys.stdout.buffer.write(bytes((i*31+7)&255 for i in range(N)))" > pN
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <qkcore/advanced_streams/secure_stream/QKCryptoService.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "advanced_streams/secure_stream/qk_crypto_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)((i * 31 + 7) & 0xFF);
  return b;
}

std::string toHex(const uint8_t *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::string sha256Hex(const Bytes &b) {
  unsigned char md[32];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr), 1);
  return toHex(md, len);
}

const std::string kPassword = "qkcore-test-key";

// The one-call form; `ok` tells a NULL result apart from an empty one.
Bytes processBuffer(const Bytes &in, const std::string &password, uint32_t direction, bool *ok) {
  uint32_t outLength = 0xDEADBEEF;
  void *out = cdsaProcessBuffer(in.data(), (int32_t)in.size(), password.data(),
                                (uint32_t)password.size(), direction, &outLength);
  *ok = out != nullptr;
  if (out == nullptr) {
    EXPECT_EQ(outLength, 0xDEADBEEFu) << "outLength must stay untouched on failure";
    return {};
  }
  Bytes result(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + outLength);
  qkFree(out);
  return result;
}

Bytes appendData(Bytes acc, CFDataRef data) {
  if (data != nullptr) {
    acc.insert(acc.end(), CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
    CFRelease(data);
  }
  return acc;
}

// An attachment with a key derived from kPassword, released at the end of the test.
class CryptoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cdsaAttachToCSP(&csp_), CSSM_OK);
    ASSERT_EQ(cdsaDeriveKey(csp_, kPassword.data(), (uint32_t)kPassword.size(), CSSM_ALGID_BLOWFISH,
                            128, &key_),
              CSSM_OK);
  }
  void TearDown() override {
    EXPECT_EQ(cdsaFreeKey(csp_, &key_), CSSM_OK);
    EXPECT_EQ(cdsaDetachFromCSP(csp_), CSSM_OK);
  }

  // Runs start, one continue per piece, finish; pieces cut `in` in order (their sum is its
  // size). Returns the joined output, or sets *finishRc to the finish step's failure.
  Bytes piecewise(const Bytes &in, const std::vector<size_t> &pieces, uint32_t direction,
                  CSSM_RETURN *finishRc = nullptr) {
    CSSM_CC_HANDLE cc = 0;
    EXPECT_EQ(cdsaStartProcess(csp_, &key_, &cc, direction), CSSM_OK);
    Bytes out;
    size_t at = 0;
    for (size_t n : pieces) {
      CFDataRef piece = CFDataCreate(nullptr, in.data() + at, (CFIndex)n);
      at += n;
      CFDataRef produced = nullptr;
      EXPECT_EQ(cdsaContinueProcess(cc, piece, &produced, direction), CSSM_OK);
      CFRelease(piece);
      out = appendData(std::move(out), produced);
    }
    EXPECT_EQ(at, in.size());
    CFDataRef last = nullptr;
    CSSM_RETURN rc = cdsaFinishProcess(cc, &last, direction);
    if (finishRc != nullptr)
      *finishRc = rc;
    else
      EXPECT_EQ(rc, CSSM_OK);
    return appendData(std::move(out), last);
  }

  CSSM_CSP_HANDLE csp_ = 0;
  CSSM_KEY key_;
};

// ---- Key derivation ----

TEST(CryptoKeyDerivation, MatchesOpensslKdf) {
  struct Case {
    std::string password;
    const char *keyHex;
  };
  // Each key was made with
  //   openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt <PASS> -kdfopt salt:pakulomi
  //       -kdfopt iter:1000 PBKDF2
  const Case cases[] = {
      // <PASS> = pass:qkcore-test-key
      {kPassword, "2998335972a68a52f63b807ca1ab7d74"},
      // <PASS> = hexpass:00ff0a7365637265740d00 (a NUL inside and at the end: no terminator rule)
      {std::string("\x00\xff\x0asecret\x0d\x00", 11), "f5806019e98b2c1416ef211bcdbc103f"},
      // <PASS> = hexpass:6161...61 (100 bytes "a": longer than an HMAC-SHA1 block)
      {std::string(100, 'a'), "2786e97e239ace148720dba3361c5a03"},
      // <PASS> = pass: (empty)
      {std::string(), "6629e2b05faf2bc9d5f82502991c9d54"},
  };
  CSSM_CSP_HANDLE csp = 0;
  ASSERT_EQ(cdsaAttachToCSP(&csp), CSSM_OK);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keyHex);
    CSSM_KEY key;
    ASSERT_EQ(cdsaDeriveKey(csp, c.password.empty() ? nullptr : c.password.data(),
                            (uint32_t)c.password.size(), CSSM_ALGID_BLOWFISH, 128, &key),
              CSSM_OK);
    EXPECT_EQ(key.KeyHeader.AlgorithmId, CSSM_ALGID_BLOWFISH);
    EXPECT_EQ(key.KeyHeader.LogicalKeySizeInBits, 128u);
    ASSERT_EQ(key.KeyData.Length, 16u);
    EXPECT_EQ(toHex(key.KeyData.Data, key.KeyData.Length), c.keyHex);
    EXPECT_EQ(cdsaFreeKey(csp, &key), CSSM_OK);
    EXPECT_EQ(key.KeyData.Data, nullptr);
    EXPECT_EQ(key.KeyData.Length, 0u);
  }
  EXPECT_EQ(cdsaDetachFromCSP(csp), CSSM_OK);
}

TEST(CryptoKeyDerivation, RefusesWhatItCannotMake) {
  CSSM_CSP_HANDLE csp = 0;
  ASSERT_EQ(cdsaAttachToCSP(&csp), CSSM_OK);
  CSSM_KEY key;
  const char pw[] = "pw";
  EXPECT_EQ(cdsaDeriveKey(csp, pw, 2, 1 /* not Blowfish */, 128, &key),
            CSSMERR_CSP_INVALID_ALGORITHM);
  for (uint32_t bits : {0u, 12u, 24u, 456u, 1024u}) {
    EXPECT_EQ(cdsaDeriveKey(csp, pw, 2, CSSM_ALGID_BLOWFISH, bits, &key),
              CSSMERR_CSP_INVALID_ATTR_KEY_LENGTH)
        << bits;
    EXPECT_EQ(key.KeyData.Data, nullptr);
  }
  EXPECT_EQ(cdsaDeriveKey(csp, nullptr, 2, CSSM_ALGID_BLOWFISH, 128, &key),
            CSSMERR_CSP_INVALID_POINTER);
  EXPECT_EQ(cdsaDeriveKey(csp, pw, 2, CSSM_ALGID_BLOWFISH, 128, nullptr),
            CSSMERR_CSP_INVALID_POINTER);
  EXPECT_EQ(cdsaDetachFromCSP(csp), CSSM_OK);
  EXPECT_EQ(cdsaDeriveKey(csp, pw, 2, CSSM_ALGID_BLOWFISH, 128, &key),
            CSSMERR_CSP_INVALID_CSP_HANDLE);
}

// The key bytes are wiped before they go back to the allocator, and go back to the allocator
// the handle was attached with.
struct WatchedAllocator {
  static std::vector<void *> live;
  static int freedDirty;
  static void *alloc(uint32_t size, void *) {
    void *p = qkMalloc(size);
    live.push_back(p);
    return p;
  }
  static void release(void *p, void *) {
    for (auto it = live.begin(); it != live.end(); ++it) {
      if (*it == p) {
        live.erase(it);
        break;
      }
    }
    // Only the wrapper's key bytes come through here: 16 of them.
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (int i = 0; i < 16; ++i) freedDirty += b[i] != 0;
    qkFree(p);
  }
};
std::vector<void *> WatchedAllocator::live;
int WatchedAllocator::freedDirty = 0;

TEST(CryptoKeyDerivation, FreeKeyWipesTheBytesAndUsesTheAttachedAllocator) {
  const CSSM_API_MEMORY_FUNCS funcs = {WatchedAllocator::alloc, WatchedAllocator::release, nullptr,
                                       nullptr, nullptr};
  CSSM_CSP_HANDLE csp = 0;
  ASSERT_EQ(qkcrypto::attachWithMemoryFuncs(&csp, &funcs), CSSM_OK);
  CSSM_KEY key;
  ASSERT_EQ(cdsaDeriveKey(csp, "pw", 2, CSSM_ALGID_BLOWFISH, 128, &key), CSSM_OK);
  ASSERT_EQ(WatchedAllocator::live.size(), 1u);
  EXPECT_EQ(WatchedAllocator::live[0], key.KeyData.Data);
  EXPECT_EQ(cdsaFreeKey(csp, &key), CSSM_OK);
  EXPECT_TRUE(WatchedAllocator::live.empty());
  EXPECT_EQ(WatchedAllocator::freedDirty, 0) << "key bytes reached the allocator unwiped";
  EXPECT_EQ(cdsaDetachFromCSP(csp), CSSM_OK);
}

// True when the mapping of /proc/self/smaps that holds p carries the "do not dump" flag (dd).
bool excludedFromCoreDumps(const void *p) {
  FILE *f = fopen("/proc/self/smaps", "r");
  if (f == nullptr) return false;
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  char line[512];
  bool inside = false;
  bool dd = false;
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned long lo = 0, hi = 0;
    if (sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && strchr(line, '-') < strchr(line, ' ')) {
      inside = at >= lo && at < hi;
    } else if (inside && strncmp(line, "VmFlags:", 8) == 0) {
      dd = strstr(line, " dd") != nullptr;
      break;
    }
  }
  fclose(f);
  return dd;
}

TEST(CryptoKeyDerivation, DerivedKeyBytesArePageAlignedAndKeptOutOfCoreDumps) {
  CSSM_CSP_HANDLE csp = 0;
  ASSERT_EQ(cdsaAttachToCSP(&csp), CSSM_OK);
  CSSM_KEY key;
  ASSERT_EQ(cdsaDeriveKey(csp, "pw", 2, CSSM_ALGID_BLOWFISH, 128, &key), CSSM_OK);
  const long page = sysconf(_SC_PAGESIZE);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(key.KeyData.Data) % (uintptr_t)page, 0u);
  EXPECT_TRUE(excludedFromCoreDumps(key.KeyData.Data)) << "the key's page may be dumped";
  EXPECT_EQ(cdsaFreeKey(csp, &key), CSSM_OK);
  EXPECT_EQ(key.KeyData.Data, nullptr);
  EXPECT_EQ(cdsaDetachFromCSP(csp), CSSM_OK);
}

// ---- The transform ----

// Ciphertexts of text(n) under kPassword, each made with
//   openssl enc -bf-cbc -provider legacy -provider default
//       -K 2998335972A68A52F63B807CA1AB7D74 -iv 3A9C51E7C6B2D448 -in pN | xxd -p
// (the key is the first MatchesOpensslKdf vector).
struct Vector {
  size_t n;
  const char *cipherHex;
};
const Vector kVectors[] = {
    {0, "eaa64486e3942262"},
    {1, "bccd74fadee3fdb9"},
    {7, "a334c653fb0b3759"},
    {8, "7e18fa9eed87939577854a9eac5660ed"},
    {10, "7e18fa9eed8793959735983423d0ee9d"},
    {16, "7e18fa9eed87939574702e0846480b65cd1e3974dbf2d79d"},
    {20, "7e18fa9eed87939574702e0846480b65386514f9607f847b"},
};
// text(5000): the same command with "| openssl dgst -sha256" in place of xxd gives the digest of
// its 5,008-byte ciphertext, and "| tail -c 16 | xxd -p" its last two blocks.
const char kCipher5000Sha256[] = "f4efd49cdecc3831f1a4f85346d2e2c40ae8ddfc461e64fb136a743aaa9b40d8";
const char kCipher5000Tail[] = "4cde09d3d49a758ee2d11732e5600727";

TEST(CryptoTransform, OneCallMatchesOpensslEnc) {
  for (const Vector &v : kVectors) {
    SCOPED_TRACE(v.n);
    bool ok = false;
    Bytes cipher = processBuffer(text(v.n), kPassword, QK_CRYPT_ENCRYPT, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(cipher.size(), (v.n & ~size_t(7)) + 8);
    EXPECT_EQ(toHex(cipher.data(), cipher.size()), v.cipherHex);
    Bytes plain = processBuffer(cipher, kPassword, QK_CRYPT_DECRYPT, &ok);
    ASSERT_TRUE(ok) << "an empty result is a buffer of length 0, not NULL";
    EXPECT_EQ(plain, text(v.n));
  }
  bool ok = false;
  Bytes cipher = processBuffer(text(5000), kPassword, QK_CRYPT_ENCRYPT, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(cipher.size(), 5008u);
  EXPECT_EQ(sha256Hex(cipher), kCipher5000Sha256);
  EXPECT_EQ(toHex(cipher.data() + 4992, 16), kCipher5000Tail);
  EXPECT_EQ(processBuffer(cipher, kPassword, QK_CRYPT_DECRYPT, &ok), text(5000));
}

// Piecewise output, whatever the cut, equals the one-call output; decryption likewise.
TEST_F(CryptoFixture, PiecewiseEqualsOneCallForEveryCut) {
  struct Cut {
    const char *name;
    size_t n;
    std::vector<size_t> pieces;
  };
  std::vector<Cut> cuts = {
      {"20 as 3+9+8", 20, {3, 9, 8}},
      {"16 as 8+8", 16, {8, 8}},
      {"16 as 1+15", 16, {1, 15}},
      {"10 as 7+3", 10, {7, 3}},
      {"no pieces", 0, {}},
      {"one empty piece", 0, {0}},
      {"8 with empty pieces", 8, {0, 8, 0}},
  };
  cuts.push_back({"5000 in bytes", 5000, std::vector<size_t>(5000, 1)});
  cuts.push_back({"5000 as 2048 chunks", 5000, {2048, 2048, 904}});
  std::vector<size_t> odd;  // 5000 cut at uneven places: 1, 2, 3, ... then the rest
  size_t sum = 0;
  for (size_t k = 1; sum + k <= 5000; ++k) odd.push_back(k), sum += k;
  odd.push_back(5000 - sum);
  cuts.push_back({"5000 in growing pieces", 5000, odd});

  for (const Cut &c : cuts) {
    SCOPED_TRACE(c.name);
    const Bytes plain = text(c.n);
    bool ok = false;
    const Bytes oneCall = processBuffer(plain, kPassword, QK_CRYPT_ENCRYPT, &ok);
    ASSERT_TRUE(ok);
    const Bytes cipher = piecewise(plain, c.pieces, QK_CRYPT_ENCRYPT);
    EXPECT_EQ(cipher, oneCall);
    // The same cut shape, scaled to the ciphertext (its extra bytes go into the last piece).
    std::vector<size_t> cipherPieces = c.pieces;
    cipherPieces.push_back(cipher.size() - c.n);
    EXPECT_EQ(piecewise(cipher, cipherPieces, QK_CRYPT_DECRYPT), plain);
  }
  EXPECT_EQ(qkcrypto::liveContextCount(), 0u) << "finished contexts must be deleted";
}

TEST_F(CryptoFixture, StepsThatProduceNothingLeaveTheOutputAlone) {
  CFDataRef sentinel = CFDataCreate(nullptr, (const UInt8 *)"x", 1);
  CSSM_CC_HANDLE cc = 0;
  ASSERT_EQ(cdsaStartProcess(csp_, &key_, &cc, QK_CRYPT_ENCRYPT), CSSM_OK);
  CFDataRef seven = CFDataCreate(nullptr, text(7).data(), 7);
  CFDataRef out = sentinel;
  EXPECT_EQ(cdsaContinueProcess(cc, seven, &out, QK_CRYPT_ENCRYPT), CSSM_OK);
  EXPECT_EQ(out, sentinel) << "7 bytes make no block yet";
  EXPECT_EQ(cdsaFinishProcess(cc, &out, QK_CRYPT_ENCRYPT), CSSM_OK);
  ASSERT_NE(out, sentinel);
  EXPECT_EQ(CFDataGetLength(out), 8);
  CFRelease(out);

  // Decrypting one block: the update keeps it back, the final step gives no bytes (empty text).
  bool ok = false;
  const Bytes emptyCipher = processBuffer({}, kPassword, QK_CRYPT_ENCRYPT, &ok);
  ASSERT_EQ(emptyCipher.size(), 8u);
  ASSERT_EQ(cdsaStartProcess(csp_, &key_, &cc, QK_CRYPT_DECRYPT), CSSM_OK);
  CFDataRef block = CFDataCreate(nullptr, emptyCipher.data(), 8);
  out = sentinel;
  EXPECT_EQ(cdsaContinueProcess(cc, block, &out, QK_CRYPT_DECRYPT), CSSM_OK);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(cdsaFinishProcess(cc, &out, QK_CRYPT_DECRYPT), CSSM_OK);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(qkcrypto::liveContextCount(), 0u);
  CFRelease(block);
  CFRelease(seven);
  CFRelease(sentinel);
}

TEST_F(CryptoFixture, SameInputAndPasswordGiveTheSameBytes) {
  bool ok1 = false, ok2 = false;
  EXPECT_EQ(processBuffer(text(100), kPassword, QK_CRYPT_ENCRYPT, &ok1),
            processBuffer(text(100), kPassword, QK_CRYPT_ENCRYPT, &ok2));
  EXPECT_TRUE(ok1 && ok2);
}

// ---- Failures ----

TEST_F(CryptoFixture, WrongPasswordFailsInTheFinishStep) {
  bool ok = false;
  const Bytes cipher = processBuffer(text(16), kPassword, QK_CRYPT_ENCRYPT, &ok);
  // Under "not-the-key" (openssl kdf ... pass:not-the-key: C78AA7D5D7B9D2BE54B40E3CDB2D3552),
  // `openssl enc -d` of this ciphertext gives 16 bytes and then "bad decrypt".
  processBuffer(cipher, "not-the-key", QK_CRYPT_DECRYPT, &ok);
  EXPECT_FALSE(ok);

  CSSM_CSP_HANDLE other = 0;
  CSSM_KEY wrong;
  ASSERT_EQ(cdsaAttachToCSP(&other), CSSM_OK);
  ASSERT_EQ(cdsaDeriveKey(other, "not-the-key", 11, CSSM_ALGID_BLOWFISH, 128, &wrong), CSSM_OK);
  CSSM_CC_HANDLE cc = 0;
  ASSERT_EQ(cdsaStartProcess(other, &wrong, &cc, QK_CRYPT_DECRYPT), CSSM_OK);
  CFDataRef in = CFDataCreate(nullptr, cipher.data(), (CFIndex)cipher.size());
  CFDataRef out = nullptr;
  EXPECT_EQ(cdsaContinueProcess(cc, in, &out, QK_CRYPT_DECRYPT), CSSM_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(CFDataGetLength(out), 16) << "all but the last block come out, as other bytes";
  EXPECT_NE(Bytes(CFDataGetBytePtr(out), CFDataGetBytePtr(out) + 16), text(16));
  CFRelease(out);
  out = nullptr;
  EXPECT_EQ(cdsaFinishProcess(cc, &out, QK_CRYPT_DECRYPT), CSSMERR_CSP_INVALID_DATA);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(qkcrypto::liveContextCount(), 1u) << "a failed finish keeps its context";
  EXPECT_EQ(cdsaFreeKey(other, &wrong), CSSM_OK);
  EXPECT_EQ(cdsaDetachFromCSP(other), CSSM_OK);
  EXPECT_EQ(qkcrypto::liveContextCount(), 0u) << "detach deletes what is left";
  EXPECT_EQ(cdsaFinishProcess(cc, &out, QK_CRYPT_DECRYPT), CSSMERR_CSP_INVALID_CONTEXT_HANDLE);
  CFRelease(in);
}

TEST_F(CryptoFixture, CiphertextNotAMultipleOfEightFails) {
  bool ok = false;
  Bytes cipher = processBuffer(text(16), kPassword, QK_CRYPT_ENCRYPT, &ok);
  cipher.resize(20);
  processBuffer(cipher, kPassword, QK_CRYPT_DECRYPT, &ok);
  EXPECT_FALSE(ok);
  CSSM_RETURN rc = CSSM_OK;
  piecewise(cipher, {20}, QK_CRYPT_DECRYPT, &rc);
  EXPECT_EQ(rc, CSSMERR_CSP_INPUT_LENGTH_ERROR);
}

TEST_F(CryptoFixture, BadDirectionsReturnOne) {
  CFDataRef in = CFDataCreate(nullptr, text(8).data(), 8);
  for (uint32_t direction : {0u, 3u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(direction);
    CSSM_CC_HANDLE cc = 77;
    EXPECT_EQ(cdsaStartProcess(csp_, &key_, &cc, direction), 1);
    EXPECT_EQ(cc, 77u);
    EXPECT_EQ(qkcrypto::liveContextCount(), 0u) << "the refused context is deleted";

    ASSERT_EQ(cdsaStartProcess(csp_, &key_, &cc, QK_CRYPT_ENCRYPT), CSSM_OK);
    CFDataRef out = nullptr;
    EXPECT_EQ(cdsaContinueProcess(cc, in, &out, direction), 1);
    EXPECT_EQ(cdsaFinishProcess(cc, &out, direction), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(cdsaFinishProcess(cc, &out, QK_CRYPT_ENCRYPT), CSSM_OK) << "context still usable";
    CFRelease(out);

    uint32_t outLength = 5;
    EXPECT_EQ(cdsaProcessBuffer("abc", 3, "pw", 2, direction, &outLength), nullptr);
    EXPECT_EQ(outLength, 5u);
  }
  CFRelease(in);
}

TEST_F(CryptoFixture, HandlesAndArgumentsThatAreNotUsable) {
  CFDataRef in = CFDataCreate(nullptr, text(8).data(), 8);
  CFDataRef out = nullptr;
  // A context started to encrypt refuses the decrypt direction; an unstarted one refuses both.
  CSSM_CC_HANDLE cc = 0;
  ASSERT_EQ(cdsaStartProcess(csp_, &key_, &cc, QK_CRYPT_ENCRYPT), CSSM_OK);
  EXPECT_EQ(cdsaContinueProcess(cc, in, &out, QK_CRYPT_DECRYPT),
            CSSMERR_CSP_INVALID_CONTEXT_HANDLE);
  EXPECT_EQ(cdsaContinueProcess(cc, nullptr, &out, QK_CRYPT_ENCRYPT),
            CSSMERR_CSP_INVALID_INPUT_POINTER);
  EXPECT_EQ(cdsaContinueProcess(cc, in, nullptr, QK_CRYPT_ENCRYPT),
            CSSMERR_CSP_INVALID_OUTPUT_POINTER);
  CSSM_CC_HANDLE raw = 0;
  ASSERT_EQ(generateCryptoContext(csp_, &key_, &raw), CSSM_OK);
  EXPECT_EQ(cdsaContinueProcess(raw, in, &out, QK_CRYPT_ENCRYPT),
            CSSMERR_CSP_INVALID_CONTEXT_HANDLE);
  EXPECT_EQ(cdsaContinueProcess(0xABCDEF, in, &out, QK_CRYPT_ENCRYPT),
            CSSMERR_CSP_INVALID_CONTEXT_HANDLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(qkcrypto::liveContextCount(), 2u);
  // Missing addresses are codes, not crashes, and make no context.
  EXPECT_EQ(cdsaStartProcess(csp_, &key_, nullptr, QK_CRYPT_ENCRYPT), CSSMERR_CSP_INVALID_POINTER);
  EXPECT_EQ(cdsaStartProcess(csp_, nullptr, &raw, QK_CRYPT_ENCRYPT), CSSMERR_CSP_INVALID_POINTER);
  EXPECT_EQ(generateCryptoContext(csp_, &key_, nullptr), CSSMERR_CSP_INVALID_POINTER);
  EXPECT_EQ(qkcrypto::liveContextCount(), 2u);

  // Keys that cannot be used.
  CSSM_KEY bad = key_;
  bad.KeyHeader.AlgorithmId = 1;
  EXPECT_EQ(generateCryptoContext(csp_, &bad, &raw), CSSMERR_CSP_INVALID_ALGORITHM);
  bad = key_;
  bad.KeyData.Data = nullptr;
  EXPECT_EQ(generateCryptoContext(csp_, &bad, &raw), CSSMERR_CSP_INVALID_KEY);
  EXPECT_EQ(generateCryptoContext(csp_ + 1000, &key_, &raw), CSSMERR_CSP_INVALID_CSP_HANDLE);
  EXPECT_EQ(cdsaDetachFromCSP(csp_ + 1000), CSSMERR_CSP_INVALID_CSP_HANDLE);
  EXPECT_EQ(cdsaAttachToCSP(nullptr), CSSMERR_CSP_INVALID_OUTPUT_POINTER);

  // The one-call form's argument checks.
  uint32_t outLength = 5;
  EXPECT_EQ(cdsaProcessBuffer("abc", -1, "pw", 2, QK_CRYPT_ENCRYPT, &outLength), nullptr);
  EXPECT_EQ(cdsaProcessBuffer(nullptr, 3, "pw", 2, QK_CRYPT_ENCRYPT, &outLength), nullptr);
  EXPECT_EQ(cdsaProcessBuffer("abc", 3, nullptr, 2, QK_CRYPT_ENCRYPT, &outLength), nullptr);
  EXPECT_EQ(cdsaProcessBuffer("abc", 3, "pw", 2, QK_CRYPT_ENCRYPT, nullptr), nullptr);
  EXPECT_EQ(outLength, 5u);
  CFRelease(in);
  // TearDown's detach deletes the two contexts left here.
}

// The wrapper leaves the application's OpenSSL state alone: Blowfish stays unavailable from the
// default library context, and the thread's error queue keeps exactly what it held.
TEST_F(CryptoFixture, ApplicationOpensslStateIsUntouched) {
  ERR_clear_error();
  ERR_raise_data(ERR_LIB_USER, 42, "the application's own error");
  bool ok = false;
  Bytes cipher = processBuffer(text(16), kPassword, QK_CRYPT_ENCRYPT, &ok);
  processBuffer(cipher, "not-the-key", QK_CRYPT_DECRYPT, &ok);  // fails inside OpenSSL
  ASSERT_FALSE(ok);
  const unsigned long e = ERR_get_error();
  EXPECT_EQ(ERR_GET_LIB(e), ERR_LIB_USER);
  EXPECT_EQ(ERR_GET_REASON(e), 42);
  EXPECT_EQ(ERR_get_error(), 0u) << "the wrapper left entries in the caller's error queue";

  EVP_CIPHER *bf = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
  EXPECT_EQ(bf, nullptr) << "the legacy provider leaked into the default library context";
  EVP_CIPHER_free(bf);
  ERR_clear_error();
}

// CTest runs each test in its own process, so here the first use of the service really is
// concurrent: every thread must see a working service and the same bytes.
TEST(CryptoConcurrency, ConcurrentFirstUse) {
  constexpr int kThreads = 8;
  std::vector<Bytes> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&results, t] {
      bool ok = false;
      results[t] = processBuffer(text(20), kPassword, QK_CRYPT_ENCRYPT, &ok);
    });
  }
  for (auto &th : threads) th.join();
  for (const Bytes &r : results) {
    EXPECT_EQ(toHex(r.data(), r.size()), kVectors[6].cipherHex);
  }
}

}  // namespace

// secure_stream_test.cpp: the encrypted-stream format written by secure write streams and read
// back by secure read streams, against the one-call transform and an openssl-made vector, and
// the set-up failures, null streams and what close leaves behind.
#include <gtest/gtest.h>
#include <qkcore/advanced_streams/secure_stream/QKSecureStream.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "advanced_streams/secure_stream/qk_crypto_internal.h"
#include "advanced_streams/stream_test_util.h"

extern "C" int qkSecureCApiCheck(void);  // c_api_test.c

namespace {

using qkstreamtest::dataString;
using qkstreamtest::fileURL;
using qkstreamtest::pattern;
using qkstreamtest::readFile;
using qkstreamtest::writeFile;

const std::string kKey = "qkcore-test-key";

// cdsaProcessBuffer as a string ("" for a failure is told apart by *ok).
std::string oneCall(const std::string &in, const std::string &key, uint32_t direction,
                    bool *ok = nullptr) {
  uint32_t n = 0;
  void *out = cdsaProcessBuffer(in.data(), (int32_t)in.size(), key.data(), (uint32_t)key.size(),
                                direction, &n);
  if (ok != nullptr) *ok = out != nullptr;
  if (out == nullptr) return "";
  std::string s(static_cast<char *>(out), n);
  qkFree(out);
  return s;
}

// True when err is exactly one set-up failure line of the secure streams with this detail:
// "Core error: In advanced_streams/secure_stream/QKSecureStream, line <n>. <detail>\n".
bool isSetUpLine(const std::string &err, const std::string &detail) {
  const std::string head = "Core error: In advanced_streams/secure_stream/QKSecureStream, line ";
  if (err.compare(0, head.size(), head) != 0) return false;
  size_t at = head.size();
  const size_t digits = at;
  while (at < err.size() && isdigit((unsigned char)err[at])) ++at;
  return at > digits && err.substr(at) == ". " + detail + "\n";
}

class SecureStreamTest : public qkstreamtest::StreamTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(qkcrypto::liveContextCount(), 0u) << "a cipher context outlived its stream";
    EXPECT_EQ(qkcrypto::liveAttachmentCount(), 0u) << "a provider handle outlived its stream";
    StreamTest::TearDown();
  }

  // Writes text through a secure write stream into the file `name`, cut into pieces of at most
  // `piece` bytes (0: one write); returns the file's bytes.
  std::string writeSecureFile(const std::string &name, const std::string &text, size_t piece,
                              const std::string &key = kKey) {
    CFURLRef url = fileURL(path(name));
    QKStream *s = qkSecureWriteStreamCreateWithFile(url, key.data(), (uint32_t)key.size());
    CFRelease(url);
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return "";
    EXPECT_EQ(qkSecureWriteStreamOpen(s), 0);
    const size_t step = piece == 0 ? text.size() : piece;
    for (size_t at = 0; at < text.size(); at += step) {
      const size_t n = std::min(step, text.size() - at);
      EXPECT_EQ(qkAdvancedWriteStreamWrite(s, (const UInt8 *)text.data() + at, (uint32_t)n), 0);
    }
    qkSecureStreamClose(s);
    return readFile(path(name));
  }

  // Reads a secure read stream over the file `name` to its end; *rc gets the read's result.
  // The text a secure read stream gives; *rc the read's result, *closed the close's (both
  // expected 0 when not asked for).
  std::string readSecureFile(const std::string &name, const std::string &key = kKey,
                             int32_t *rc = nullptr, int32_t *closed = nullptr) {
    CFURLRef url = fileURL(path(name));
    QKStream *s = qkSecureReadStreamCreateWithFile(url, key.data(), (uint32_t)key.size());
    CFRelease(url);
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return "";
    EXPECT_EQ(qkSecureReadStreamOpen(s), 0);
    CFMutableDataRef data = CFDataCreateMutable(nullptr, 0);
    const int32_t r = qkAdvancedReadStreamRead(s, &data);
    if (rc != nullptr)
      *rc = r;
    else
      EXPECT_EQ(r, 0);
    const int32_t c = qkSecureStreamCloseWithResult(s);
    if (closed != nullptr)
      *closed = c;
    else
      EXPECT_EQ(c, 0);
    std::string out = dataString(data);
    CFRelease(data);
    return out;
  }
};

// The file holds exactly the one-call ciphertext, however the text was cut into writes, and its
// length is qkAdvancedWriteStreamGetSize of the text's.
TEST_F(SecureStreamTest, WriteStreamFileIsTheOneCallCiphertext) {
  const size_t lengths[] = {0, 1, 7, 8, 10, 16, 2047, 2048, 2049, 5000, 70001};
  const size_t pieces[] = {0, 1, 3, 2049};
  for (size_t n : lengths) {
    const std::string text = pattern(n);
    const std::string expected = oneCall(text, kKey, QK_CRYPT_ENCRYPT);
    ASSERT_EQ(expected.size(), qkAdvancedWriteStreamGetSize((uint32_t)n));
    for (size_t piece : pieces) {
      if (piece == 1 && n > 5000) continue;  // 70,001 one-byte writes add nothing but time
      SCOPED_TRACE("length " + std::to_string(n) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(writeSecureFile("c.bin", text, piece), expected);
    }
  }
}

// Pins the format independently of the wrapper: the ciphertext of the 10 bytes 00 01 .. 09
// under kKey, made with
//   printf '\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09' | openssl enc -bf-cbc -provider legacy
//       -provider default -K 2998335972A68A52F63B807CA1AB7D74 -iv 3A9C51E7C6B2D448 | xxd -p
// (the key: openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt pass:qkcore-test-key
//  -kdfopt salt:pakulomi -kdfopt iter:1000 PBKDF2).
TEST_F(SecureStreamTest, WriteStreamMatchesOpensslVector) {
  std::string text;
  for (char c = 0; c < 10; ++c) text += c;
  const std::string file = writeSecureFile("v.bin", text, 3);
  static const unsigned char kExpected[] = {0x5d, 0x7b, 0xe8, 0x27, 0xd4, 0xc6, 0xe0, 0x9c,
                                            0xcf, 0x29, 0x5b, 0xf0, 0xa1, 0x91, 0x4c, 0x8a};
  EXPECT_EQ(file, std::string((const char *)kExpected, sizeof kExpected));
}

// The key bytes need to live only through the create call: they are overwritten right after it.
TEST_F(SecureStreamTest, WriteStreamIntoBuffer) {
  const std::string text = pattern(3000);
  std::vector<UInt8> buffer(qkAdvancedWriteStreamGetSize(3000), 0);
  std::string key = kKey;
  QKStream *s = qkSecureWriteStreamCreateWithBuff(buffer.data(), (int32_t)buffer.size(), key.data(),
                                                  (uint32_t)key.size());
  key.assign(key.size(), 'x');
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(qkSecureWriteStreamOpen(s), 0);
  ASSERT_EQ(qkAdvancedWriteStreamWrite(s, (const UInt8 *)text.data(), 3000), 0);
  qkSecureStreamClose(s);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), oneCall(text, kKey, QK_CRYPT_ENCRYPT));
}

// Read-back, for lengths that are and are not multiples of 8 and for texts of 0 to 7 bytes
// (a one-block ciphertext: its short text comes out at the end input).
TEST_F(SecureStreamTest, ReadStreamYieldsTheText) {
  const size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 2040, 2048, 2049, 4096, 5000, 70001};
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    const std::string text = pattern(n);
    writeFile(path("c.bin"), oneCall(text, kKey, QK_CRYPT_ENCRYPT));
    EXPECT_EQ(readSecureFile("c.bin"), text);
  }
}

TEST_F(SecureStreamTest, ReadStreamOverBytesAndThroughTheCallerEnd) {
  const std::string text = pattern(9000);
  const std::string cipher = oneCall(text, kKey, QK_CRYPT_ENCRYPT);
  QKStream *s = qkSecureReadStreamCreateWithBuff(
      (const UInt8 *)cipher.data(), (int32_t)cipher.size(), kKey.data(), (uint32_t)kKey.size());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(qkSecureReadStreamOpen(s), 0);
  // As the registry does: read the caller's end with the platform's stream operations.
  CFReadStreamRef caller = (CFReadStreamRef)qkAdvancedStreamGetCallerStream(s);
  std::string got;
  UInt8 buf[777];
  CFIndex n;
  while ((n = CFReadStreamRead(caller, buf, sizeof buf)) > 0) got.append((char *)buf, n);
  EXPECT_EQ(n, 0) << "the caller's end must reach its end, not an error";
  qkSecureStreamClose(s);
  EXPECT_EQ(got, text);
}

// A wrong key or damaged data: the read ends normally, stores no code, and yields other bytes
// (the ciphertext's length minus the dropped last block); the close with a result tells the
// caller that the last step failed (17), so the short text is never taken for the whole.
TEST_F(SecureStreamTest, WrongKeyAndDamageEndTheReadNormallyAndFailTheClose) {
  const std::string text = pattern(5000);
  const std::string cipher = writeSecureFile("c.bin", text, 0);
  const int32_t before = qkAdvancedStreamGetLastError();
  int32_t rc = -1, closed = -1;
  const std::string wrong = readSecureFile("c.bin", "not-the-key", &rc, &closed);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(closed, QK_STREAM_ERR_CIPHER);
  EXPECT_EQ(qkAdvancedStreamGetLastError(), before);
  EXPECT_EQ(wrong.size(), cipher.size() - 8);
  EXPECT_NE(wrong.substr(0, 64), text.substr(0, 64));

  std::string damaged = cipher;
  damaged[damaged.size() - 1] ^= 0x5A;  // the padding no longer checks out
  writeFile(path("d.bin"), damaged);
  const std::string got = readSecureFile("d.bin", kKey, &rc, &closed);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(closed, QK_STREAM_ERR_CIPHER);
  EXPECT_EQ(got.size(), cipher.size() - 8);
  EXPECT_TRUE(got == text.substr(0, got.size())) << "the blocks before the damage are intact";

  writeFile(path("t.bin"), cipher.substr(0, 4001));  // truncated off a block boundary
  const std::string truncated = readSecureFile("t.bin", kKey, &rc, &closed);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(closed, QK_STREAM_ERR_CIPHER);
  // Every whole block comes out (none is held back once a stray byte follows it); the stray byte
  // fails the final step.
  EXPECT_EQ(truncated.size(), 4000u);
  EXPECT_TRUE(truncated == text.substr(0, truncated.size()));
}

TEST(SecureStreamCApi, HeadersWorkFromC) { EXPECT_EQ(qkSecureCApiCheck(), 0); }

// Without OpenSSL's legacy module (no Blowfish) the service cannot start: every function reports
// it through its result and the stream set-up prints its attach line; nothing crashes. The check
// runs in a fresh copy of this program ("threadsafe" death tests re-execute it), where the
// service has not been started yet and OPENSSL_MODULES can still point at an empty folder.
// The null-stream create calls come first: had they reached the provider, they would print an
// attach line of their own, and stderr must hold exactly one. Afterwards the module path is
// restored and the next start-up succeeds: a failure is not remembered.
TEST(SecureStreamProvider, MissingLegacyModuleIsAFailureResult) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const char *modules = getenv("OPENSSL_MODULES");
        const std::string savedModules = modules ? modules : "";
        setenv("OPENSSL_MODULES", "/nonexistent-qkcore-modules", 1);
        CSSM_CSP_HANDLE csp = 0;
        uint32_t n = 7;
        const bool ok = qkSecureWriteStreamCreate(nullptr, "k", 1) == nullptr &&
                        qkSecureReadStreamCreate(nullptr, "k", 1) == nullptr &&
                        initCSSM() == CSSMERR_CSP_ADDIN_LOAD_FAILED &&
                        cdsaAttachToCSP(&csp) == CSSMERR_CSP_ADDIN_LOAD_FAILED &&
                        cdsaProcessBuffer("abc", 3, "k", 1, QK_CRYPT_ENCRYPT, &n) == nullptr &&
                        n == 7 && createInterContext(QK_CRYPT_ENCRYPT, "k", 1) == nullptr;
        // A failed start-up is not remembered: once the module can be found, it starts.
        if (modules != nullptr)
          setenv("OPENSSL_MODULES", savedModules.c_str(), 1);
        else
          unsetenv("OPENSSL_MODULES");
        const bool retried = initCSSM() == CSSM_OK;
        exit(ok && retried ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^Core error: In advanced_streams/secure_stream/QKSecureStream, line [0-9]+\\. CDSA: Error "
      "attach to CSP\\. ErrorCode = -2147416053\n$");
}

TEST_F(SecureStreamTest, NullStreamsAndBadArguments) {
  EXPECT_EQ(qkSecureWriteStreamCreate(nullptr, kKey.data(), (uint32_t)kKey.size()), nullptr);
  EXPECT_EQ(qkSecureReadStreamCreate(nullptr, kKey.data(), (uint32_t)kKey.size()), nullptr);
  EXPECT_EQ(qkcrypto::liveAttachmentCount(), 0u) << "a null stream must not reach the provider";
  qkSecureStreamClose(nullptr);

  // Failures of the advanced stream beneath keep its codes.
  testing::internal::CaptureStderr();
  EXPECT_EQ(qkSecureWriteStreamCreateWithFile(nullptr, kKey.data(), 3), nullptr);
  EXPECT_EQ(qkAdvancedStreamGetLastError(), QK_STREAM_ERR_URL);
  EXPECT_EQ(qkSecureWriteStreamCreateWithBuff(nullptr, 16, kKey.data(), 3), nullptr);
  EXPECT_EQ(qkAdvancedStreamGetLastError(), QK_STREAM_ERR_BUFFER);
  CFURLRef missing = fileURL(path("missing.bin"));
  EXPECT_EQ(qkSecureReadStreamCreateWithFile(missing, kKey.data(), 3), nullptr);
  EXPECT_EQ(qkAdvancedStreamGetLastError(), QK_STREAM_ERR_NOT_EXISTS);
  CFRelease(missing);
  testing::internal::GetCapturedStderr();
}

// The crypto set-up failures print exactly their line, store no code, return NULL, leave a
// caller's stream as it was and close a stream the create function made itself.
TEST_F(SecureStreamTest, SetUpFailuresPrintTheirMessage) {
  for (uint32_t direction : {0u, 3u}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(createInterContext(direction, kKey.data(), (uint32_t)kKey.size()), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(isSetUpLine(err, "CDSA: Error create process context. ErrorCode = 1")) << err;
  }

  // A key that cannot be derived from (NULL bytes with a length). A code stored before (9, from
  // a refused advanced stream that prints nothing) must survive the set-up failure.
  const std::string deriveLine =
      "CDSA: Error derive key. ErrorCode = " + std::to_string(CSSMERR_CSP_INVALID_POINTER);
  CFURLRef url = fileURL(path("w.bin"));
  static const UInt8 kBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  QKStream *ownWrite = qkAdvancedWriteStreamCreateWithFile(url);
  QKStream *ownRead = qkAdvancedReadStreamCreateWithBytes(kBytes, 8);
  ASSERT_NE(ownWrite, nullptr);
  ASSERT_NE(ownRead, nullptr);
  ASSERT_EQ(qkAdvancedReadStreamCreateWithBytes(nullptr, 0), nullptr);
  ASSERT_EQ(qkAdvancedStreamGetLastError(), QK_STREAM_ERR_BUFFER);
  for (bool write : {true, false}) {
    SCOPED_TRACE(write ? "write" : "read");
    QKStream *own = write ? ownWrite : ownRead;
    testing::internal::CaptureStderr();
    EXPECT_EQ(write ? qkSecureWriteStreamCreate(own, nullptr, 5)
                    : qkSecureReadStreamCreate(own, nullptr, 5),
              nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(isSetUpLine(err, deriveLine)) << err;
    EXPECT_EQ(qkAdvancedStreamGetInterceptorContext(own, 0), nullptr) << "stream was changed";
    EXPECT_EQ(qkAdvancedStreamGetLastError(), QK_STREAM_ERR_BUFFER) << "the set-up stored a code";
    qkAdvancedStreamClose(own);
  }

  testing::internal::CaptureStderr();
  EXPECT_EQ(qkSecureWriteStreamCreateWithFile(url, nullptr, 5), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(isSetUpLine(err, deriveLine)) << err;
  EXPECT_EQ(qkAdvancedStreamGetLastError(), QK_STREAM_ERR_BUFFER) << "the set-up stored a code";
  CFRelease(url);
  // The advanced stream made inside was closed again: its socket file is gone.
  EXPECT_EQ(system(("test -z \"$(ls -A '" + socketFolder() + "' 2>/dev/null)\"").c_str()), 0);
}

TEST_F(SecureStreamTest, InterceptorFinalStepRunsOnce) {
  QKSecureInterContext *ctx = createInterContext(QK_CRYPT_ENCRYPT, kKey.data(), 15);
  ASSERT_NE(ctx, nullptr);
  CFDataRef five = CFDataCreate(nullptr, (const UInt8 *)"hello", 5);
  EXPECT_EQ(qkSecureInterceptor(five, ctx), nullptr) << "5 bytes make no block yet";
  CFDataRef last = qkSecureInterceptor(nullptr, ctx);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(dataString(last), oneCall("hello", kKey, QK_CRYPT_ENCRYPT));
  EXPECT_EQ(ctx->finished, 1u);
  CFDataRef empty = CFDataCreate(nullptr, nullptr, 0);
  EXPECT_EQ(qkSecureInterceptor(empty, ctx), nullptr);
  EXPECT_EQ(qkSecureInterceptor(nullptr, ctx), nullptr);
  EXPECT_EQ(qkSecureInterceptor(five, nullptr), nullptr);
  CFRelease(empty);
  CFRelease(last);
  CFRelease(five);
  // The context is handed to a stream, whose secure close frees it.
  QKStream *s = qkAdvancedWriteStreamCreateWithBuffer((UInt8 *)&last, 1);
  ASSERT_NE(s, nullptr);
  qkAdvancedStreamAddInterceptor(s, qkSecureInterceptor, ctx);
  qkSecureStreamClose(s);
}

// Closing frees the crypto state in every state a stream can be closed in (TearDown checks).
TEST_F(SecureStreamTest, CloseFreesTheCryptoStateEarlyOrLate) {
  writeFile(path("c.bin"), oneCall(pattern(100000), kKey, QK_CRYPT_ENCRYPT));
  CFURLRef url = fileURL(path("c.bin"));
  QKStream *neverOpened = qkSecureReadStreamCreateWithFile(url, kKey.data(), 15);
  ASSERT_NE(neverOpened, nullptr);
  qkSecureStreamClose(neverOpened);

  QKStream *unread = qkSecureReadStreamCreateWithFile(url, kKey.data(), 15);
  ASSERT_NE(unread, nullptr);
  ASSERT_EQ(qkSecureReadStreamOpen(unread), 0);
  qkSecureStreamClose(unread);  // before the caller read anything
  CFRelease(url);

  // Opened and closed without a write: the file holds the encryption of the empty text.
  EXPECT_EQ(writeSecureFile("e.bin", "", 0), oneCall("", kKey, QK_CRYPT_ENCRYPT));
}

// A caller's interceptor that marks what it sees: its context is the caller's memory, which no
// close may free.
CFDataRef callerStep(CFDataRef data, void *ctx) {
  ++*static_cast<int *>(ctx);
  return data ? CFDataCreateCopy(nullptr, data) : nullptr;
}

// The secure create refuses a stream that has entries already (or is open, or is secure
// already): the stream stays the caller's, unchanged, and no crypto state is made for it.
TEST_F(SecureStreamTest, CreateRefusesAStreamWithEntriesOrOpen) {
  struct Case {
    const char *name;
    bool write;
    void (*prepare)(QKStream *s, int *ctx);
  };
  const Case cases[] = {
      {"write stream with a caller entry", true,
       [](QKStream *s, int *ctx) { qkAdvancedStreamAddInterceptor(s, callerStep, ctx); }},
      {"read stream with a caller entry", false,
       [](QKStream *s, int *ctx) { qkAdvancedStreamAddInterceptor(s, callerStep, ctx); }},
      {"write stream with a removed entry", true,
       [](QKStream *s, int *ctx) {
         qkAdvancedStreamAddInterceptor(s, callerStep, ctx);
         qkAdvancedStreamRemoveInterceptor(s, callerStep);
       }},
      {"write stream that is secure already", true,
       [](QKStream *s, int *) { ASSERT_EQ(qkSecureWriteStreamCreate(s, "k", 1), s); }},
      {"open write stream", true, [](QKStream *s, int *) { qkAdvancedWriteStreamOpen(s); }},
      {"open read stream", false, [](QKStream *s, int *) { qkAdvancedReadStreamOpen(s); }},
  };
  static const UInt8 cipher[8] = {0};
  for (const Case &c : cases) {
    UInt8 buffer[64];
    QKStream *s = c.write ? qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer)
                          : qkAdvancedReadStreamCreateWithBytes(cipher, sizeof cipher);
    ASSERT_NE(s, nullptr);
    int ctx = 0;
    c.prepare(s, &ctx);
    void *before = qkAdvancedStreamGetInterceptorContext(s, 0);
    const size_t attachments = qkcrypto::liveAttachmentCount();
    testing::internal::CaptureStderr();
    QKStream *secure = c.write ? qkSecureWriteStreamCreate(s, kKey.data(), 15)
                               : qkSecureReadStreamCreate(s, kKey.data(), 15);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(secure, nullptr) << c.name;
    EXPECT_NE(err.find("Core error: Secure stream needs an advanced stream that is not open and "
                       "has no interceptors. In advanced_streams/secure_stream/QKSecureStream"),
              std::string::npos)
        << c.name << ": " << err;
    EXPECT_EQ(qkcrypto::liveAttachmentCount(), attachments) << c.name << ": crypto state made";
    EXPECT_EQ(qkAdvancedStreamGetInterceptorContext(s, 1), nullptr) << c.name << ": entry added";
    EXPECT_EQ(qkAdvancedStreamGetInterceptorContext(s, 0), before) << c.name;
    qkSecureStreamClose(s);  // must not free the caller's context (a stack int here)
  }
}

// A secure entry the caller removed still has its key wiped and its attachment released at
// close (TearDown checks that no attachment or context is left), with either close.
TEST_F(SecureStreamTest, CloseReleasesTheCryptoStateOfARemovedEntry) {
  for (bool secureClose : {true, false}) {
    UInt8 buffer[64];
    QKStream *s = qkSecureWriteStreamCreateWithBuff(buffer, sizeof buffer, kKey.data(), 15);
    ASSERT_NE(s, nullptr);
    qkAdvancedStreamRemoveInterceptor(s, qkSecureInterceptor);
    EXPECT_EQ(qkcrypto::liveAttachmentCount(), 1u);
    if (secureClose)
      qkSecureStreamClose(s);
    else
      qkAdvancedStreamClose(s);
    EXPECT_EQ(qkcrypto::liveAttachmentCount(), 0u) << (secureClose ? "secure" : "advanced");
  }
}

// A context made while a secure close is under way belongs to its maker, even when it gets the
// memory of the context the close has just freed (another thread's stream may): the close must
// not take it for one of its own and free it. Here it is made by the release of a later owned
// entry, right after the secure entry's context went, and the check runs in a fresh copy of this
// program without the allocator's per-thread cache, so that the memory is indeed reused.
QKSecureInterContext *gMadeDuringClose = nullptr;
void makeContextAtRelease(void *) {
  gMadeDuringClose = createInterContext(QK_CRYPT_ENCRYPT, kKey.data(), 15);
}
CFDataRef passStep(CFDataRef data, void *) {
  return data ? CFDataCreateCopy(nullptr, data) : nullptr;
}

TEST_F(SecureStreamTest, CloseLeavesAContextMadeMeanwhileAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char *tunables = getenv("GLIBC_TUNABLES");
  const std::string saved = tunables ? tunables : "";
  setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
  EXPECT_EXIT(
      {
        UInt8 buffer[64];
        QKStream *s = qkSecureWriteStreamCreateWithBuff(buffer, sizeof buffer, kKey.data(), 15);
        if (s == nullptr ||
            qkAdvancedStreamAddOwnedInterceptor(s, passStep, nullptr, makeContextAtRelease) != 0)
          exit(2);
        qkSecureStreamClose(s);
        if (gMadeDuringClose == nullptr) exit(3);
        if (qkcrypto::liveAttachmentCount() != 1) exit(4);  // the close freed it
        // Still usable, then released the way its maker would: through a stream of its own.
        QKStream *own = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
        qkAdvancedStreamAddInterceptor(own, qkSecureInterceptor, gMadeDuringClose);
        qkAdvancedWriteStreamOpen(own);
        qkAdvancedWriteStreamWrite(own, (const UInt8 *)"abc", 3);
        const bool written =
            qkSecureStreamCloseWithResult(own) == 0 &&
            std::string((const char *)buffer, 8) == oneCall("abc", kKey, QK_CRYPT_ENCRYPT);
        exit(written && qkcrypto::liveAttachmentCount() == 0 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
  if (tunables != nullptr)
    setenv("GLIBC_TUNABLES", saved.c_str(), 1);
  else
    unsetenv("GLIBC_TUNABLES");
}

// The close with a result: a buffer sized with qkAdvancedWriteStreamGetSize takes the whole
// ciphertext (0); one block short loses the last block (16).
TEST_F(SecureStreamTest, CloseWithResultTellsWhetherTheLastBlockArrived) {
  const std::string text = pattern(1000);
  for (uint32_t shortBy : {0u, 8u}) {
    std::vector<UInt8> buffer(qkAdvancedWriteStreamGetSize(1000) - shortBy);
    QKStream *s =
        qkSecureWriteStreamCreateWithBuff(buffer.data(), (int32_t)buffer.size(), kKey.data(), 15);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(qkSecureWriteStreamOpen(s), 0);
    ASSERT_EQ(qkAdvancedWriteStreamWrite(s, (const UInt8 *)text.data(), 1000), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qkSecureStreamCloseWithResult(s), shortBy ? 16 : 0) << shortBy;
    testing::internal::GetCapturedStderr();
    if (!shortBy) {
      EXPECT_EQ(std::string(buffer.begin(), buffer.end()), oneCall(text, kKey, QK_CRYPT_ENCRYPT));
    }
  }
  EXPECT_EQ(qkSecureStreamCloseWithResult(nullptr), 16);
}

// Streams on different threads share nothing: each round trip with its own key comes back whole.
TEST_F(SecureStreamTest, StreamsOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &results] {
      const std::string key = "key-" + std::to_string(t);
      const std::string text = pattern(20000 + t * 1001);
      const std::string name = "c" + std::to_string(t) + ".bin";
      const std::string cipher = writeSecureFile(name, text, 1000, key);
      results[t] =
          cipher == oneCall(text, key, QK_CRYPT_ENCRYPT) && readSecureFile(name, key) == text
              ? "ok"
              : "mismatch";
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], "ok") << t;
}

}  // namespace

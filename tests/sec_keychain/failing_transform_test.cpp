// failing_transform_test.cpp: when the transform gives nothing on the first pass, the password
// is the start of the interleaved text itself. This program supplies a transform that always
// fails, in place of the crypto wrapper's.
#include <gtest/gtest.h>
#include <qkcore/advanced_streams/secure_stream/QKCryptoService.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/Folders.h>
#include <qkcore/sec_keychain/QKSecKeychainMPData.h>
#include <string.h>

#include <string>

static int gCalls = 0;

extern "C" void *cdsaProcessBuffer(const void *, int32_t, const void *, uint32_t, uint32_t,
                                   uint32_t *) {
  ++gCalls;
  return nullptr;
}

namespace {

TEST(FailingTransformTest, PasswordIsTheInterleavedTextWhenTheFirstPassFails) {
  // No deployment file: the built-in inputs (never the machine's own file).
  ASSERT_EQ(QKPlatformSetFolder(kLocalDomain, kPreferencesFolderType, "/nonexistent/qkcore-test"),
            noErr);
  uint32_t first = 0, second = 0, passes = 0;
  ASSERT_TRUE(qkWorkKeychainDerivationInputs(&first, &second, &passes));
  uint32_t *v = genVec(16);
  char *base = QKSecKeychainMPData::genPOnIVector(v, 16, first);
  qkFree(v);
  uint8_t *salt = genS(8);
  QKSecKeychainMPData data(base, salt, 8, 7);
  uint8_t *password = data.deriveMPData(16);
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(gCalls, 1);  // the passes stop at the first failure
  // salt 0, base 0, salt 1, base 1, ...: the second text starts only after 16 bytes.
  std::string want;
  for (int i = 0; i < 8; ++i) {
    want += (char)salt[i];
    want += base[i];
  }
  EXPECT_EQ(std::string((const char *)password, 16), want);
  EXPECT_EQ(password[16], 0);
  // The working buffer is 16 + 16 + 8 + 1 bytes: 40 fits, 41 does not.
  uint8_t *longest = data.deriveMPData(40);
  EXPECT_NE(longest, nullptr);
  EXPECT_EQ(data.deriveMPData(41), nullptr);
  qkFree(longest);
  qkFree(password);
  qkFree(base);
  qkFree(salt);
}

}  // namespace

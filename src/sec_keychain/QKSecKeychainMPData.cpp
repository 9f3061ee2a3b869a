// QKSecKeychainMPData.cpp: the work keychain's derived password (qk_hash and the crypto
// wrapper's one-call transform over texts made from fixed inputs).
#include <openssl/crypto.h>
#include <qkcore/advanced_streams/secure_stream/QKCryptoService.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/sec_keychain/QKSecKeychainMPData.h>
#include <string.h>

#include "cf_helpers/qk_report.h"
#include "sec_keychain/qk_work_keychain_settings.h"

namespace {

// The length must cover all the sensitive bytes, as only that many are overwritten. NULL is
// accepted, which spares the callers a test.
void wipeAndFree(void *buffer, size_t length) {
  if (buffer == nullptr) return;
  OPENSSL_cleanse(buffer, length);
  qkFree(buffer);
}

// NULL when count values do not fit in a buffer of a 32-bit size.
uint32_t *repeated(const std::vector<uint32_t> &values, uint32_t count) {
  if (count > UINT32_MAX / sizeof(uint32_t)) return nullptr;
  uint32_t *v = static_cast<uint32_t *>(qkMalloc(count * (uint32_t)sizeof(uint32_t)));
  // The values are reused from the start when count is larger: three values and a count of 5 give
  // items 0, 1, 2, 0, 1. The list must not be empty, or the remainder would divide by zero.
  for (uint32_t i = 0; i < count; ++i) v[i] = values[i % values.size()];
  return v;
}

}  // namespace

// A pass count of 0 becomes 1, so at least one encryption pass is attempted. Without a salt its
// length is forced to 0, and deriveMPData then returns NULL.
QKSecKeychainMPData::QKSecKeychainMPData(const char *baseText, const uint8_t *salt,
                                         uint32_t saltLength, uint32_t passCount)
    : baseText(copyStr(baseText)),
      salt(salt ? static_cast<uint8_t *>(copyMem(salt, saltLength)) : nullptr),
      saltLength(salt ? saltLength : 0),
      passCount(passCount == 0 ? 1 : passCount) {}

QKSecKeychainMPData::QKSecKeychainMPData(const QKSecKeychainMPData &) { QK_RAISE("Not supported"); }

QKSecKeychainMPData &QKSecKeychainMPData::operator=(const QKSecKeychainMPData &) {
  QK_RAISE("Not supported");
}

QKSecKeychainMPData::~QKSecKeychainMPData() {
  if (baseText != nullptr) wipeAndFree(baseText, strlen(baseText));
  wipeAndFree(salt, saltLength);
}

// Joins the base text with a second text made from the settings, mixes in the salt, encrypts the
// result passCount times and returns its first length bytes. The caller wipes and frees them. The
// same inputs must keep giving the same bytes: a change to any step or its order gives another
// password, and keychains created earlier would no longer unlock.
uint8_t *QKSecKeychainMPData::deriveMPData(uint32_t length) {
  if (baseText == nullptr || baseText[0] == '\0' || salt == nullptr || saltLength == 0)
    return nullptr;
  const qkwork::Settings *in = qkwork::settings();
  if (in == nullptr) return nullptr;

  uint32_t *mpi = genMPIVector(16);
  char *second = genPOnIVector(mpi, 16, in->secondOffset);
  qkFree(mpi);
  if (second == nullptr) return nullptr;
  const uint32_t baseLength = (uint32_t)strlen(baseText), secondLength = (uint32_t)strlen(second);
  // The last byte is for the terminator that mixDataWithSalt looks for. With the inputs of
  // createKeyChain this is 16 + 16 + 8 + 1 = 41, and the hash and the first pass cover all 41
  // bytes.
  uint32_t size = baseLength + secondLength + saltLength + 1;
  uint8_t *work = static_cast<uint8_t *>(qkMalloc(size));
  memcpy(work, baseText, baseLength);
  memcpy(work + baseLength, second, secondLength);
  mixDataWithSalt(reinterpret_cast<char *>(work), salt, saltLength);

  // The first hash is taken after the mixing, so it depends on the salt and both texts. The order
  // of the four words is part of the derivation.
  uint32_t key[4] = {qk_hash(work, size), qk_hash(second, secondLength),
                     qk_hash(baseText, baseLength), qk_hash(salt, saltLength)};
  wipeAndFree(second, secondLength);

  for (uint32_t p = 0; p < passCount; ++p) {
    uint32_t outLength = 0;
    void *out =
        cdsaProcessBuffer(work, (int32_t)size, key, sizeof key, QK_CRYPT_ENCRYPT, &outLength);
    if (out == nullptr) break;  // the working buffer as it is becomes the password
    // The old buffer is wiped with its old size, so this must come before size takes the new
    // length.
    wipeAndFree(work, size);
    work = static_cast<uint8_t *>(out);
    size = outLength;
    // Each pass replaces one word of the key in turn: pass 0 changes key[0], pass 3 key[3], and
    // pass 4 key[0] again. The next pass therefore depends on the output of this one.
    key[p % 4] = qk_hash(work, size);
  }
  OPENSSL_cleanse(key, sizeof key);

  uint8_t *result = nullptr;
  // The output must be longer than the request: 16 bytes need a buffer of at least 17, otherwise
  // the result is NULL.
  if (length < size) {
    result = static_cast<uint8_t *>(qkMalloc(length + 1));
    memcpy(result, work, length);
  }
  wipeAndFree(work, size);
  return result;
}

// Maps each vector value, shifted by offset, to one of 62 characters: offset 60 and value 5 give
// 65 % 62 = 3, so alphabet[3]. The sum is taken in 64 bits because a 32-bit one could wrap and
// pick another character: 4294967295 + 1 gives remainder 4, but 0 after wrapping. The caller frees
// the text.
char *QKSecKeychainMPData::genPOnIVector(const uint32_t *vector, uint32_t count, uint32_t offset) {
  const qkwork::Settings *in = qkwork::settings();
  if (in == nullptr || (vector == nullptr && count > 0)) return nullptr;
  char *text = static_cast<char *>(qkMalloc(count + 1));
  for (uint32_t i = 0; i < count; ++i)
    text[i] = in->alphabet[(uint32_t)(((uint64_t)offset + vector[i]) % 62)];
  return text;
}

// The caller frees the result with qkFree; NULL when the settings are not available.
uint32_t *genVec(uint32_t count) {
  const qkwork::Settings *in = qkwork::settings();
  return in ? repeated(in->vector, count) : nullptr;
}

uint32_t *genMPIVector(uint32_t count) {
  const qkwork::Settings *in = qkwork::settings();
  return in ? repeated(in->mpiVector, count) : nullptr;
}

uint8_t *genS(uint32_t count) {
  const qkwork::Settings *in = qkwork::settings();
  if (in == nullptr) return nullptr;
  uint8_t *s = static_cast<uint8_t *>(qkMalloc(count));
  // A salt shorter than count is repeated from its start, as in repeated().
  for (uint32_t i = 0; i < count; ++i) s[i] = in->salt[i % in->salt.size()];
  return s;
}

// Interleaves salt and text in place, salt first, then appends what is left of the longer one:
// "abcd" with salt "12" becomes "1a2bcd", and "ab" with "1234" becomes "1a2b34". The buffer must
// have room for both lengths together. No terminator is written after the result.
char *mixDataWithSalt(char *text, const uint8_t *salt, uint32_t saltLength) {
  const uint32_t textLength = (uint32_t)strlen(text);
  // Writing advances two bytes for each character read, so it would overwrite text not yet read;
  // the copy keeps the original.
  char *copy = copyStr(text);
  const uint32_t m = textLength < saltLength ? textLength : saltLength;
  uint32_t at = 0;
  for (uint32_t i = 0; i < m; ++i) {
    text[at++] = (char)salt[i];
    text[at++] = copy[i];
  }
  for (uint32_t i = m; i < textLength; ++i) text[at++] = copy[i];
  for (uint32_t i = m; i < saltLength; ++i) text[at++] = (char)salt[i];
  wipeAndFree(copy, textLength);
  return text;
}

// Any of the pointers may be NULL when that value is not wanted. On false none of them is written.
bool qkWorkKeychainDerivationInputs(uint32_t *firstOffset, uint32_t *secondOffset,
                                    uint32_t *passCount) {
  const qkwork::Settings *in = qkwork::settings();
  if (in == nullptr) return false;
  if (firstOffset) *firstOffset = in->firstOffset;
  if (secondOffset) *secondOffset = in->secondOffset;
  if (passCount) *passCount = in->passCount;
  return true;
}

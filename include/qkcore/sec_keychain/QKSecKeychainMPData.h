// QKSecKeychainMPData.h: the work keychain's password, derived at run time from fixed inputs so
// that every process of the machine gets the same 16 bytes without anyone typing or storing
// them.
//
// The fixed inputs (the three generators' sequences, the alphabet's order, the two offsets and
// the pass count) have built-in values and may be replaced for the whole machine by the
// deployment file "work-keychain.plist" in the local domain's preferences folder
// (/etc/qkcore/work-keychain.plist; see README.md for its keys). The file is read once, before
// the first derivation; a missing file means the built-in values; a malformed or unreadable
// one prints a core error line and makes every derivation fail (no work keychain), never a
// silent fall back to the built-in values. The password depends on the processor's byte order.
//
// Every buffer and vector here comes from qkMalloc and is freed with qkFree. Functions that
// need the fixed inputs return NULL when the deployment file is malformed.
// Threads: the inputs are read once under a lock; a record is used by one thread at a time.
#ifndef QKCORE_SEC_KEYCHAIN_QKSECKEYCHAINMPDATA_H_
#define QKCORE_SEC_KEYCHAIN_QKSECKEYCHAINMPDATA_H_

#include <qkcore/qkcore_export.h>
#include <stdint.h>

class QK_EXPORT QKSecKeychainMPData {
 public:
  // Copies the base text (NUL-terminated; NULL is kept as none) and saltLength bytes of salt
  // (NULL is kept as none). A pass count of 0 becomes 1.
  QKSecKeychainMPData(const char *baseText, const uint8_t *salt, uint32_t saltLength,
                      uint32_t passCount);
  // Not supported: raise "Not supported".
  QKSecKeychainMPData(const QKSecKeychainMPData &other);
  QKSecKeychainMPData &operator=(const QKSecKeychainMPData &other);
  virtual ~QKSecKeychainMPData();  // wipes and frees both buffers

  // A new buffer of length + 1 bytes (the first length bytes of the final working buffer, then
  // a zero byte), or NULL: base text missing or empty, salt missing or of length 0, length not
  // smaller than the final working buffer, or the fixed inputs unavailable.
  uint8_t *deriveMPData(uint32_t length);

  // A new NUL-terminated text of count characters: character i is the alphabet's character at
  // (offset + vector[i]) mod 62. NULL when the fixed inputs are unavailable.
  static char *genPOnIVector(const uint32_t *vector, uint32_t count, uint32_t offset);

 private:
  char *baseText;       // owned copy, or NULL
  uint8_t *salt;        // owned copy, or NULL
  uint32_t saltLength;  // bytes at salt
  uint32_t passCount;   // at least 1
};

// The first fixed sequence: count values (the deployment's "Vector", repeated as needed); NULL
// when count values take more than 2^32 - 1 bytes.
QK_EXPORT uint32_t *genVec(uint32_t count);
// The second fixed sequence ("MPIVector"), as genVec.
QK_EXPORT uint32_t *genMPIVector(uint32_t count);
// count fixed bytes ("Salt").
QK_EXPORT uint8_t *genS(uint32_t count);
// Interleaves salt into text in place: salt 0, text 0, salt 1, text 1, ... for the shorter
// length, then the rest of the longer input; text's buffer must hold strlen(text) + saltLength
// + 1 bytes. Returns text.
QK_EXPORT char *mixDataWithSalt(char *text, const uint8_t *salt, uint32_t saltLength);

// The first and second offsets and the pass count of the fixed inputs; false when the
// deployment file is malformed.
QK_EXPORT bool qkWorkKeychainDerivationInputs(uint32_t *firstOffset, uint32_t *secondOffset,
                                              uint32_t *passCount);

#endif  // QKCORE_SEC_KEYCHAIN_QKSECKEYCHAINMPDATA_H_

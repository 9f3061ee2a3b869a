/* c_api_test.c: the secure stream and crypto wrapper headers used from C (compiled as C11).
 * secure_stream_test.cpp calls qkSecureCApiCheck and expects 0. */
#include <qkcore/advanced_streams/secure_stream/QKSecureStream.h>
#include <string.h>

int qkSecureCApiCheck(void);

int qkSecureCApiCheck(void) {
  static const char kText[] = "seventeen bytes!!";
  uint32_t length = 0;
  uint8_t *cipher = (uint8_t *)cdsaProcessBuffer(kText, 17, "key", 3, QK_CRYPT_ENCRYPT, &length);
  if (cipher == NULL || length != qkAdvancedWriteStreamGetSize(17)) return 1;
  uint32_t plainLength = 0;
  char *plain =
      (char *)cdsaProcessBuffer(cipher, (int32_t)length, "key", 3, QK_CRYPT_DECRYPT, &plainLength);
  int rc = plain == NULL || plainLength != 17 || memcmp(plain, kText, 17) != 0 ? 2 : 0;
  qkFree(plain);
  qkFree(cipher);
  if (qkSecureWriteStreamCreate(NULL, "key", 3) != NULL) rc = 3;
  qkSecureStreamClose(NULL);
  return rc;
}

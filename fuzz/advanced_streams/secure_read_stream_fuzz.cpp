// secure_read_stream_fuzz: any bytes as the ciphertext of a secure read stream with a fixed key.
//
// Whatever the bytes, the stream opens, reads to its end normally (result 0) and yields a
// prefix of their raw decryption: Blowfish-CBC under the stream's key of every whole 8-byte
// block, computed here with OpenSSL directly, padding not removed. A valid padding shortens it
// by the padding; an invalid one drops the last block; trailing bytes that make no block are
// never decrypted.
#include <qkcore/advanced_streams/secure_stream/QKSecureStream.h>
#include <qkcore/platform/CoreFoundation.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "../common/stream_cipher.h"

namespace {

const char kKey[] = "secure stream fuzzing key";
const qkfuzz::StreamCipher *gCipher;

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "secure_read_stream_fuzz: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gCipher = new qkfuzz::StreamCipher(kKey);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  QKStream *s = qkSecureReadStreamCreateWithBuff(data, (int32_t)size, kKey, strlen(kKey));
  if (size == 0) {
    check(s == nullptr, "a stream over no bytes");  // documented: no bytes, no stream
    return 0;
  }
  check(s != nullptr, "no stream");
  check(qkSecureReadStreamOpen(s) == 0, "the stream does not open");
  CFMutableDataRef got = CFDataCreateMutable(nullptr, 0);
  int32_t rc = qkAdvancedReadStreamRead(s, &got);
  qkSecureStreamClose(s);
  check(rc == 0, "the stream did not end normally");
  std::vector<unsigned char> raw = gCipher->rawDecrypt(data, size);
  size_t n = (size_t)CFDataGetLength(got);
  check(n <= raw.size(), "more bytes than the raw decryption");
  check(n == 0 || memcmp(CFDataGetBytePtr(got), raw.data(), n) == 0,
        "not a prefix of the raw decryption");
  CFRelease(got);
  return 0;
}

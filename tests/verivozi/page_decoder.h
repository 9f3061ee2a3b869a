// page_decoder.h: an independent reader of encrypted database files, for tests.
//
// Written apart from the library's codec, straight from the file format, on OpenSSL's own
// functions (PKCS5_PBKDF2_HMAC, AES-ECB through EVP, HMAC): it rebuilds the plain database
// image of an encrypted file from its passphrase, so a test can open that image with the plain
// engine and compare. The database access layer's tests use it too.
//
// Threads: the functions keep no state; call them from any thread.
#ifndef QKCORE_TESTS_VERIVOZI_PAGE_DECODER_H_
#define QKCORE_TESTS_VERIVOZI_PAGE_DECODER_H_

#include <array>
#include <string>
#include <vector>

namespace vztest {

using Bytes = std::vector<unsigned char>;

// Keys derived from a passphrase and salt: mode 1 to 3 by passphrase length.
struct DerivedKeys {
  int mode = 0;
  Bytes aesKey;   // K bytes
  Bytes authKey;  // K bytes
  unsigned char verifier[2] = {0, 0};
};

// Mode for a passphrase of n bytes (1: 8-31, 2: 32-47, 3: 48-128).
int modeForLength(size_t n);
// Salt length of a mode: 4 * mode + 2.
int saltLength(int mode);
// PBKDF2-HMAC-SHA1, 1000 iterations, over the passphrase bytes and the salt (saltLength bytes).
DerivedKeys deriveKeys(const std::string &passphrase, const unsigned char *salt);
// One AES block under the derived cipher key.
std::array<unsigned char, 16> aesBlock(const DerivedKeys &k, const unsigned char in[16]);
// The first 10 bytes of HMAC-SHA1 under the derived authentication key.
std::array<unsigned char, 10> pageMac(const DerivedKeys &k, const unsigned char *data, size_t n);

struct DecodeReport {
  int pageSize = 0;
  int reserved = 0;
  int pages = 0;
  int mode = 0;
  std::vector<unsigned> badMacPages;  // pages whose stored code does not match
};

// Rebuilds the plain image of an encrypted file (whole file in `file`). Page 1 gets the
// engine's header text in bytes 0-15. False with *err on a malformed file.
bool decodeImage(const Bytes &file, const std::string &passphrase, Bytes *plain,
                 DecodeReport *report, std::string *err);

// File helpers.
bool readFile(const std::string &path, Bytes *out);
bool writeFile(const std::string &path, const Bytes &data);
// decodeImage of the file at path, written to outPath. False with *err.
bool decodeFile(const std::string &path, const std::string &passphrase, const std::string &outPath,
                DecodeReport *report, std::string *err);

}  // namespace vztest

#endif  // QKCORE_TESTS_VERIVOZI_PAGE_DECODER_H_

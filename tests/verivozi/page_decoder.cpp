// page_decoder.cpp: see page_decoder.h. The key stream is computed byte by byte as the format
// describes it (counter block of sixteen bytes of the page number's low byte, incremented in
// bytes 0-7 with an explicit carry before each block), deliberately unlike the library's
// bulk implementation.
#include "verivozi/page_decoder.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>

#include <fstream>
#include <iterator>

namespace vztest {

// Decrypts a page-encrypted database image to a plain one, checking a MAC on each page. decodeFile
// reads the file, passes it to decodeImage and writes the result. decodeImage takes the layout and
// salt from the unencrypted start of page 1, derives the keys once, then handles each page with
// pageMac before crypt, since the MAC covers the encrypted bytes and crypt works in place.
// Passphrase length alone picks the mode, which sets the salt, key and AES sizes.
int modeForLength(size_t n) { return n < 32 ? 1 : (n < 48 ? 2 : 3); }

int saltLength(int mode) { return 4 * mode + 2; }

DerivedKeys deriveKeys(const std::string &passphrase, const unsigned char *salt) {
  DerivedKeys k;
  k.mode = modeForLength(passphrase.size());
  int K = 8 * k.mode + 8;
  // A 40-byte passphrase gives mode 2 and K = 24, so 50 bytes are derived: 0-23 for AES, 24-47 for
  // the MAC, 48-49 the verifier.
  Bytes out((size_t)(2 * K + 2));
  PKCS5_PBKDF2_HMAC(passphrase.data(), (int)passphrase.size(), salt, saltLength(k.mode), 1000,
                    EVP_sha1(), (int)out.size(), out.data());
  k.aesKey.assign(out.begin(), out.begin() + K);
  k.authKey.assign(out.begin() + K, out.begin() + 2 * K);
  k.verifier[0] = out[(size_t)(2 * K)];
  k.verifier[1] = out[(size_t)(2 * K + 1)];
  return k;
}

std::array<unsigned char, 16> aesBlock(const DerivedKeys &k, const unsigned char in[16]) {
  const EVP_CIPHER *c = k.mode == 1   ? EVP_aes_128_ecb()
                        : k.mode == 2 ? EVP_aes_192_ecb()
                                      : EVP_aes_256_ecb();
  std::array<unsigned char, 16> out{};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, c, nullptr, k.aesKey.data(), nullptr);
  // Without padding, one 16-byte block in gives exactly 16 bytes out.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in, 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::array<unsigned char, 10> pageMac(const DerivedKeys &k, const unsigned char *data, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), k.authKey.data(), (int)k.authKey.size(), data, n, md, &len);
  std::array<unsigned char, 10> mac{};
  // Keeps the first 10 of HMAC-SHA1's 20 bytes.
  memcpy(mac.data(), md, 10);
  return mac;
}

namespace {

// XORs the region of page pgno (n bytes) with its key stream.
void crypt(const DerivedKeys &k, unsigned pgno, unsigned char *data, size_t n) {
  unsigned char counter[16];
  memset(counter, (int)(pgno % 256), 16);
  std::array<unsigned char, 16> stream{};
  // Starting at 16 makes the first byte fetch a block. Page 1 fills the counter with 01, and the
  // increment makes its first block 02 01 01...
  size_t pos = 16;
  for (size_t i = 0; i < n; i++) {
    if (pos == 16) {
      for (int b = 0; b < 8; b++) {
        counter[b] = (unsigned char)(counter[b] + 1);
        if (counter[b] != 0) break;
      }
      stream = aesBlock(k, counter);
      pos = 0;
    }
    data[i] ^= stream[pos++];
  }
}

}  // namespace

bool decodeImage(const Bytes &file, const std::string &passphrase, Bytes *plain,
                 DecodeReport *report, std::string *err) {
  DecodeReport rep;
  if (file.size() < 100) {
    *err = "file shorter than a database header";
    return false;
  }
  // Bytes 10 00 give 4096; 00 01 give 65536.
  int P = (file[16] << 8) | (file[17] << 16);
  int R = file[20];
  // The reserved tail must hold the 10-byte MAC. With P at least 512 and R at most 255, U stays
  // above page 1's start offset.
  if (P < 512 || (P & (P - 1)) != 0 || R < 10 || file.size() % (size_t)P != 0) {
    *err = "not an encrypted database layout";
    return false;
  }
  int U = P - R;
  DerivedKeys k = deriveKeys(passphrase, file.data() + 2);
  rep.pageSize = P;
  rep.reserved = R;
  rep.mode = k.mode;
  rep.pages = (int)(file.size() / (size_t)P);
  *plain = file;
  for (int n = 1; n <= rep.pages; n++) {
    unsigned char *page = plain->data() + (size_t)(n - 1) * (size_t)P;
    // Page 1's first 23 bytes, which hold the salt and page sizes, are neither MACed nor
    // encrypted.
    int start = n == 1 ? 23 : 0;
    std::array<unsigned char, 10> mac = pageMac(k, page + start, (size_t)(U - start));
    // A mismatch is only recorded: the page is still decrypted and the result is still true, so
    // callers must check badMacPages.
    if (memcmp(mac.data(), page + U, 10) != 0) rep.badMacPages.push_back((unsigned)n);
    crypt(k, (unsigned)n, page + start, (size_t)(U - start));
  }
  // Copies 15 characters and the terminating zero over the salt area.
  memcpy(plain->data(), "SQLite format 3", 16);
  if (report) *report = rep;
  return true;
}

bool readFile(const std::string &path, Bytes *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool writeFile(const std::string &path, const Bytes &data) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write((const char *)data.data(), (std::streamsize)data.size());
  return (bool)o;
}

bool decodeFile(const std::string &path, const std::string &passphrase, const std::string &outPath,
                DecodeReport *report, std::string *err) {
  Bytes file, plain;
  if (!readFile(path, &file)) {
    *err = "cannot read " + path;
    return false;
  }
  if (!decodeImage(file, passphrase, &plain, report, err)) return false;
  if (!writeFile(outPath, plain)) {
    *err = "cannot write " + outPath;
    return false;
  }
  return true;
}

}  // namespace vztest

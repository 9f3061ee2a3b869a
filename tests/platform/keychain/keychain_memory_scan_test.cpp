// keychain_memory_scan_test.cpp: after a keychain is locked, no piece of a secret it held, raw
// or in the body's base64, is anywhere in the process's memory: not on the stack, not in the
// heap, not in the vector registers (the test saves them to its stack with xsave, as the
// dynamic linker's lazy binding does at a first call; a program linked with -z now never does,
// so the test does it itself), whether or not the program binds at load time.
//
// The work runs in a child, and the test never holds the secret in plain: it keeps it masked
// and compares memory against the mask. Sanitizer builds keep allocator copies and shadow
// memory of their own, so there the check is skipped.
#include <gtest/gtest.h>
#include <qkcore/platform/Security.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <string>
#include <vector>

#include "common/sanitizer_build.h"
#include "common/scoped_temp_dir.h"

namespace {

constexpr unsigned char kMask = 0xA5;
constexpr size_t kSecretLength = 60;  // 80 characters of base64
constexpr size_t kWindow = 16;        // bytes of either form that count as a copy

// The masked forms: the secret, and its base64 as the body holds it.
struct Masked {
  unsigned char secret[kSecretLength];
  unsigned char base64[kSecretLength / 3 * 4];
};

// A random printable secret into *secret (plain: the caller wipes it) and its masked forms.
[[maybe_unused]] void makeSecret(unsigned char *secret, Masked *masked) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned char random[kSecretLength];
  ASSERT_EQ(getrandom(random, sizeof random, 0), (ssize_t)sizeof random);
  for (size_t i = 0; i < kSecretLength; ++i) {
    secret[i] = (unsigned char)kAlphabet[random[i] % 62];
    masked->secret[i] = secret[i] ^ kMask;
  }
  for (size_t i = 0; i < kSecretLength; i += 3) {
    const uint32_t v = secret[i] << 16 | secret[i + 1] << 8 | secret[i + 2];
    for (int k = 0; k < 4; ++k)
      masked->base64[i / 3 * 4 + k] = (unsigned char)kAlphabet[(v >> (18 - 6 * k)) & 63] ^ kMask;
  }
  explicit_bzero(random, sizeof random);
}

// Places in bytes where a window of pattern (masked) starts: windows at every 4th offset.
int copiesIn(const unsigned char *bytes, size_t n, const unsigned char *pattern, size_t length) {
  int found = 0;
  for (size_t at = 0; at + kWindow <= length; at += 4) {
    const unsigned char first = pattern[at] ^ kMask;
    for (const unsigned char *p = bytes; p + kWindow <= bytes + n; ++p) {
      p = static_cast<const unsigned char *>(memchr(p, first, bytes + n - kWindow + 1 - p));
      if (p == nullptr) break;
      size_t k = 1;
      while (k < kWindow && (p[k] ^ kMask) == pattern[at + k]) ++k;
      found += k == kWindow;
    }
  }
  return found;
}

// Copies of either form in every writable mapping of this process, read through /proc/self/mem.
[[maybe_unused]] int copiesInMemory(const Masked &masked, std::string *where) {
  FILE *maps = fopen("/proc/self/maps", "r");
  FILE *mem = fopen("/proc/self/mem", "rb");
  if (maps == nullptr || mem == nullptr) return -1;
  std::vector<unsigned char> buf(1 << 20);
  int found = 0;
  char line[512];
  while (fgets(line, sizeof line, maps) != nullptr) {
    unsigned long from = 0, to = 0;
    char perms[8] = {};
    if (sscanf(line, "%lx-%lx %7s", &from, &to, perms) != 3 || perms[0] != 'r' || perms[1] != 'w')
      continue;
    for (unsigned long at = from; at < to;) {
      const size_t n = std::min<size_t>(buf.size(), to - at);
      if (fseek(mem, (long)at, SEEK_SET) != 0 || fread(buf.data(), 1, n, mem) != n) break;
      const int here = copiesIn(buf.data(), n, masked.secret, kSecretLength) +
                       copiesIn(buf.data(), n, masked.base64, sizeof masked.base64);
      if (here > 0) *where += line;
      found += here;
      // Windows across the chunk's end are read again with the next chunk.
      at += n == to - at ? n : n - kWindow;
    }
  }
  fclose(mem);
  fclose(maps);
  return found;
}

// Saves every vector register this processor has to the stack, as lazy binding does.
[[maybe_unused]] __attribute__((noinline)) void saveVectorStateOnTheStack() {
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || (c & bit_OSXSAVE) == 0) return;
  alignas(64) unsigned char area[16384] = {};
  __get_cpuid_count(0xD, 0, &a, &b, &c, &d);
  if (b > sizeof area) return;
  __asm__ volatile("xsave %0" : "=m"(area) : "a"(0xFFFFFFFFu), "d"(0xFFFFFFFFu) : "memory");
  __asm__ volatile("" : : "r"(area) : "memory");
#endif
}

TEST(KeychainMemoryScan, NoPieceOfASecretIsLeftAnywhereAfterTheLock) {
#if QK_TEST_SANITIZER_BUILD
  GTEST_SKIP() << "the sanitizers keep copies and shadow memory of their own";
#else
  qktest::ScopedTempDir tmp{"memory_scan"};
  ASSERT_FALSE(tmp.path().empty());
  const std::string path = tmp.path() + "/test.keychain";
  ASSERT_EQ(QKPlatformSecKeychainSetCreationKDF(10, 8, 1), errSecSuccess);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    Masked masked;
    unsigned char secret[kSecretLength];
    makeSecret(secret, &masked);
    SecKeychainRef kc = nullptr;
    if (SecKeychainCreate(path.c_str(), 2, "pw", FALSE, nullptr, &kc) != 0) _exit(20);
    if (SecKeychainAddGenericPassword(kc, 1, "s", 1, "a", kSecretLength, secret, nullptr) != 0)
      _exit(21);
    explicit_bzero(secret, sizeof secret);
    if (SecKeychainAddGenericPassword(kc, 1, "s", 1, "b", 1, "x", nullptr) != 0) _exit(22);
    SecKeychainLock(kc);
    // Another object unlocks: the body is decrypted and parsed; the secret is handed out.
    SecKeychainRef other = nullptr;
    if (SecKeychainOpen(path.c_str(), &other) != 0 || SecKeychainUnlock(other, 2, "pw", TRUE) != 0)
      _exit(23);
    UInt32 n = 0;
    void *data = nullptr;
    if (SecKeychainFindGenericPassword(other, 1, "s", 1, "a", &n, &data, nullptr) != 0) _exit(24);
    const bool same = n == kSecretLength &&
                      copiesIn((const unsigned char *)data, n, masked.secret, kSecretLength) > 0;
    SecKeychainItemFreeContent(nullptr, data);
    SecKeychainLock(other);
    CFRelease(other);
    CFRelease(kc);
    saveVectorStateOnTheStack();
    std::string where;
    const int copies = copiesInMemory(masked, &where);
    if (copies != 0) fprintf(stdout, "%d copies in:\n%s", copies, where.c_str());
    fflush(stdout);
    _exit(!same ? 25 : copies < 0 ? 26 : copies > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: copies of the secret remain in memory";
#endif
}

}  // namespace

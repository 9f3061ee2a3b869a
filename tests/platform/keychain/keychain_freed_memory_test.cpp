// keychain_freed_memory_test.cpp: no copy of a keychain secret, raw or in the body's base64,
// is left in memory that goes back to the allocator while a keychain is created, changed,
// unlocked (its body decrypted and parsed), searched and locked.
//
// This program replaces malloc, calloc, realloc and free with forwarders to the C library's own
// that look into every block before it is freed. The sanitizers bring allocators of their own,
// so under them the check is skipped.
#include <gtest/gtest.h>
#include <qkcore/platform/Security.h>
#include <string.h>

#include <atomic>
#include <string>

#include "common/sanitizer_build.h"
#include "common/scoped_temp_dir.h"

namespace {

// Long enough that neither it nor its base64 turns up in a freed block by chance.
const char kSecret[] = "QQ-freed-memory-marker-0123456789-abcdefghij-KLMNOPQRST";
const size_t kMarker = 24;  // bytes of either form that count as a copy

[[maybe_unused]] std::string base64(const std::string &in) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t)in[i] << 16 | (uint8_t)in[i + 1] << 8 | (uint8_t)in[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  return out;
}

std::atomic<bool> gWatching{false};
std::atomic<int> gRawCopies{0}, gBase64Copies{0};
[[maybe_unused]] char gBase64[64];  // the first kMarker characters of the secret's base64

}  // namespace

#if !QK_TEST_SANITIZER_BUILD
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
size_t malloc_usable_size(void *);

static void lookInto(void *p) {
  if (p == nullptr || !gWatching.load()) return;
  const size_t n = malloc_usable_size(p);
  if (memmem(p, n, kSecret + 3, kMarker) != nullptr) ++gRawCopies;
  if (memmem(p, n, gBase64, kMarker) != nullptr) ++gBase64Copies;
}

void *malloc(size_t n) { return __libc_malloc(n); }
void *calloc(size_t count, size_t size) { return __libc_calloc(count, size); }
void free(void *p) {
  lookInto(p);
  __libc_free(p);
}
// Moves every block (as a growing realloc may), so that the old one is looked into as it goes.
void *realloc(void *p, size_t n) {
  if (p == nullptr || n == 0) return __libc_realloc(p, n);
  void *moved = __libc_malloc(n);
  if (moved == nullptr) return nullptr;
  const size_t old = malloc_usable_size(p);
  memcpy(moved, p, old < n ? old : n);
  free(p);
  return moved;
}
}  // extern "C"
#endif

namespace {

TEST(KeychainFreedMemory, NoCopyOfASecretIsLeftInFreedBlocks) {
#if QK_TEST_SANITIZER_BUILD
  GTEST_SKIP() << "the sanitizer's allocator cannot be replaced";
#else
  const std::string encoded = base64(kSecret);
  memcpy(gBase64, encoded.data() + 4, kMarker);  // from a whole base64 group of the secret
  qktest::ScopedTempDir tmp{"freed_memory"};
  ASSERT_FALSE(tmp.path().empty());
  const std::string path = tmp.path() + "/test.keychain";
  ASSERT_EQ(QKPlatformSecKeychainSetCreationKDF(10, 8, 1), errSecSuccess);

  SecKeychainRef kc = nullptr;
  ASSERT_EQ(SecKeychainCreate(path.c_str(), 2, "pw", FALSE, nullptr, &kc), errSecSuccess);
  gWatching = true;
  auto checkpoint = [](const char *step) {
    EXPECT_EQ(gRawCopies.load(), 0) << "raw copies of the secret freed unwiped by " << step;
    EXPECT_EQ(gBase64Copies.load(), 0) << "base64 copies of the secret freed unwiped by " << step;
    gRawCopies = 0;
    gBase64Copies = 0;
  };
  ASSERT_EQ(SecKeychainAddGenericPassword(kc, 1, "s", 1, "a", sizeof kSecret - 1, kSecret, nullptr),
            errSecSuccess);
  ASSERT_EQ(SecKeychainAddGenericPassword(kc, 1, "s", 1, "b", 1, "x", nullptr), errSecSuccess);
  checkpoint("the adds");

  // A second keychain object unlocks the file: its body is decrypted and parsed.
  SecKeychainRef other = nullptr;
  ASSERT_EQ(SecKeychainOpen(path.c_str(), &other), errSecSuccess);
  ASSERT_EQ(SecKeychainUnlock(other, 2, "pw", TRUE), errSecSuccess);
  UInt32 n = 0;
  void *data = nullptr;
  ASSERT_EQ(SecKeychainFindGenericPassword(other, 1, "s", 1, "a", &n, &data, nullptr),
            errSecSuccess);
  EXPECT_TRUE(n == sizeof kSecret - 1 && memcmp(data, kSecret, n) == 0);  // makes no copy
  SecKeychainItemFreeContent(nullptr, data);
  checkpoint("the unlock and the find");

  // The other object's change makes the first read the file again.
  ASSERT_EQ(SecKeychainAddGenericPassword(other, 1, "s", 1, "c", 1, "y", nullptr), errSecSuccess);
  ASSERT_EQ(SecKeychainFindGenericPassword(kc, 1, "s", 1, "c", &n, &data, nullptr), errSecSuccess);
  SecKeychainItemFreeContent(nullptr, data);
  SecKeychainLock(kc);
  CFRelease(kc);
  CFRelease(other);
  checkpoint("the reload, the lock and the release");
  gWatching = false;
#endif
}

}  // namespace

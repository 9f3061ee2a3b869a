// SecKeychainStore.cpp: the keychain file: its clear header, the scrypt key, the AES-256-GCM
// body holding the items as an XML property list, atomic rewrites under an advisory lock file,
// and the in-memory items of one Store.
//
// Divisions: crypto (a private OpenSSL library context), header, body (items <-> property
// list), files (read, lock, atomic write), access entries, Store.
#include "platform/keychain/SecKeychainStore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/CFNumber.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/base/qk_crypto_context.h"
#include "platform/base/qk_mutex.h"
#include "platform/plist/CFPropertyListInternal.h"

namespace qksec {

namespace {

// ==== Crypto: the library's own context, never the application's ====

struct Crypto {
  OSSL_LIB_CTX *libctx = nullptr;
  EVP_CIPHER *gcm = nullptr;
  EVP_KDF *scrypt = nullptr;
};

QKMutex gCryptoMutex;
std::atomic<bool> gCryptoReady{false};
Crypto gCrypto;  // written once under gCryptoMutex, then read after gCryptoReady without it

using ErrorMark = qkbase::OpenSSLErrorMark;

// The crypto record, made on first use; a failed start is tried again next time.
const Crypto *crypto() {
  if (gCryptoReady.load(std::memory_order_acquire)) return &gCrypto;
  QKMutexLock lock(gCryptoMutex);
  if (gCryptoReady.load(std::memory_order_relaxed)) return &gCrypto;
  ErrorMark mark;
  Crypto c;
  c.libctx = qkbase::cryptoContext();
  if (c.libctx != nullptr) {
    c.gcm = EVP_CIPHER_fetch(c.libctx, "AES-256-GCM", nullptr);
    c.scrypt = EVP_KDF_fetch(c.libctx, "SCRYPT", nullptr);
  }
  if (c.gcm == nullptr || c.scrypt == nullptr) {
    EVP_KDF_free(c.scrypt);
    EVP_CIPHER_free(c.gcm);
    return nullptr;
  }
  gCrypto = c;
  gCryptoReady.store(true, std::memory_order_release);
  return &gCrypto;
}

bool randomBytes(uint8_t *out, size_t n) {
  const Crypto *c = crypto();
  ErrorMark mark;
  return c != nullptr && RAND_bytes_ex(c->libctx, out, n, 0) == 1;
}

// ==== Header ====

constexpr char kMagic[8] = {'Q', 'K', 'K', 'C', 'H', 'A', 'I', 'N'};
constexpr uint16_t kFormatVersion = 1;
constexpr uint8_t kKdfScrypt = 1;
constexpr size_t kHeaderSize = 32;  // magic to salt: the associated data
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kSaltOffset = 16;
constexpr size_t kMinFileSize = kHeaderSize + kNonceSize + kTagSize;
constexpr uint64_t kMaxFileSize = 256u * 1024 * 1024;
constexpr uint64_t kMaxKdfMemory = 256u * 1024 * 1024;
// The work a header may ask for, N * r * p: 16 times the default (2^15 * 8 * 1), about a second
// or two. Memory alone does not bound it: p repeats the whole derivation.
constexpr uint64_t kMaxKdfWork = 1ull << 22;

QKMutex gKdfMutex;
KdfParams gCreationKdf QK_GUARDED_BY(gKdfMutex) = {15, 8, 1};

bool kdfAcceptable(uint32_t log2N, uint32_t r, uint32_t p) {
  return log2N >= 10 && log2N <= 20 && r >= 1 && r <= 32 && p >= 1 && p <= 16 &&
         128ull * r * (1ull << log2N) <= kMaxKdfMemory && (1ull << log2N) * r * p <= kMaxKdfWork;
}

uint16_t get16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

// errSecSuccess when the header is one this layer reads.
OSStatus checkHeader(const uint8_t *h) {
  if (memcmp(h, kMagic, sizeof kMagic) != 0) return errSecInvalidKeychain;
  if (get16(h + 8) != kFormatVersion || h[10] != kKdfScrypt) return errSecInvalidKeychain;
  if (!kdfAcceptable(h[11], get16(h + 12), get16(h + 14))) return errSecInvalidKeychain;
  return errSecSuccess;
}

OSStatus deriveKey(const uint8_t *header, const void *password, uint32_t length, Bytes *key) {
  const Crypto *c = crypto();
  if (c == nullptr) return errSecAllocate;
  ErrorMark mark;
  uint64_t n = 1ull << header[11];
  uint32_t r = get16(header + 12), p = get16(header + 14);
  uint64_t maxmem = 128ull * r * n * (p + 1) + (1u << 20);
  static const uint8_t kNone[1] = {0};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<void *>(length ? password : kNone), length),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<uint8_t *>(header + kSaltOffset), 16),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end()};
  EVP_KDF_CTX *kctx = EVP_KDF_CTX_new(c->scrypt);
  if (kctx == nullptr) return errSecAllocate;
  Bytes out(32);
  const int ok = EVP_KDF_derive(kctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) return errSecAllocate;
  *key = std::move(out);
  return errSecSuccess;
}

// Decrypts the body of file under key in place: *file then holds the plaintext alone (no second
// buffer of the body's size is made). errSecAuthFailed when anything does not authenticate;
// *file then holds bytes of no use.
OSStatus unseal(Bytes *file, const Bytes &key) {
  const Crypto *c = crypto();
  if (c == nullptr) return errSecAllocate;
  ErrorMark mark;
  const size_t n = file->size() - kMinFileSize;
  uint8_t *const data = file->data(), *const body = data + kHeaderSize + kNonceSize;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return errSecAllocate;
  int len = 0, last = 0;
  bool ok = EVP_DecryptInit_ex2(ctx, c->gcm, key.data(), data + kHeaderSize, nullptr) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, data, (int)kHeaderSize) == 1 &&
            EVP_DecryptUpdate(ctx, body, &len, body, (int)n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, (int)kTagSize, body + n) == 1;
  const bool authentic = ok && EVP_DecryptFinal_ex(ctx, body + len, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!authentic) return errSecAuthFailed;
  memmove(data, body, n);
  file->resize(n);
  return errSecSuccess;
}

// ==== Body: the items as a property list ====
//
// <dict> items: <array> of <dict> with class "genp", svce / acct / labl / secret as <data>, and
// access: <array> of entries <dict> tags (<array> of <integer>), applications (<array> of
// <data> paths; absent: any application), description (<data>, UTF-8), prompt (<integer>,
// version << 16 | flags).

struct CFHolder {
  CFTypeRef ref;
  explicit CFHolder(CFTypeRef r) : ref(r) {}
  ~CFHolder() {
    if (ref) CFRelease(ref);
  }
  CFHolder(const CFHolder &) = delete;
  CFHolder &operator=(const CFHolder &) = delete;
};

CFDataRef dataOf(const std::string &s) {
  return CFDataCreate(nullptr, (const UInt8 *)s.data(), (CFIndex)s.size());
}

CFNumberRef numberOf(int64_t v) { return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v); }

void setOwned(CFMutableDictionaryRef d, CFStringRef key, CFTypeRef value) {
  CFDictionarySetValue(d, key, value);
  CFRelease(value);
}

CFMutableDictionaryRef newDict() {
  return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
}

CFMutableArrayRef newArray() { return CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks); }

CFDictionaryRef entryToPlist(const AclEntry &e) {
  CFMutableDictionaryRef d = newDict();
  CFMutableArrayRef tags = newArray();
  for (int32_t t : e.tags) {
    CFNumberRef n = numberOf(t);
    CFArrayAppendValue(tags, n);
    CFRelease(n);
  }
  setOwned(d, CFSTR("tags"), tags);
  if (!e.anyApplication) {
    CFMutableArrayRef apps = newArray();
    for (const std::string &a : e.applications) {
      CFDataRef p = dataOf(a);
      CFArrayAppendValue(apps, p);
      CFRelease(p);
    }
    setOwned(d, CFSTR("applications"), apps);
  }
  setOwned(d, CFSTR("description"), dataOf(e.description));
  setOwned(d, CFSTR("prompt"), numberOf(((int64_t)e.promptVersion << 16) | e.promptFlags));
  return d;
}

// One item's tree. Its secret is referenced, not copied (the data object points at the item).
CFDictionaryRef itemToPlist(const Item &it) {
  CFMutableDictionaryRef d = newDict();
  setOwned(d, CFSTR("class"), CFSTR("genp"));
  setOwned(d, CFSTR("svce"), dataOf(it.service));
  setOwned(d, CFSTR("acct"), dataOf(it.account));
  setOwned(d, CFSTR("labl"), dataOf(it.label));
  setOwned(
      d, CFSTR("secret"),
      CFDataCreateWithBytesNoCopy(nullptr, it.secret.empty() ? (const UInt8 *)"" : it.secret.data(),
                                  (CFIndex)it.secret.size(), kCFAllocatorNull));
  CFMutableArrayRef access = newArray();
  for (const AclEntry &e : it.access.entries) {
    CFDictionaryRef ed = entryToPlist(e);
    CFArrayAppendValue(access, ed);
    CFRelease(ed);
  }
  setOwned(d, CFSTR("access"), access);
  return d;
}

// A body of the items it is given (the whole body, or a body of one item).
CFDictionaryRef bodyToPlist(const Item *const *items, size_t count) {
  CFMutableArrayRef list = newArray();
  for (size_t i = 0; i < count; ++i) {
    CFDictionaryRef d = itemToPlist(*items[i]);
    CFArrayAppendValue(list, d);
    CFRelease(d);
  }
  CFMutableDictionaryRef root = newDict();
  setOwned(root, CFSTR("items"), list);
  return root;
}

bool getData(CFDictionaryRef d, CFStringRef key, std::string *out) {
  CFTypeRef v = CFDictionaryGetValue(d, key);
  if (v == nullptr || CFGetTypeID(v) != CFDataGetTypeID()) return false;
  out->assign((const char *)CFDataGetBytePtr((CFDataRef)v), (size_t)CFDataGetLength((CFDataRef)v));
  return true;
}

bool getInt(CFTypeRef v, int64_t *out) {
  return v != nullptr && CFGetTypeID(v) == CFNumberGetTypeID() &&
         CFNumberGetValue((CFNumberRef)v, kCFNumberSInt64Type, out);
}

bool entryFromPlist(CFTypeRef v, AclEntry *e) {
  if (v == nullptr || CFGetTypeID(v) != CFDictionaryGetTypeID()) return false;
  CFDictionaryRef d = (CFDictionaryRef)v;
  CFTypeRef tags = CFDictionaryGetValue(d, CFSTR("tags"));
  if (tags == nullptr || CFGetTypeID(tags) != CFArrayGetTypeID()) return false;
  for (CFIndex i = 0; i < CFArrayGetCount((CFArrayRef)tags); ++i) {
    int64_t t;
    if (!getInt(CFArrayGetValueAtIndex((CFArrayRef)tags, i), &t) || t < INT32_MIN || t > INT32_MAX)
      return false;
    e->tags.push_back((int32_t)t);
  }
  CFTypeRef apps = CFDictionaryGetValue(d, CFSTR("applications"));
  e->anyApplication = apps == nullptr;
  if (apps != nullptr) {
    if (CFGetTypeID(apps) != CFArrayGetTypeID()) return false;
    for (CFIndex i = 0; i < CFArrayGetCount((CFArrayRef)apps); ++i) {
      CFTypeRef a = CFArrayGetValueAtIndex((CFArrayRef)apps, i);
      if (CFGetTypeID(a) != CFDataGetTypeID()) return false;
      e->applications.emplace_back((const char *)CFDataGetBytePtr((CFDataRef)a),
                                   (size_t)CFDataGetLength((CFDataRef)a));
    }
  }
  int64_t prompt;
  if (!getData(d, CFSTR("description"), &e->description) ||
      !getInt(CFDictionaryGetValue(d, CFSTR("prompt")), &prompt) || prompt < 0 ||
      prompt > 0xFFFFFFFFll)
    return false;
  e->promptVersion = (uint16_t)(prompt >> 16);
  e->promptFlags = (uint16_t)prompt;
  return true;
}

// Wipes the bytes of a data object the reader made (it is ours alone, never shared).
void wipeData(CFTypeRef v) {
  if (v != nullptr && CFGetTypeID(v) == CFDataGetTypeID() && CFDataGetLength((CFDataRef)v) > 0)
    OPENSSL_cleanse(const_cast<UInt8 *>(CFDataGetBytePtr((CFDataRef)v)),
                    (size_t)CFDataGetLength((CFDataRef)v));
}

// The items of a body, and (order, when not null) their keys in the order of the body's list;
// errSecInvalidKeychain when it is not a body of this format. Every secret the reader made is
// wiped before the tree goes.
OSStatus itemsFromPlist(CFPropertyListRef root, std::map<ItemKey, Item> *out,
                        std::vector<ItemKey> *order) {
  if (root == nullptr || CFGetTypeID(root) != CFDictionaryGetTypeID()) return errSecInvalidKeychain;
  CFTypeRef list = CFDictionaryGetValue((CFDictionaryRef)root, CFSTR("items"));
  if (list == nullptr || CFGetTypeID(list) != CFArrayGetTypeID()) return errSecInvalidKeychain;
  OSStatus st = errSecSuccess;
  std::map<ItemKey, Item> items;
  std::vector<ItemKey> keys;
  const CFIndex count = CFArrayGetCount((CFArrayRef)list);
  for (CFIndex i = 0; i < count; ++i) {
    CFTypeRef v = CFArrayGetValueAtIndex((CFArrayRef)list, i);
    if (CFGetTypeID(v) != CFDictionaryGetTypeID()) {
      st = errSecInvalidKeychain;
      continue;
    }
    CFDictionaryRef d = (CFDictionaryRef)v;
    CFTypeRef secret = CFDictionaryGetValue(d, CFSTR("secret"));
    if (st != errSecSuccess) {
      wipeData(secret);
      continue;
    }
    Item it;
    CFTypeRef cls = CFDictionaryGetValue(d, CFSTR("class"));
    CFTypeRef access = CFDictionaryGetValue(d, CFSTR("access"));
    bool ok = cls != nullptr && CFEqual(cls, CFSTR("genp")) &&
              getData(d, CFSTR("svce"), &it.service) && getData(d, CFSTR("acct"), &it.account) &&
              getData(d, CFSTR("labl"), &it.label) && secret != nullptr &&
              CFGetTypeID(secret) == CFDataGetTypeID() && access != nullptr &&
              CFGetTypeID(access) == CFArrayGetTypeID();
    if (ok) {
      const UInt8 *b = CFDataGetBytePtr((CFDataRef)secret);
      it.secret.assign(b, b + CFDataGetLength((CFDataRef)secret));
      for (CFIndex k = 0; ok && k < CFArrayGetCount((CFArrayRef)access); ++k) {
        AclEntry e;
        ok = entryFromPlist(CFArrayGetValueAtIndex((CFArrayRef)access, k), &e);
        it.access.entries.push_back(std::move(e));
      }
    }
    wipeData(secret);
    if (!ok) {
      st = errSecInvalidKeychain;
      continue;
    }
    ItemKey key(it.service, it.account);
    if (order != nullptr) keys.push_back(key);
    if (!items.emplace(std::move(key), std::move(it)).second) st = errSecInvalidKeychain;
  }
  if (st != errSecSuccess) return st;
  *out = std::move(items);
  if (order != nullptr) *order = std::move(keys);
  return st;
}

class BytesSource : public qk_plist::ChunkSource {
 public:
  explicit BytesSource(const Bytes &b) : b_(b) {}
  Status next(const char *&bytes, size_t &length) override {
    bytes = (const char *)b_.data();
    length = b_.size();
    return kEnd;
  }

 private:
  const Bytes &b_;
};

OSStatus decodeBody(const Bytes &plain, std::map<ItemKey, Item> *items,
                    std::vector<ItemKey> *order) {
  BytesSource source(plain);
  std::string error;
  CFPropertyListRef root = qk_plist::parse(source, kCFPropertyListImmutable, error);
  // An authenticated body the reader's bounds refuse was written by a writer without them: its
  // items are too many for this version, which is not damage.
  if (root == nullptr)
    return plain.size() > qk_plist::limits().maxInputLength ||
                   error.find(qk_plist::overBudgetMessage()) != std::string::npos
               ? errSecKeychainTooLarge
               : errSecInvalidKeychain;
  OSStatus st = itemsFromPlist(root, items, order);
  CFRelease(root);
  return st;
}

// Room the writer needs for an item's text, reserved up front so that the buffer never grows
// and leaves no copy of a secret behind.
size_t itemEstimate(const Item &it) {
  size_t n =
      1024 + 2 * (it.service.size() + it.account.size() + it.label.size() + it.secret.size());
  for (const AclEntry &e : it.access.entries) {
    n += 256 + 2 * e.description.size();
    for (const std::string &a : e.applications) n += 64 + 2 * a.size();
  }
  return n;
}

// The writer's document of items into *xml (reserved here); false when the writer refuses.
bool writeBody(const Item *const *items, size_t count, std::string *xml) {
  size_t estimate = 4096;
  for (size_t i = 0; i < count; ++i) estimate += itemEstimate(*items[i]);
  CFHolder root(bodyToPlist(items, count));
  std::string error;
  xml->clear();
  xml->reserve(estimate);
  return qk_plist::writeXML(root.ref, *xml, error);
}

// Moves text into a wiping string and wipes the original.
void moveToSecret(std::string *text, size_t from, size_t length, SecretString *out) {
  out->assign(text->data() + from, length);
  if (!text->empty()) OPENSSL_cleanse(&(*text)[0], text->size());
  text->clear();
}

// The whole body through the writer, in one tree.
OSStatus encodeWhole(const std::map<ItemKey, Item> &items, SecretString *xml) {
  std::vector<const Item *> list;
  list.reserve(items.size());
  for (const auto &kv : items) list.push_back(&kv.second);
  std::string text;
  const bool ok = writeBody(list.data(), list.size(), &text);
  moveToSecret(&text, 0, ok ? text.size() : 0, xml);
  return ok ? errSecSuccess : errSecKeychainTooLarge;
}

// What the reader charges for the tree of an item and of a body (the units of its memory
// bound), so that a body put together from kept item texts is held to the bounds the writer
// applies to a whole tree: every body written can be read again.
size_t keyCharge(const char *key) { return qk_plist::chargeString(strlen(key)); }

size_t entryCharge(const AclEntry &e) {
  using namespace qk_plist;
  size_t c = chargeDictionary(e.anyApplication ? 3 : 4) + keyCharge("tags") +
             chargeArray(e.tags.size()) + e.tags.size() * chargeScalar() +
             keyCharge("description") + chargeData(e.description.size()) + keyCharge("prompt") +
             chargeScalar();
  if (!e.anyApplication) {
    c += keyCharge("applications") + chargeArray(e.applications.size());
    for (const std::string &a : e.applications) c += chargeData(a.size());
  }
  return c;
}

size_t itemCharge(const Item &it) {
  using namespace qk_plist;
  size_t c = chargeDictionary(6) + keyCharge("class") + chargeString(4) + keyCharge("svce") +
             chargeData(it.service.size()) + keyCharge("acct") + chargeData(it.account.size()) +
             keyCharge("labl") + chargeData(it.label.size()) + keyCharge("secret") +
             chargeData(it.secret.size()) + keyCharge("access") +
             chargeArray(it.access.entries.size());
  for (const AclEntry &e : it.access.entries) c += entryCharge(e);
  return c;
}

size_t bodyCharge(size_t count) {
  return qk_plist::chargeDictionary(1) + keyCharge("items") + qk_plist::chargeArray(count);
}

// The text of a body around its items: the writer lays out an item's lines the same way
// wherever the item stands in the list, so a body is head, then each item's lines, then tail.
// Found once from the writer's own documents of two sample items, and checked: head, the lines
// of both and tail must be the writer's document of the two. ok false: the writer lays bodies
// out some other way, and every body is written as one tree.
struct BodyFrame {
  bool ok = false;
  std::string head, tail;
};

// The lines of the one item of doc, a document of one item, into *lines; false when doc is
// not head, lines, tail.
bool linesOf(std::string *doc, const BodyFrame &frame, SecretString *lines) {
  const size_t h = frame.head.size(), t = frame.tail.size();
  if (doc->size() <= h + t || doc->compare(0, h, frame.head) != 0 ||
      doc->compare(doc->size() - t, t, frame.tail) != 0) {
    moveToSecret(doc, 0, 0, lines);
    return false;
  }
  moveToSecret(doc, h, doc->size() - h - t, lines);
  return true;
}

BodyFrame findBodyFrame() {
  BodyFrame frame;
  Item a, b;
  a.service = "s";
  a.account = "a";
  a.label = "l";
  a.secret = {'x'};
  a.access = Access::forProgram("d", "/p");
  b.service = "service";
  b.account = "account";
  b.access = Access::forProgram("", "");
  b.access.entries[0].anyApplication = true;
  const Item *one[] = {&a}, *other[] = {&b}, *both[] = {&a, &b};
  std::string docA, docB, docBoth;
  if (!writeBody(one, 1, &docA) || !writeBody(other, 1, &docB) || !writeBody(both, 2, &docBoth))
    return frame;
  size_t head = docA.find("<key>items</key>");
  if (head != std::string::npos) head = docA.find("<array>", head);
  if (head != std::string::npos) head = docA.find('\n', head);
  size_t tail = docA.rfind("</array>");
  if (tail != std::string::npos) tail = docA.rfind('\n', tail);
  if (head == std::string::npos || tail == std::string::npos || tail <= head) return frame;
  frame.head = docA.substr(0, head + 1);
  frame.tail = docA.substr(tail + 1);
  SecretString linesA, linesB;
  if (!linesOf(&docA, frame, &linesA) || !linesOf(&docB, frame, &linesB)) return frame;
  frame.ok = docBoth == frame.head + std::string(linesA.data(), linesA.size()) +
                            std::string(linesB.data(), linesB.size()) + frame.tail;
  return frame;
}

const BodyFrame &bodyFrame() {
  static const BodyFrame frame = findBodyFrame();
  return frame;
}

// Finding each item's text in a body the reader has accepted (so well-formed XML: outside
// markup a '<' always opens markup, and no attribute value holds one).

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool startsWith(const char *t, size_t at, size_t end, const char *prefix) {
  const size_t n = strlen(prefix);
  return end - at >= n && memcmp(t + at, prefix, n) == 0;
}

// The index just past the first marker at or after at, before end; npos when there is none.
size_t pastMarker(const char *t, size_t at, size_t end, const char *marker) {
  const size_t n = strlen(marker);
  for (size_t i = at; i + n <= end; ++i) {
    const void *hit = memchr(t + i, marker[0], end - i - n + 1);
    if (hit == nullptr) return std::string::npos;
    i = (size_t)((const char *)hit - t);
    if (memcmp(t + i, marker, n) == 0) return i + n;
  }
  return std::string::npos;
}

// Past a comment or processing instruction at t[at]; at itself when there is none there; npos
// when one does not end before end.
size_t pastMiscMarkup(const char *t, size_t at, size_t end) {
  if (startsWith(t, at, end, "<!--")) return pastMarker(t, at + 4, end, "-->");
  if (startsWith(t, at, end, "<?")) return pastMarker(t, at + 2, end, "?>");
  return at;
}

// The index just past the element whose start tag opens at t[at], before end; npos when it
// does not end there, or holds markup a body of items has no place for.
size_t elementEnd(const char *t, size_t at, size_t end) {
  size_t depth = 0, i = at;
  while (i < end) {
    if (t[i] != '<') {  // character data
      const void *lt = memchr(t + i, '<', end - i);
      if (lt == nullptr) return std::string::npos;
      i = (size_t)((const char *)lt - t);
      continue;
    }
    const size_t past = pastMiscMarkup(t, i, end);
    if (past != i) {
      if (past == std::string::npos) return past;
      i = past;
      continue;
    }
    if (startsWith(t, i, end, "<![CDATA[")) {
      i = pastMarker(t, i + 9, end, "]]>");
      if (i == std::string::npos) return i;
      continue;
    }
    if (i + 1 >= end || t[i + 1] == '!') return std::string::npos;  // a declaration
    const bool closing = t[i + 1] == '/';
    size_t j = i + 1;
    for (char quote = 0; j < end; ++j) {
      const char c = t[j];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (j >= end) return std::string::npos;
    const bool empty = !closing && t[j - 1] == '/';
    i = j + 1;
    if (closing) {
      if (depth == 0) return std::string::npos;
      if (--depth == 0) return i;
    } else if (!empty) {
      ++depth;
    } else if (depth == 0) {
      return i;
    }
  }
  return std::string::npos;
}

// The text of each item of a body the reader accepted, in the body's order, as pieces of
// plain: the body must be the frame's head, then count elements (each with the blanks,
// comments and instructions before it and the line end after it), then the frame's tail.
// False when it is laid out any other way. Each piece is a whole element of the list under
// the same document head, so a body put together from them reads as the items they came from.
bool itemTexts(const Bytes &plain, size_t count, std::vector<Piece> *texts) {
  const BodyFrame &frame = bodyFrame();
  const char *t = (const char *)plain.data();
  const size_t h = frame.head.size(), tl = frame.tail.size();
  if (!frame.ok || plain.size() < h + tl || memcmp(t, frame.head.data(), h) != 0 ||
      memcmp(t + plain.size() - tl, frame.tail.data(), tl) != 0)
    return false;
  const size_t end = plain.size() - tl;
  size_t pos = h;
  texts->clear();
  texts->reserve(count);
  for (size_t k = 0; k < count; ++k) {
    const size_t start = pos;
    for (;;) {
      while (pos < end && isXmlSpace(t[pos])) ++pos;
      const size_t past = pastMiscMarkup(t, pos, end);
      if (past == pos) break;
      if (past == std::string::npos) return false;
      pos = past;
    }
    if (pos + 1 >= end || t[pos] != '<' || t[pos + 1] == '/' || t[pos + 1] == '!') return false;
    pos = elementEnd(t, pos, end);
    if (pos == std::string::npos) return false;
    if (pos < end && t[pos] == '\n') ++pos;
    texts->emplace_back(t + start, pos - start);
  }
  return pos == end;
}

// ==== Files ====

OSStatus ioStatus(int err) {
  switch (err) {
    case ENOENT:
      return errSecNoSuchKeychain;
    case ENOMEM:
      return errSecAllocate;
    default:
      return errSecIO;
  }
}

std::string folderOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool writeAll(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

bool readAll(int fd, uint8_t *p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t r = pread(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
    at += r;
  }
  return true;
}

// Makes the missing folders of path's folder with mode 0700.
OSStatus makeFolders(const std::string &folder) {
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i != folder.size() && folder[i] != '/') continue;
    std::string prefix = folder.substr(0, i);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return ioStatus(errno);
  }
  return errSecSuccess;
}

// Who may own a keychain file, its folder or its lock file: this user, root, or, for root
// (who may work on any user's keychain), the owner of the keychain file itself. fileOwner is
// that owner, or this user when there is no file yet.
bool acceptableOwner(uid_t owner, uid_t fileOwner) {
  const uid_t me = geteuid();
  return owner == me || owner == 0 || (me == 0 && owner == fileOwner);
}

// Whether nobody but the owners above can change what is in the folder st describes: owned as
// above, and others have no write permission (with or without the sticky bit: they could still
// put a file or a lock file at a name the keychain has not made yet). The group may write: who
// is in it is a deployment's choice.
bool folderAcceptable(const struct stat &st, uid_t fileOwner) {
  return acceptableOwner(st.st_uid, fileOwner) && (st.st_mode & S_IWOTH) == 0;
}

// errSecSuccess when folder is a folder that passes folderAcceptable.
OSStatus checkFolder(const std::string &folder, uid_t fileOwner) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return ioStatus(errno);
  if (!S_ISDIR(st.st_mode)) return errSecIO;
  if (!folderAcceptable(st, fileOwner)) return errSecWrPerm;
  return errSecSuccess;
}

// errSecSuccess when the keychain file described by st may be read: a regular file (else
// errSecInvalidKeychain: a FIFO or device put at its name; errSecWrPerm for a link put in
// place of the file), owned as above, not writable by others, in a folder that passes
// checkFolder.
OSStatus checkFile(const std::string &path, const struct stat &st) {
  if (S_ISLNK(st.st_mode)) return errSecWrPerm;
  if (!S_ISREG(st.st_mode)) return errSecInvalidKeychain;
  if (!acceptableOwner(st.st_uid, st.st_uid) || (st.st_mode & S_IWOTH) != 0) return errSecWrPerm;
  return checkFolder(folderOf(path), st.st_uid);
}

std::atomic<int> gLockWaitMs{10000};

// An exclusive advisory lock on "<path>.lock" for the life of the object. The lock file is
// opened without following a link and without waiting (a FIFO there opens at once) and must be
// a regular file owned as acceptableOwner says; one that root makes beside another user's
// keychain is given to that user, as the keychain is. The lock is tried until the wait bound
// passes: a lock file someone holds for ever gives errSecLockBusy instead of a hang.
class FileLock {
 public:
  FileLock(const std::string &path, const struct stat *keychain) {
    const std::string name = path + ".lock";
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    bool made = true;
    fd_ = ::open(name.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd_ < 0 && errno == EEXIST) {
      made = false;
      fd_ = ::open(name.c_str(), flags);
    }
    if (fd_ < 0) {
      status_ = errno == ELOOP ? errSecWrPerm : ioStatus(errno);
      return;
    }
    const uid_t fileOwner = keychain != nullptr ? keychain->st_uid : geteuid();
    struct stat st;
    if (fstat(fd_, &st) != 0) {
      status_ = ioStatus(errno);
    } else if (!S_ISREG(st.st_mode) || !acceptableOwner(st.st_uid, fileOwner)) {
      status_ = errSecWrPerm;
    } else if (made && keychain != nullptr && geteuid() == 0 &&
               (keychain->st_uid != 0 || keychain->st_gid != st.st_gid) &&
               fchown(fd_, keychain->st_uid, keychain->st_gid) != 0) {
      status_ = errSecWrPerm;
    }
    if (status_ == errSecSuccess) status_ = take();
    if (status_ != errSecSuccess) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;
  OSStatus status() const { return status_; }

 private:
  OSStatus take() {
    const int bound = gLockWaitMs.load();
    for (int waited = 0;; waited += 5) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return errSecSuccess;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return ioStatus(errno);
      if (waited >= bound) return errSecLockBusy;
      usleep(5000);
    }
  }
  int fd_ = -1;
  OSStatus status_ = errSecSuccess;
};

// Opens path for reading without waiting and without following a link: a FIFO or a device put
// at a keychain's name opens at once (and is then refused as not a regular file) instead of
// blocking until someone writes, and a link put in place of the file after the keychain's path
// was resolved is refused (ELOOP) instead of being read while writes would replace it.
int openForReading(const std::string &path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
}

// ioStatus for an open of a keychain file: a link where the file was is refused.
OSStatus openStatus(int err) { return err == ELOOP ? errSecWrPerm : ioStatus(err); }

OSStatus readFile(const std::string &path, Bytes *out, struct stat *info = nullptr) {
  int fd = openForReading(path);
  if (fd < 0) return openStatus(errno);
  struct stat st;
  OSStatus result = fstat(fd, &st) == 0 ? checkFile(path, st) : ioStatus(errno);
  if (result == errSecSuccess &&
      ((uint64_t)st.st_size < kMinFileSize || (uint64_t)st.st_size > kMaxFileSize))
    result = errSecInvalidKeychain;
  if (result == errSecSuccess) {
    Bytes b((size_t)st.st_size);
    if (!readAll(fd, b.data(), b.size(), 0))
      result = errSecIO;
    else
      *out = std::move(b);
    if (info != nullptr) *info = st;
  }
  ::close(fd);
  return result;
}

// The start of the names of the temporary files of the keychain file called base. A long base
// is cut, so that the name with its pid and random part stays within NAME_MAX and every name
// a keychain (and its lock file) may have can be written.
constexpr size_t kTemporaryBaseMax = 200;
std::string temporaryPrefix(const std::string &base) {
  return "." + base.substr(0, kTemporaryBaseMax) + ".tmp-";
}

// Removes the temporary files of writers that were killed before their rename: names of the
// form ".<base>.tmp-<pid>-<random>" whose process is gone. Run under the file lock, so no
// writer of this keychain is between its create and its rename meanwhile; a live pid's file
// (a writer that does not use the lock, or a reused pid) stays all the same.
void removeStaleTemporaries(int folder, const std::string &base) {
  const std::string prefix = temporaryPrefix(base);
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    return;
  }
  std::vector<std::string> stale;
  while (struct dirent *e = readdir(dir)) {
    const char *name = e->d_name;
    if (strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    const char *digits = name + prefix.size();
    char *end = nullptr;
    errno = 0;
    const long pid = strtol(digits, &end, 10);
    if (errno != 0 || end == digits || *digits == '-' || *digits == '+' || *end != '-' ||
        end[1] == '\0' || pid <= 0 || (pid_t)pid != pid)
      continue;
    if ((pid_t)pid == getpid()) continue;
    if (kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to ask
    stale.push_back(name);
  }
  closedir(dir);
  for (const std::string &name : stale) unlinkat(folder, name.c_str(), 0);
}

// Writes header | nonce | ciphertext | tag of the body made of pieces (in order) to fd, under
// key with a fresh nonce. The pieces pass through stage (kept by the caller, wiped here), a
// piece of the body at a time, so the body is never put together in memory. The nonce and tag
// written go to *nonce and *tag. errSecIO when a write fails, errSecAllocate when the cipher
// does; fd then holds part of a file.
constexpr size_t kStageSize = 256 * 1024;

OSStatus sealTo(int fd, const uint8_t *header, const Bytes &key, const std::vector<Piece> &pieces,
                Bytes *stage, uint8_t *nonce, uint8_t *tag) {
  const Crypto *c = crypto();
  if (c == nullptr) return errSecAllocate;
  ErrorMark mark;
  if (!randomBytes(nonce, kNonceSize)) return errSecAllocate;
  if (!writeAll(fd, header, kHeaderSize) || !writeAll(fd, nonce, kNonceSize)) return errSecIO;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return errSecAllocate;
  stage->resize(kStageSize);
  uint8_t *buf = stage->data();
  int len = 0;
  OSStatus st = EVP_EncryptInit_ex2(ctx, c->gcm, key.data(), nonce, nullptr) == 1 &&
                        EVP_EncryptUpdate(ctx, nullptr, &len, header, (int)kHeaderSize) == 1
                    ? errSecSuccess
                    : errSecAllocate;
  size_t used = 0;
  // Encrypts the staged bytes in place and writes them.
  auto flush = [&]() {
    if (st != errSecSuccess || used == 0) return;
    if (EVP_EncryptUpdate(ctx, buf, &len, buf, (int)used) != 1 || (size_t)len != used)
      st = errSecAllocate;
    else if (!writeAll(fd, buf, used))
      st = errSecIO;
    used = 0;
  };
  for (const Piece &piece : pieces) {
    const uint8_t *from = (const uint8_t *)piece.first;
    size_t left = piece.second;
    while (st == errSecSuccess && left > 0) {
      const size_t n = std::min(left, kStageSize - used);
      memcpy(buf + used, from, n);
      used += n;
      from += n;
      left -= n;
      if (used == kStageSize) flush();
    }
  }
  flush();
  if (st == errSecSuccess &&
      (EVP_EncryptFinal_ex(ctx, buf, &len) != 1 || len != 0 ||
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, (int)kTagSize, tag) != 1))
    st = errSecAllocate;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(buf, kStageSize);
  if (st == errSecSuccess && !writeAll(fd, tag, kTagSize)) st = errSecIO;
  return st;
}

// Gives the new file fd what the file base in folder has: its owner and group (a write by root, as
// with sudo, leaves another user's keychain theirs; another user cannot give a file away, so a
// keychain it does not own is refused) and its group's read bit (a deployment that lets a
// group read the keychain keeps it so); never others' bits. With no file at path: 0600, ours.
OSStatus keepOwnership(int fd, int folder, const std::string &base) {
  struct stat st;
  if (fstatat(folder, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? errSecSuccess : ioStatus(errno);
  if (!S_ISREG(st.st_mode)) return errSecWrPerm;
  const bool root = geteuid() == 0;
  if (!root && st.st_uid != geteuid()) return errSecWrPerm;
  if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
      fchown(fd, root ? st.st_uid : (uid_t)-1, st.st_gid) != 0)
    return errSecWrPerm;
  return fchmod(fd, 0600 | (st.st_mode & S_IRGRP)) == 0 ? errSecSuccess : errSecIO;
}

// The folder of a keychain for writing, reached from the root (or the working folder, for a
// path that could not be made absolute) one name at a time without following a link: the path
// was resolved when the keychain was opened, so a link on the way now was put there since, and
// a write through it would replace a file of that name wherever it leads. -1 with errno set.
int openFolderWithoutLinks(const std::string &folder) {
  const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(folder[0] == '/' ? "/" : ".", flags);
  for (size_t at = 0; fd >= 0 && at < folder.size();) {
    size_t end = folder.find('/', at);
    if (end == std::string::npos) end = folder.size();
    const std::string name = folder.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    const int next = openat(fd, name.c_str(), flags);
    const int err = errno;
    ::close(fd);
    fd = next;
    errno = err;
  }
  return fd;
}

// Writes a file beside path (fill writes its bytes to the descriptor) and puts it in its
// place: renamed over it, keeping its owner (keepOwnership), or (create) linked to it, which
// fails when a file is already there. Everything happens in the folder reached without links
// (openFolderWithoutLinks; a link on the way gives errSecWrPerm), which must be owned as
// checkFolder says.
// The folder is flushed after. REQUIRES the file lock. The temporary's name carries the
// writer's pid, so that the next write can tell a file left by a killed writer and remove it.
// A fill that fails gives its status, and the temporary goes.
OSStatus writeAtomic(const std::string &path, const std::function<OSStatus(int)> &fill,
                     bool create) {
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const int folder = openFolderWithoutLinks(folderOf(path));
  if (folder < 0) return errno == ENOTDIR || errno == ELOOP ? errSecWrPerm : ioStatus(errno);
  struct stat folderInfo, file;
  uid_t fileOwner = geteuid();
  if (fstatat(folder, base.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0) fileOwner = file.st_uid;
  if (fstat(folder, &folderInfo) != 0 || !folderAcceptable(folderInfo, fileOwner)) {
    ::close(folder);
    return errSecWrPerm;
  }
  removeStaleTemporaries(folder, base);
  const std::string start = temporaryPrefix(base) + std::to_string(getpid()) + "-";
  std::string tmp;
  int fd = -1;
  OSStatus result = errSecSuccess;
  for (int attempt = 0; attempt < 16 && fd < 0 && result == errSecSuccess; ++attempt) {
    uint8_t random[8];
    if (!randomBytes(random, sizeof random)) {
      result = errSecAllocate;
      break;
    }
    char hex[17];
    for (size_t i = 0; i < sizeof random; ++i) snprintf(hex + 2 * i, 3, "%02x", random[i]);
    tmp = start + hex;
    fd = openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) result = errno == ENOMEM ? errSecAllocate : errSecIO;
  }
  if (fd < 0) {
    ::close(folder);
    return result != errSecSuccess ? result : errSecIO;
  }
  result = fchmod(fd, 0600) == 0 ? errSecSuccess : errSecIO;
  if (result == errSecSuccess && !create) result = keepOwnership(fd, folder, base);
  if (result == errSecSuccess) result = fill(fd);
  if (result == errSecSuccess && fsync(fd) != 0) result = errSecIO;
  if (::close(fd) != 0 && result == errSecSuccess) result = errSecIO;
  if (result == errSecSuccess && create) {
    if (linkat(folder, tmp.c_str(), folder, base.c_str(), 0) != 0)
      result = errno == EEXIST ? errSecDuplicateKeychain : errSecIO;
  } else if (result == errSecSuccess && renameat(folder, tmp.c_str(), folder, base.c_str()) != 0) {
    result = errSecIO;
  }
  if (create || result != errSecSuccess) unlinkat(folder, tmp.c_str(), 0);
  if (result == errSecSuccess) {
    const int dfd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      ::close(dfd);
    }
  }
  ::close(folder);
  return result;
}

}  // namespace

static void setIdentity(const struct stat &st, uint64_t *device, uint64_t *inode, uint64_t *ctimeNs,
                        uint64_t *mtimeNs) {
  *device = (uint64_t)st.st_dev;
  *inode = (uint64_t)st.st_ino;
  *ctimeNs = (uint64_t)st.st_ctim.tv_sec * 1000000000ull + (uint64_t)st.st_ctim.tv_nsec;
  *mtimeNs = (uint64_t)st.st_mtim.tv_sec * 1000000000ull + (uint64_t)st.st_mtim.tv_nsec;
}

// ==== Access entries ====

bool AclEntry::grants(int32_t tag) const {
  return std::find(tags.begin(), tags.end(), tag) != tags.end() ||
         std::find(tags.begin(), tags.end(), (int32_t)CSSM_ACL_AUTHORIZATION_ANY) != tags.end();
}

bool AclEntry::trusts(const std::string &executable) const {
  return anyApplication ||
         (!executable.empty() &&
          std::find(applications.begin(), applications.end(), executable) != applications.end());
}

bool Access::allows(int32_t tag, const std::string &executable) const {
  for (const AclEntry &e : entries) {
    if (e.grants(tag) && e.trusts(executable)) return true;
  }
  return false;
}

Access Access::forProgram(const std::string &descriptor, const std::string &executable) {
  Access a;
  AclEntry owner;
  owner.tags = {CSSM_ACL_AUTHORIZATION_CHANGE_ACL, CSSM_ACL_AUTHORIZATION_DELETE};
  owner.description = descriptor;
  if (!executable.empty()) owner.applications.push_back(executable);
  AclEntry decrypt = owner;
  decrypt.tags = {CSSM_ACL_AUTHORIZATION_DECRYPT};
  a.entries.push_back(std::move(owner));
  a.entries.push_back(std::move(decrypt));
  return a;
}

// The path this process was started from. The kernel shows the executable's current name, with
// " (deleted)" after it once the file was removed or replaced (a package upgrade renames a new
// file over it): that text names no program, and an owner recorded as it could never match
// again, so the suffix goes when the name does not lead to the running file itself.
std::string executableOf(const std::string &link) {
  static const char kDeleted[] = " (deleted)";
  const size_t n = sizeof kDeleted - 1;
  if (link.size() <= n || link.compare(link.size() - n, n, kDeleted) != 0) return link;
  struct stat running, named;
  if (::stat("/proc/self/exe", &running) == 0 && ::stat(link.c_str(), &named) == 0 &&
      running.st_dev == named.st_dev && running.st_ino == named.st_ino)
    return link;  // a program whose name really ends so
  return link.substr(0, link.size() - n);
}

const std::string &currentExecutable() {
  static const std::string path = [] {
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    return n > 0 ? executableOf(std::string(buf, (size_t)n)) : std::string();
  }();
  return path;
}

namespace {

// Whether the environment the process started with (what the dynamic linker read, not what
// the program may have changed since) puts libraries into it. Read when the library loads:
// a process that turns dumps off (or changes its user) can no longer open its own
// /proc/self/environ; then the variables as they are now decide.
bool injectedAtStart() {
  const char *const kNames[] = {"LD_PRELOAD=", "LD_AUDIT="};
  int fd = ::open("/proc/self/environ", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    for (const char *name : {"LD_PRELOAD", "LD_AUDIT"}) {
      const char *v = getenv(name);
      if (v != nullptr && v[0] != '\0') return true;
    }
    return false;
  }
  std::string entry;
  bool found = false;
  char buf[4096];
  ssize_t n;
  while (!found && (n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (ssize_t i = 0; i < n && !found; ++i) {
      if (buf[i] != '\0') {
        if (entry.size() < 16) entry += buf[i];
        continue;
      }
      for (const char *name : kNames) {
        const size_t len = strlen(name);
        found |= entry.size() > len && entry.compare(0, len, name) == 0;
      }
      entry.clear();
    }
  }
  ::close(fd);
  return found;
}

const bool gInjectedAtStart = injectedAtStart();

}  // namespace

bool startedWithInjectedLibraries() { return gInjectedAtStart; }

KdfParams creationKdf() {
  QKMutexLock lock(gKdfMutex);
  return gCreationKdf;
}

// ==== Store ====

bool Store::Version::operator==(const Version &o) const {
  return device == o.device && inode == o.inode && ctimeNs == o.ctimeNs && mtimeNs == o.mtimeNs &&
         size == o.size && memcmp(nonce, o.nonce, sizeof nonce) == 0 &&
         memcmp(tag, o.tag, sizeof tag) == 0;
}

OSStatus Store::create(const void *password, uint32_t length) {
  struct stat existing;
  if (lstat(path_.c_str(), &existing) == 0) return errSecDuplicateKeychain;
  KdfParams kdf = creationKdf();
  uint8_t header[kHeaderSize];
  memcpy(header, kMagic, sizeof kMagic);
  put16(header + 8, kFormatVersion);
  header[10] = kKdfScrypt;
  header[11] = (uint8_t)kdf.log2N;
  put16(header + 12, (uint16_t)kdf.r);
  put16(header + 14, (uint16_t)kdf.p);
  if (!randomBytes(header + kSaltOffset, 16)) return errSecAllocate;
  Bytes key;
  OSStatus st = deriveKey(header, password, length, &key);
  if (st != errSecSuccess) return st;
  st = makeFolders(folderOf(path_));
  if (st != errSecSuccess) return st == errSecNoSuchKeychain ? errSecIO : st;
  st = checkFolder(folderOf(path_), geteuid());
  if (st != errSecSuccess) return st;
  FileLock lock(path_, nullptr);
  if (lock.status() != errSecSuccess) return lock.status();
  lockLocked();
  memcpy(header_, header, kHeaderSize);
  key_ = std::move(key);
  std::map<ItemKey, Item> none;
  Version v;
  st = write(none, nullptr, true, &v);
  if (st != errSecSuccess) {
    lockLocked();
    return st;
  }
  version_ = v;
  unlocked_ = true;
  return errSecSuccess;
}

OSStatus Store::readCurrent(std::map<ItemKey, Item> *items, Version *version,
                            std::map<ItemKey, Fragment> *fragments, bool *texts) const {
  Bytes file;
  struct stat info;
  OSStatus st = readFile(path_, &file, &info);
  if (st != errSecSuccess) return st;
  st = checkHeader(file.data());
  if (st != errSecSuccess) return st;
  if (memcmp(file.data(), header_, kHeaderSize) != 0) return errSecAuthFailed;
  setIdentity(info, &version->device, &version->inode, &version->ctimeNs, &version->mtimeNs);
  version->size = file.size();
  memcpy(version->nonce, file.data() + kHeaderSize, kNonceSize);
  memcpy(version->tag, file.data() + file.size() - kTagSize, kTagSize);
  Bytes &plain = file;
  st = unseal(&plain, key_);
  if (st != errSecSuccess) return st;
  std::vector<ItemKey> order;
  st = decodeBody(plain, items, &order);
  if (st != errSecSuccess) return st;
  // Each item's text as the body holds it, so that the next write needs no new text for the
  // items it does not change.
  std::vector<Piece> pieces;
  *texts = itemTexts(plain, order.size(), &pieces);
  fragments->clear();
  for (size_t k = 0; *texts && k < order.size(); ++k) {
    const Item &item = items->at(order[k]);
    Fragment &fragment = (*fragments)[order[k]];
    fragment.xml.assign(pieces[k].first, pieces[k].second);
    fragment.charge = itemCharge(item);
  }
  return errSecSuccess;
}

// After a large body was read: the reader's tree, the body and the file are gone, and the pages
// they took go back to the system instead of staying resident with the process.
static void returnFreedMemory(uint64_t bodySize) {
  if (bodySize >= (1u << 20)) malloc_trim(0);
}

OSStatus Store::unlock(const void *password, uint32_t length) {
  lockLocked();
  Bytes file;
  OSStatus st = readFile(path_, &file);
  if (st != errSecSuccess) return st;
  st = checkHeader(file.data());
  if (st != errSecSuccess) return st;
  memcpy(header_, file.data(), kHeaderSize);
  st = deriveKey(header_, password, length, &key_);
  if (st == errSecSuccess) st = readCurrent(&items_, &version_, &fragments_, &fragmentsMatch_);
  returnFreedMemory(file.size());
  if (st != errSecSuccess) {
    lockLocked();
    return st;
  }
  unlocked_ = true;
  return errSecSuccess;
}

void Store::lockLocked() {
  unlocked_ = false;
  key_.clear();
  key_.shrink_to_fit();
  items_.clear();
  fragments_.clear();
  fragmentsMatch_ = false;
  body_.clear();
  body_.shrink_to_fit();
  pieces_.clear();
  pieces_.shrink_to_fit();
  stage_.clear();
  stage_.shrink_to_fit();
  OPENSSL_cleanse(header_, sizeof header_);
  version_ = Version();
}

OSStatus Store::status(SecKeychainStatus *status) const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return ioStatus(errno);
  SecKeychainStatus s = unlocked_ ? kSecUnlockStateStatus : 0;
  if (access(path_.c_str(), R_OK) == 0) s |= kSecReadPermStatus;
  if (access(path_.c_str(), W_OK) == 0 && access(folderOf(path_).c_str(), W_OK | X_OK) == 0)
    s |= kSecWritePermStatus;
  *status = s;
  return errSecSuccess;
}

OSStatus Store::isCurrent(bool *current) const {
  int fd = openForReading(path_);
  if (fd < 0) return openStatus(errno);
  struct stat st;
  Version v;
  uint8_t head[kHeaderSize + kNonceSize];
  OSStatus result = errSecSuccess;
  if (fstat(fd, &st) != 0) {
    result = ioStatus(errno);
  } else if (!S_ISREG(st.st_mode) || (uint64_t)st.st_size < kMinFileSize) {
    *current = false;  // the full read reports what is wrong
  } else if ((result = checkFile(path_, st)) != errSecSuccess) {
    *current = false;
  } else if (!readAll(fd, head, sizeof head, 0) ||
             !readAll(fd, v.tag, kTagSize, st.st_size - (off_t)kTagSize)) {
    result = errSecIO;
  } else {
    setIdentity(st, &v.device, &v.inode, &v.ctimeNs, &v.mtimeNs);
    v.size = (uint64_t)st.st_size;
    memcpy(v.nonce, head + kHeaderSize, kNonceSize);
    *current = v == version_ && memcmp(head, header_, kHeaderSize) == 0;
  }
  ::close(fd);
  return result;
}

OSStatus Store::refresh() {
  bool current = false;
  OSStatus st = isCurrent(&current);
  if (st == errSecSuccess && current) return errSecSuccess;
  std::map<ItemKey, Item> items;
  std::map<ItemKey, Fragment> fragments;
  bool texts = false;
  Version v;
  if (st == errSecSuccess) st = readCurrent(&items, &v, &fragments, &texts);
  returnFreedMemory(v.size);
  if (st != errSecSuccess) {
    // The file is gone or is no longer one this key opens: nothing held may be handed out.
    if (st == errSecAuthFailed || st == errSecInvalidKeychain || st == errSecNoSuchKeychain ||
        st == errSecWrPerm)
      lockLocked();
    return st;
  }
  items_ = std::move(items);
  if (texts) {
    fragments_ = std::move(fragments);
    fragmentsMatch_ = true;
  } else {
    fragmentsMatch_ = false;  // the next write makes every text anew
  }
  version_ = v;
  return errSecSuccess;
}

// Makes the kept text of item; false (the text left empty) when the writer refuses the item
// (*framed true) or lays it out otherwise than the frame (*framed false).
static bool makeFragment(const Item &item, const BodyFrame &frame, std::string *doc,
                         SecretString *xml, bool *framed) {
  const Item *one[] = {&item};
  *framed = true;
  if (!writeBody(one, 1, doc)) {
    moveToSecret(doc, 0, 0, xml);
    return false;
  }
  *framed = linesOf(doc, frame, xml);
  return *framed;
}

OSStatus Store::encode(const std::map<ItemKey, Item> &items, const ItemKey *only,
                       std::vector<Piece> *pieces, size_t *length) {
  pieces->clear();
  *length = 0;
  // The body through the writer in one tree, in body_ (named outside the lambda, which the
  // thread-safety analysis does not see run under the lock this function holds).
  auto *body = &body_;
  auto whole = [&]() {
    OSStatus st = encodeWhole(items, body);
    if (st == errSecSuccess) {
      pieces->emplace_back(body->data(), body->size());
      *length = body->size();
    }
    return st;
  };
  const BodyFrame &frame = bodyFrame();
  const bool matched = fragmentsMatch_;
  fragmentsMatch_ = false;  // until this one is through
  if (items.empty() || !frame.ok) {
    fragments_.clear();
    fragmentsMatch_ = true;
    return whole();
  }
  std::string doc;
  bool framed = true;
  if (matched && only != nullptr) {
    // Only the item of *only may differ from its kept text.
    auto item = items.find(*only);
    if (item == items.end()) {
      fragments_.erase(*only);
    } else {
      Fragment &fragment = fragments_[*only];
      if (!makeFragment(item->second, frame, &doc, &fragment.xml, &framed)) {
        fragments_.erase(*only);
        if (framed) return errSecKeychainTooLarge;
        fragments_.clear();
        return whole();
      }
      fragment.charge = itemCharge(item->second);
    }
  } else {
    // Which kept texts still match their items is not known: every item gets its text anew.
    fragments_.clear();
    for (const auto &kv : items) {
      Fragment &fragment = fragments_.emplace_hint(fragments_.end(), kv.first, Fragment())->second;
      if (!makeFragment(kv.second, frame, &doc, &fragment.xml, &framed)) {
        fragments_.clear();
        if (framed) return errSecKeychainTooLarge;
        return whole();
      }
      fragment.charge = itemCharge(kv.second);
    }
  }
  if (fragments_.size() != items.size()) {  // a change outside its key: check every item
    fragmentsMatch_ = false;
    return encode(items, nullptr, pieces, length);
  }
  size_t n = frame.head.size() + frame.tail.size();
  size_t charge = bodyCharge(items.size());
  pieces->reserve(fragments_.size() + 2);
  pieces->emplace_back(frame.head.data(), frame.head.size());
  for (const auto &kv : fragments_) {
    pieces->emplace_back(kv.second.xml.data(), kv.second.xml.size());
    n += kv.second.xml.size();
    charge += kv.second.charge;
  }
  pieces->emplace_back(frame.tail.data(), frame.tail.size());
  fragmentsMatch_ = true;
  if (n > qk_plist::limits().maxInputLength || charge > qk_plist::limits().maxObjectBytes) {
    pieces->clear();
    return errSecKeychainTooLarge;
  }
  *length = n;
  return errSecSuccess;
}

OSStatus Store::write(const std::map<ItemKey, Item> &items, const ItemKey *only, bool create,
                      Version *version) {
  size_t length = 0;
  OSStatus st = encode(items, only, &pieces_, &length);
  if (st == errSecSuccess && length > kMaxFileSize - kMinFileSize) st = errSecKeychainTooLarge;
  uint8_t nonce[kNonceSize], tag[kTagSize];
  // Named outside the lambda, which the thread-safety analysis does not see run under the lock.
  const auto *key = &key_;
  const auto *pieces = &pieces_;
  if (st == errSecSuccess)
    st = writeAtomic(
        path_, [&](int fd) { return sealTo(fd, header_, *key, *pieces, &stage_, nonce, tag); },
        create);
  pieces_.clear();
  if (!body_.empty()) OPENSSL_cleanse(&body_[0], body_.size());
  body_.clear();
  if (st != errSecSuccess) return st;
  // Every writer holds the lock, so the file there now is the one just written.
  struct stat info;
  if (::stat(path_.c_str(), &info) == 0)
    setIdentity(info, &version->device, &version->inode, &version->ctimeNs, &version->mtimeNs);
  version->size = kMinFileSize + length;
  memcpy(version->nonce, nonce, kNonceSize);
  memcpy(version->tag, tag, kTagSize);
  return errSecSuccess;
}

OSStatus Store::change(const ItemKey *only, const Apply &apply) {
  if (!unlocked_) return errSecInteractionNotAllowed;
  struct stat keychain;
  if (lstat(path_.c_str(), &keychain) != 0) return openStatus(errno);
  OSStatus st = checkFile(path_, keychain);
  if (st != errSecSuccess) return st;
  FileLock lock(path_, &keychain);
  if (lock.status() != errSecSuccess) return lock.status();
  st = refresh();
  if (st != errSecSuccess) return st;
  std::function<void()> undo;
  st = apply(items_, undo);
  if (st != errSecSuccess) return st;
  Version v;
  st = write(items_, only, false, &v);
  if (st != errSecSuccess) {
    if (undo) undo();
    fragmentsMatch_ = false;  // the undone item's text may be the one not written
    return st;
  }
  version_ = v;
  return errSecSuccess;
}

void setLockWaitForTesting(int milliseconds) { gLockWaitMs = milliseconds; }

std::string resolvedPath(const std::string &given) {
  std::string path = given;
  char buf[PATH_MAX];
  if (path[0] != '/' && getcwd(buf, sizeof buf) != nullptr) path = std::string(buf) + "/" + given;
  if (realpath(path.c_str(), buf) != nullptr) return buf;
  // Not there (yet): the nearest folder above it that is there resolved, and the names below
  // it (the folders a create makes, and the file's) as given. Writes reach the folder without
  // following links, so none may be left on the way.
  std::string rest, above = path;
  for (;;) {
    const size_t slash = above.rfind('/');
    if (slash == std::string::npos) return path;
    const std::string name = above.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return path;
    rest = "/" + name + rest;
    above = slash == 0 ? "/" : above.substr(0, slash);
    if (realpath(above.c_str(), buf) != nullptr)
      return (strcmp(buf, "/") == 0 ? std::string() : std::string(buf)) + rest;
    if (above == "/") return path;
  }
}

}  // namespace qksec

extern "C" OSStatus QKPlatformSecKeychainSetCreationKDF(UInt32 log2N, UInt32 r, UInt32 p) {
  if (!qksec::kdfAcceptable(log2N, r, p)) return errSecParam;
  QKMutexLock lock(qksec::gKdfMutex);
  qksec::gCreationKdf = {log2N, r, p};
  return errSecSuccess;
}

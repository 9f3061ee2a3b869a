// SecKeychainStore.h: one keychain file as one process sees it (private to src/platform/).
//
// A Store holds the path, the lock state, while unlocked the derived key and the items read
// from the file, and the identity (size, nonce, tag) of the file version it read. Every change
// goes through change(): lock file, reload when the file on disk is not the version held,
// apply, write atomically, undo in memory when the write fails. The file format is described
// in <qkcore/platform/Security.h>.
//
// Threads: a Store has a mutex of its own; the Security.cpp functions take it for every call,
// so the objects that share a Store (a keychain and its items) may be used from any thread.
#ifndef QKCORE_SRC_PLATFORM_SECKEYCHAINSTORE_H_
#define QKCORE_SRC_PLATFORM_SECKEYCHAINSTORE_H_

#include <openssl/crypto.h>
#include <qkcore/platform/Security.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/qk_mutex.h"

namespace qksec {

// An allocator that wipes what it frees: for keys, passwords, secrets and plaintext.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U> &) {}
  T *allocate(size_t n) { return static_cast<T *>(::operator new(n * sizeof(T))); }
  void deallocate(T *p, size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U> &) const {
    return true;
  }
  template <class U>
  bool operator!=(const WipingAllocator<U> &) const {
    return false;
  }
};
using Bytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// One entry of an access object.
struct AclEntry {
  std::vector<int32_t> tags;              // authorization tags
  bool anyApplication = false;            // true: no application list (every program)
  std::vector<std::string> applications;  // resolved executable paths
  std::string description;                // UTF-8
  uint16_t promptVersion = CSSM_ACL_KEYCHAIN_PROMPT_CURRENT_VERSION;
  uint16_t promptFlags = 0;

  bool grants(int32_t tag) const;
  bool trusts(const std::string &executable) const;
};

struct Access {
  std::vector<AclEntry> entries;
  // True when an entry granting tag trusts executable.
  bool allows(int32_t tag, const std::string &executable) const;
  // The default access: owner and decrypt entries for executable, described by descriptor.
  static Access forProgram(const std::string &descriptor, const std::string &executable);
};

struct Item {
  std::string service, account, label;  // attribute bytes
  Bytes secret;
  Access access;
};

using ItemKey = std::pair<std::string, std::string>;  // service, account
using Piece = std::pair<const char *, size_t>;        // bytes of a body, in place

// The resolved path of this process's executable, without the " (deleted)" the kernel adds once
// the file was replaced (empty when /proc/self/exe cannot be read).
const std::string &currentExecutable();
// True when this process started with libraries put into it through the environment
// (LD_PRELOAD or LD_AUDIT, not empty): code of someone's choosing then runs inside a trusted
// program, so no secret is handed to it.
bool startedWithInjectedLibraries();
// The program name link (what /proc/self/exe reads) stands for. For tests.
std::string executableOf(const std::string &link);

// given made absolute (against the working folder now) with its links, "." and ".." resolved;
// for a file that does not exist yet, the nearest folder above it that exists resolved and the
// names below it as given.
std::string resolvedPath(const std::string &given);

// How long a change waits for another process's lock on the keychain's lock file before it
// gives errSecLockBusy (10 s by default). For tests.
void setLockWaitForTesting(int milliseconds);

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  ~Store() { lockLocked(); }
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  const std::string &path() const { return path_; }
  QKMutex &mutex() QK_RETURN_CAPABILITY(mu_) { return mu_; }

  // All below REQUIRE mutex() held.
  bool unlocked() const QK_REQUIRES(mu_) { return unlocked_; }
  OSStatus create(const void *password, uint32_t length) QK_REQUIRES(mu_);
  OSStatus unlock(const void *password, uint32_t length) QK_REQUIRES(mu_);
  void lockLocked() QK_REQUIRES(mu_);
  OSStatus status(SecKeychainStatus *status) const QK_REQUIRES(mu_);
  // Reads the file again when it is not the version held. REQUIRES unlocked.
  OSStatus refresh() QK_REQUIRES(mu_);
  const std::map<ItemKey, Item> &items() const QK_REQUIRES(mu_) { return items_; }
  // Runs one change under the file lock on the current items. apply returns a status (non-zero:
  // nothing changed) and, on success, an undo that restores the items when the write fails.
  // The form with a key is for a change of that key's item only (added, changed or removed):
  // the write then makes new text for that item alone. The form without may change anything.
  using Apply = std::function<OSStatus(std::map<ItemKey, Item> &, std::function<void()> &)>;
  OSStatus change(const ItemKey &key, const Apply &apply) QK_REQUIRES(mu_) {
    return change(&key, apply);
  }
  OSStatus change(const Apply &apply) QK_REQUIRES(mu_) { return change(nullptr, apply); }

 private:
  // A file version: its identity and times (an in-place change moves ctime, a replacement the
  // inode), and its nonce and tag (a write of another process).
  struct Version {
    uint64_t device = 0, inode = 0, ctimeNs = 0, mtimeNs = 0;
    uint64_t size = 0;
    uint8_t nonce[12] = {};
    uint8_t tag[16] = {};
    bool operator==(const Version &o) const;
  };
  struct Fragment;
  // Reads the file: its items, its version and, when the body is laid out as items one after
  // the other (*texts true), every item's text as the body holds it.
  OSStatus readCurrent(std::map<ItemKey, Item> *items, Version *version,
                       std::map<ItemKey, Fragment> *fragments, bool *texts) const QK_REQUIRES(mu_);
  OSStatus isCurrent(bool *current) const QK_REQUIRES(mu_);
  OSStatus change(const ItemKey *only, const Apply &apply) QK_REQUIRES(mu_);
  // The file's body for items, as the pieces that make it up in order (they point into the
  // kept texts, or into body_) and its length: the kept text of every item as it was when its
  // text was made, the writer's text for the others (the whole tree through the writer, in
  // body_, when its layout does not allow putting a body together). only: the one item that
  // may have changed since the last write, when the kept texts matched the items then.
  OSStatus encode(const std::map<ItemKey, Item> &items, const ItemKey *only,
                  std::vector<Piece> *pieces, size_t *length) QK_REQUIRES(mu_);
  OSStatus write(const std::map<ItemKey, Item> &items, const ItemKey *only, bool create,
                 Version *version) QK_REQUIRES(mu_);

  const std::string path_;
  QKMutex mu_;
  bool unlocked_ QK_GUARDED_BY(mu_) = false;
  uint8_t header_[32] QK_GUARDED_BY(mu_) = {};  // the file's clear header (magic to salt)
  Bytes key_ QK_GUARDED_BY(mu_);                // 32 bytes while unlocked
  std::map<ItemKey, Item> items_ QK_GUARDED_BY(mu_);
  Version version_ QK_GUARDED_BY(mu_);
  // One item's lines in the body, kept while the item stays as it was, so that a write makes
  // text for the changed items only: taken from the body read from the file, or made by the
  // writer. Dropped at lock (they hold the secrets). A text is trusted only while
  // fragmentsMatch_ says every text matches its item; otherwise the next write makes all anew.
  struct Fragment {
    SecretString xml;   // its lines as they stand in a body; empty: none yet
    size_t charge = 0;  // what the reader charges for the item's tree
  };
  std::map<ItemKey, Fragment> fragments_ QK_GUARDED_BY(mu_);
  // True: fragments_ holds the text of every item, as it is now.
  bool fragmentsMatch_ QK_GUARDED_BY(mu_) = false;
  // What a write uses, kept from one write to the next so that it does not fault in fresh
  // pages: the body when it is written as one tree (wiped after every write), the pieces of
  // the body, and the buffer the pieces are encrypted in on their way to the file.
  SecretString body_ QK_GUARDED_BY(mu_);
  std::vector<Piece> pieces_ QK_GUARDED_BY(mu_);
  Bytes stage_ QK_GUARDED_BY(mu_);
};

// Scrypt cost of keychains created from now on.
struct KdfParams {
  uint32_t log2N, r, p;
};
KdfParams creationKdf();

}  // namespace qksec

#endif  // QKCORE_SRC_PLATFORM_SECKEYCHAINSTORE_H_

// CFPropertyListInternal.h: what the property-list reader, the writer and their stream
// front-ends share inside the platform layer. Nothing here is public; every function is safe
// on any thread for trees that no other thread changes meanwhile.

#ifndef QKCORE_SRC_PLATFORM_CFPROPERTYLISTINTERNAL_H_
#define QKCORE_SRC_PLATFORM_CFPROPERTYLISTINTERNAL_H_

#include <qkcore/platform/CFPropertyList.h>

#include <string>

namespace qk_plist {

// The bounds of the reader, which the writer applies too, so that whatever is written can be
// read again. Tests lower them to reach them with small trees; nothing else changes them.
struct Limits {
  size_t maxInputLength = kQKPlatformPropertyListMaxInputLength;  // bytes of a document
  size_t maxObjectBytes = kQKPlatformPropertyListMaxObjectBytes;  // charged memory of one tree
};
Limits& limits();

// What one object of a tree is charged against Limits::maxObjectBytes: about what it takes in
// memory while the reader builds it. The reader and the writer charge alike.
inline size_t chargeDictionary(size_t count) { return 64 + 40 * count; }
inline size_t chargeArray(size_t count) { return 64 + 16 * count; }
inline size_t chargeString(size_t utf16Units) { return 64 + 2 * utf16Units; }
inline size_t chargeData(size_t bytes) { return 64 + bytes; }
inline size_t chargeScalar() { return 48; }  // numbers, dates and booleans

// The running charge of one tree; false once it passes the bound (Limits::maxObjectBytes, or a
// lower one the reader of a binary list sets from its input's length).
class Budget {
 public:
  Budget() : limit_(limits().maxObjectBytes) {}
  explicit Budget(size_t limit) : limit_(limit) {}
  bool charge(size_t n) {
    used_ += n;
    return used_ <= limit_;
  }
  size_t used() const { return used_; }
  size_t limit() const { return limit_; }

 private:
  size_t used_ = 0;
  size_t limit_;
};

// The error text of a tree over the memory bound limit (default: Limits::maxObjectBytes).
std::string overBudgetMessage(size_t limit = limits().maxObjectBytes);

// The memory bound of a binary list of length bytes: kBinaryBytesPerInputByte times its length,
// at least kBinaryMinimumBound, at most Limits::maxObjectBytes. A binary list names an object
// once and may refer to it many times; the reader shares what it may, and what it must copy
// (mutable objects) is bounded by what the input can honestly describe.
const size_t kBinaryBytesPerInputByte = 256;
const size_t kBinaryMinimumBound = 16u << 20;
size_t binaryBound(size_t length);

// Where the reader gets its bytes: a data object (one chunk) or a read stream (many).
class ChunkSource {
 public:
  enum Status { kMore, kEnd, kError };
  virtual ~ChunkSource() = default;
  // The next chunk in bytes/length (valid until the next call). kEnd: this chunk (possibly
  // empty) is the last; kError: reading failed, see error().
  virtual Status next(const char*& bytes, size_t& length) = 0;
  virtual std::string error() const { return "read error"; }
};

// Parses one property list from source (XML, or binary when it starts with "bplist00"). The
// root (caller owns it), or NULL with error set; the form read goes to *format when not NULL.
CFPropertyListRef parse(ChunkSource& source, CFOptionFlags mutability, std::string& error,
                        CFPropertyListFormat* format = nullptr);

// Parses a binary property list ("bplist00") held whole in bytes. The root (caller owns it), or
// NULL with error set. Every offset, count and reference is checked against the input, nesting
// is bounded as for XML and a reference to an object that contains it is refused.
CFPropertyListRef parseBinary(const unsigned char* bytes, size_t length, CFOptionFlags mutability,
                              std::string& error);

// Appends the XML document for plist to out. False, with the reason in error, when the tree
// cannot be written (out then holds a partial document).
bool writeXML(CFPropertyListRef plist, std::string& out, std::string& error);

// Checks what writeXML would check, for format, without building text.
bool validate(CFPropertyListRef plist, CFPropertyListFormat format, std::string& error);

// A new UID object (QKPlatformKeyedArchiverUIDGetTypeID) of value, for the binary reader.
CFTypeRef createKeyedArchiverUID(uint64_t value);

// A new string holding message (UTF-8, or Latin 1 when it does not decode).
CFStringRef createErrorString(const std::string& message);

}  // namespace qk_plist

#endif  // QKCORE_SRC_PLATFORM_CFPROPERTYLISTINTERNAL_H_
